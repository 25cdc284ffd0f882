#pragma once

// The loaded network: the layer graph read from a model file, the header values the audio
// engine is configured from, and the coding between spectra and network frames.
//
// Owned by value by its processor. The model owns its layers through `layers` (and the two
// graph ends); a layer refers to the layers it feeds by plain pointer. Not copyable: a
// copy could only share the layers, and running or resetting it would run or reset the
// original's. Moves hand them over.
//
// A model file is outside input: loadFromStream refuses, with false, every byte sequence
// whose graph could not run safely (see NeuralModel.cpp for the rules). A load reads the
// file into a model of its own and takes that over only once it has loaded, so a refused
// load leaves the model exactly as it was: its graph, with what its layers hold, its
// header values and its counts.
//
// Cost: loading allocates the layers' weights, and holds the new graph beside the current
// one until it takes it over; process allocates the coded frame and the gain spectra it
// returns, and the layers reuse their own tensors. Not thread-safe: the owner serialises
// every call.

#include "network/BaseLayer.h"
#include "network/SpectrumCodingKernels.h"
#include "network/Tensor.h"
#include "signal/CpuFeatures.h"
#include "signal/Signal.h"
#include "signal/SignalPool.h"
#include "signal/Streams.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovel
{

// Type codes of the layer records.
enum class LayerType : int16_t
{
    Conv = 2,
    TransposedConv = 3,
    ReLU = 4,
    ELU = 5,
    Sigmoid = 6,
    Norm = 7,
    Fixation = 8,
    Concat = 9,
    LeakyReLU = 12,
    Log = 13,
    Dense = 14,
    SeparableChannelConv = 15,
    PreNorm = 16,
    Softplus = 17,
    Arithmetic = 18,
    SelfAttention = 19
};

// How spectra are coded for the network. Any value other than ComplexAndMagnitude codes
// magnitudes only.
enum class FeatureCoding : int32_t
{
    ComplexAndMagnitude = 2
};

// How the processor applies each decoded gain.
enum class OutputMode : int32_t
{
    ComplexMask = 0,
    MagnitudeMask = 1
};

class NeuralModel
{
public:
    using ComplexSignal = Signal<std::complex<float>>;

    static constexpr int32_t kMinimumModelVersion = 4100;
    // Load-time budget of a graph: a model whose layers would hold more streaming state
    // (rings, histories, queued and working frames, also the frames that wait behind a
    // lagging branch, outputs; weights are bounded by the file's length) or spend more
    // work per model-input frame (multiply-adds, and every other element operation
    // weighted by its cost, the spectrum coding included) is refused. About a hundred
    // times what a realistic network needs (the benches' reference network). The processor adds a limit per second of
    // audio and one on everything it holds (TovelProcessor).
    static constexpr int64_t kMaximumStateBytes = int64_t{256} << 20;
    static constexpr int64_t kMaximumMultiplyAddsPerFrame = int64_t{256} << 20;

    // Unloaded: header values 0, the input layer feeding the output layer directly. `cap`,
    // which must be a set instructionSetSupported accepts, bounds every instruction-set
    // choice of the model: the spectrum coding's (see SpectrumCodingKernels.h) and each
    // layer's, made when a load creates it. The default is the widest set this processor
    // runs; a narrower cap (down to the portable path) runs the same model on narrower
    // code, to compare or bisect.
    NeuralModel();
    explicit NeuralModel(InstructionSet cap);
    NeuralModel(const NeuralModel&) = delete;
    NeuralModel& operator=(const NeuralModel&) = delete;
    // Hand the layers over whole, with what they hold; a moved-from model may only be
    // assigned to or destroyed.
    NeuralModel(NeuralModel&&) = default;
    NeuralModel& operator=(NeuralModel&&) = default;
    virtual ~NeuralModel();

    // Opens the UTF-8 path and reads it with loadFromStream; false when the file cannot
    // be opened. A path that is not valid UTF-8 raises std::range_error "bad conversion".
    bool load(const std::string& path);
    // Reads a model file from the stream's start. True when the model was read and its
    // graph checked; false on any failure, memory exhausted included, with no exception
    // escaping and the model as it was.
    bool loadFromStream(std::shared_ptr<BinaryInputStream> stream);

    // Resets every layer, in key order of `layers`.
    void reset();

    int32_t getModelId() const { return modelId; }
    double getSampleRate() const { return sampleRate; }
    int32_t getInputChannels() const { return inputChannels; }
    int32_t getInputCoding() const { return inputCoding; }
    int32_t getOutputChannels() const { return outputChannels; }
    int32_t getOutputCoding() const { return outputCoding; }
    int32_t getOutputMode() const { return outputMode; }
    int32_t getFrameSize() const { return frameSize; }
    int32_t getHopSize() const { return hopSize; }
    int32_t getNumBins() const { return numBins; }
    int32_t getNumComplexBins() const { return numComplexBins; }
    int32_t getLatency() const { return latencyFrames; }
    InstructionSet getInstructionSetCap() const { return instructionSetCap; }
    // What the load's dry run of the graph's schedule found (LayerSchedule.h; 0 for an
    // unloaded model):
    //   - the model-input frames by which each output frame trails its spectrum at most:
    //     output k has been produced once spectrum k + getFirstOutputDelay() has gone in.
    //     It is the stated latency when the graph delivers as it states, more when a layer
    //     warms up without the stated latency counting it (a separable convolution), and may
    //     be less when a strided convolution feeds a transposed one. The processor holds
    //     this many spectra at most while they wait for their outputs;
    //   - the most output frames one model frame delivers, and the most that are ahead of
    //     their spectra at once (then they wait for them);
    //   - the bytes of streaming state the layers hold (LayerBudget) with the frames their
    //     queues hold at their longest (heldFrameBytes);
    //   - weighted operations (LayerBudget) of the busiest model frame and of the mean one,
    //     the spectrum coding included.
    int32_t getFirstOutputDelay() const { return firstOutputDelay; }
    int32_t getMostOutputsPerFrame() const { return mostOutputsPerFrame; }
    int32_t getMostOutputsAhead() const { return mostOutputsAhead; }
    double getStateBytes() const { return stateBytes; }
    double getMultiplyAddsPerFrame() const { return multiplyAddsPerFrame; }
    double getMeanMultiplyAddsPerFrame() const { return meanMultiplyAddsPerFrame; }
    // The most frames and empty steps `layer` takes in one model frame, as the dry run
    // counted them; 0 for a layer no frame reaches.
    int64_t getMostStepsPerFrame(const BaseLayer* layer) const;
    // Features per frame and channel of the network's input and output frames.
    int32_t getNumFeatures() const { return 3 * numComplexBins + numBins; }
    const LayerMap& getLayers() const { return layers; }

    // ---- spectrum coding ----

    // Codes the spectrum (C channels by B bins) as one frame [1, F, C], runs the graph
    // once and returns one gain spectrum of B bins per output frame (possibly none).
    std::vector<ComplexSignal> process(const ComplexSignal& spectrum);
    // The same for the per-frame path: `gains` is cleared and refilled, and the coded
    // frame, the collected output and the gain spectra reuse the model's own buffers, so
    // that once every buffer has its size a step makes no heap call. The gain spectra
    // stay shared with the model's pool, which skips them while the caller holds them.
    void processInto(const ComplexSignal& spectrum, ChargedVector<ComplexSignal>& gains);
    // One frame per spectrum: [n, F, C], channel index fastest; an empty tensor for an
    // empty list. Spectra that differ in channel or bin count from the first raise
    // std::invalid_argument.
    Tensor encodeInput(const std::vector<ComplexSignal>& spectra);
    // One gain spectrum of binCount bins per frame of `output`. No frames (no shape or a
    // dim of 0) give an empty list; a tensor that is not [n, F, C'] raises
    // std::invalid_argument.
    std::vector<ComplexSignal> decodeOutput(const Tensor& output, int binCount);
    // Gives the tensor to the input layer and returns what reached the output layer.
    // A loaded model takes only [n, F, inputChannels] frames, the shape its graph was
    // checked for (std::invalid_argument otherwise).
    Tensor processTensor(const Tensor& input);

private:
    // encodeInput of `count` spectra into `coded`, reusing its block when it is unshared
    // and large enough.
    void encodeInto(const ComplexSignal* spectra, size_t count, Tensor& coded);
    // decodeOutput into `gains` (a std::vector or a ChargedVector); frames come from `pool`
    // when one is given.
    template <typename Gains>
    void decodeInto(const Tensor& output, int binCount, Gains& gains, SignalPool<std::complex<float>>* pool);
    // processTensor with the collected frames written into `collected`.
    void runGraph(const Tensor& input, Tensor& collected);
    void checkInputShape(const Tensor& input) const;

    // The whole file into this model, which a load has just made for it: false, or an
    // exception, leave it half-read.
    bool readModel(const std::shared_ptr<BinaryInputStream>& stream);
    bool readHeader(BinaryInputStream& stream);
    bool headerIsSound() const;

    LayerMap layers;
    std::shared_ptr<InputLayer> inputLayer;
    std::shared_ptr<OutputLayer> outputLayer;
    int32_t modelId = 0;
    double sampleRate = 0.0;
    int32_t inputChannels = 0;
    int32_t inputCoding = 0;
    int32_t outputChannels = 0;
    int32_t outputCoding = 0;
    int32_t outputMode = 0;
    int32_t frameSize = 0;
    int32_t hopSize = 0;
    int32_t numBins = 0;
    int32_t numComplexBins = 0;
    int32_t latencyFrames = 0;
    int32_t firstOutputDelay = 0;
    int32_t mostOutputsPerFrame = 0;
    int32_t mostOutputsAhead = 0;
    double stateBytes = 0.0;
    double multiplyAddsPerFrame = 0.0;
    double meanMultiplyAddsPerFrame = 0.0;
    std::unordered_map<const BaseLayer*, int64_t> mostSteps;
    // True only after a successful load: the graph was checked for input frames of
    // [F, inputChannels], and processTensor holds callers to that shape.
    bool graphChecked = false;

    InstructionSet instructionSetCap;
    const SpectrumCodingKernels* codingKernels;

    // Buffers of processInto, kept from frame to frame.
    Tensor codedInput;
    Tensor collectedOutput;
    SignalPool<std::complex<float>> gainPool;
};

} // namespace tovel

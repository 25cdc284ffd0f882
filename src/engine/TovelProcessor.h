#pragma once

// The processor behind the C interface: a spectral frame engine whose per-spectrum step
// runs the neural model.
//
// It loads a NeuralModel, scales the model's frame and hop sizes to the host's sample
// rate by a power of two, builds windows that reconstruct the input for the resulting
// frame-to-hop ratio, and applies every model output to the spectrum it belongs to:
// the k-th model output since the last reset goes to the k-th spectrum since that reset,
// as a complex mask or as a replacement magnitude under the spectrum's own phase.
// Host and model channel counts are matched by averaging or replicating channels.
//
// Owned by value by the processor handle; owns the model, the windows and the queues.
// Cost per frame: the frame engine's two FFTs per channel, one model step, one complex
// product (or magnitude, phase and polar conversion) per channel; the spectrum queues
// hold shared copies, not sample copies. Windows are built once per configuration. Every
// per-frame buffer is kept and reused, so after the first frames processing makes no
// heap call; loading, configuration and reset may allocate.
//
// The frame engine is a protected base: hosts reach the processor only through the
// operations below, while tests may derive to look at the sizes and windows.
//
// Configuration refuses (false) what the windows and buffers cannot serve; see configure.
// Exceptions from below (memory exhausted, vector-kit errors) pass through; the processor
// catches nothing and recovers from nothing: see process for the reset a failed call needs.

#include "engine/BaseSpectralProcessor.h"
#include "network/NeuralModel.h"
#include "signal/AudioFormat.h"
#include "signal/ChargedAllocator.h"
#include "signal/Signal.h"
#include "signal/SignalPool.h"

#include <complex>
#include <cstdint>
#include <string>

namespace tovel
{

class TovelProcessor : protected BaseSpectralProcessor
{
public:
    using ComplexSignal = Signal<std::complex<float>>;

    // Limits that keep every buffer the processor allocates (frames, spectra, windows of
    // kMaxChannels rows of kMaxFrameSize samples) below 2^31 bytes, the largest block the
    // aligned allocator serves.
    static constexpr int32_t kMaxChannels = 256;
    static constexpr int32_t kMaxFrameSize = 1 << 20;

    // What a model may cost at the host's channel count and rate, checked before anything
    // is allocated (configure, and loadModel on a configured processor):
    //   - everything the processor holds (heldBytes): the model's layer state, the input
    //     spectra it holds until the model's first output, the frame engine's buffers and
    //     the per-frame blocks, at most kMaxHeldBytes (512 MiB);
    //   - the work per second of audio (multiplyAddsPerSecond): the model's weighted
    //     operations per frame, the coding's and the frame engine's transforms, times the
    //     frames per second at the host's rate, at most kMaxMultiplyAddsPerSecond:
    //     NeuralModel::kMaximumMultiplyAddsPerFrame (2^28) 100 times a second, so that a
    //     model at the per-frame limit still runs with a 512-sample hop at 48 kHz (93.75
    //     frames per second) with room for the transforms of 256 channels; about 124
    //     times the reference network's 216 M per second.
    // The processor handle also holds the processor to kMaxHeldBytes as it allocates: its
    // MemoryAccount charges every block at its real size.
    static constexpr double kMaxHeldBytes = 512.0 * 1024.0 * 1024.0;
    static constexpr double kMaxMultiplyAddsPerSecond = 268435456.0 * 100.0;

    TovelProcessor();
    // Internal: the FFT, and the network and spectrum coding of every model this processor
    // loads, run on instruction sets up to `cap` (one instructionSetSupported accepts), so
    // that a whole pipeline can be run on narrower code and compared. The C interface always takes the
    // widest.
    explicit TovelProcessor(InstructionSet cap);
    ~TovelProcessor() override;

    // Loads the model file at the UTF-8 path. False when the model cannot be read; then the
    // model and its formats stay as they were. When the processor is already
    // configured, the sizes are scaled again for the new model, and a new model whose
    // sizes cannot be served at the configured rate also gives false (configure again).
    // A path that is not valid UTF-8 raises std::range_error.
    bool loadModel(const std::string& path);

    // Stores both formats and, when they can be served, sets sizes and windows and resets.
    // False (formats stored, nothing else changed) when no model is loaded, the two formats
    // differ, the host has no channels, more than kMaxChannels, or a rate that is not
    // finite and above 0, or the scaled frame and hop cannot be served: the frame must be
    // a power of two from 2 to kMaxFrameSize and exactly 2 or 4 hops long (the only ratios
    // whose windows reconstruct the input), the latency must fit in int32, and the model must
    // stay within kMaxHeldBytes and kMaxMultiplyAddsPerSecond at this host's channels
    // and rate.
    bool configure(const AudioFormat& in, const AudioFormat& out) override;

    // (extraFrames + modelDelay + overlapFrames + 1) * hopSize samples at the host rate.
    // Takes no lock.
    int32_t getLatency() override;
    // Model frames by which the model's outputs trail their spectra, as the processor
    // reports it: the model's stated latency, or the delay its dry run found when that is
    // longer (a warm-up the stated latency leaves out).
    static int32_t modelDelay(const NeuralModel& model);

    // Returns to the state right after configuration: the frame engine's queues emptied and
    // primed, both spectrum queues emptied, every model layer reset in key order. The
    // spectrum queues and the model's queued frames are let go before the frame engine
    // primes its queue, so a reset after memory ran out frees before it allocates.
    void reset() override;

    // After a failed call: reset, but prime one hop of silence less than a reset does, so
    // the restarted processor delivers a hop less than the host's count of samples pushed
    // calls for (tovel.h's delivery rule). The loss stays visible to a host that counts
    // what it pushed against what came out, however little was lost; a plain restart
    // could hide a loss of less than a hop. Allocates nothing, as reset.
    void restartAfterFailure();

    // The frame engine's processing, unchanged. A failure passes through as it is. One
    // raised before a frame reached the spectrum step (a refused block, a failed analysis)
    // leaves that frame queued, and the next call retries it. One raised later (memory
    // exhausted inside the model or the inverse transform) leaves the model's layers
    // advanced and possibly a spectrum queued without its output, so a retry would pair
    // every later output with the wrong spectrum: after a failed call the owner resets the
    // processor before it processes again (the processor handle does after every failure).
    using BaseSpectralProcessor::process;
    // The same processing for host samples, appended to the caller's output ring without
    // an allocation of the block's size (see BaseSpectralProcessor::processInto).
    using BaseSpectralProcessor::processInto;
    using BaseSpectralProcessor::getFftInstructionSet;

    // Recomputes frameSize and hopSize for the current formats and model, then builds the
    // windows and resets. False, with nothing changed, when the scaled sizes cannot be
    // served (see configure).
    bool updateFrameSizes();

    // The signal with `channels` channels: itself when the counts match (shared), else the
    // channel mean (or the single channel) copied into every channel. A signal without
    // channels cannot be replicated (std::invalid_argument).
    static ComplexSignal adaptChannels(const ComplexSignal& signal, int32_t channels);

    // p = ceil(ln(inputRate / modelRate) / ln 2), in double; both rates finite and above 0.
    // Kept within +-4096, which already sends every size to 0 or far past kMaxFrameSize.
    static int32_t rateExponent(double inputRate, double modelRate);
    // size * 2^exponent rounded to the nearest integer, ties to even (62.5 gives 62).
    // Returned in double so that sizes beyond int32 stay visible to the caller.
    static double scaleSize(int32_t size, int32_t exponent);
    // True when frame and hop can be framed, windowed and overlap-added without loss.
    static bool isServableFrame(double frame, double hop);

    // Bytes the frame engine and the handle's output ring hold for frames of `frame`
    // samples every `hop` samples on `channels` channels (BaseSpectralProcessor::heldBytes).
    // The spectra waiting for the model are counted by heldBytes.
    static double engineBufferBytes(int32_t frame, int32_t hop, int32_t channels);
    // Everything the processor holds with `model` at these sizes and host channels.
    static double heldBytes(const NeuralModel& model, int32_t frame, int32_t hop, int32_t channels);
    // Weighted operations per second of audio at `rate` samples per second.
    static double multiplyAddsPerSecond(const NeuralModel& model, int32_t frame, int32_t hop, int32_t channels,
                                        double rate);

    const NeuralModel& getModel() const { return model; }
    int32_t getFrameSize() const { return frameSize; }
    int32_t getHopSize() const { return hopSize; }
    using BaseAudioProcessor::getInputFormat;
    using BaseAudioProcessor::getOutputFormat;

protected:
    // Queues the spectrum, runs the model on it (at the model's channel count), and applies
    // every model output that has a waiting spectrum, oldest with oldest.
    SpectrumList processSpectrum(const ComplexSignal& spectrum) override;

    // Square-root Hann analysis and synthesis windows when the frame is below three hops;
    // otherwise a Hann analysis window over the frame and a synthesis window that leaves
    // a Hann window of two hops in the centre of the frame.
    void prepareWindows() override;

    NeuralModel model;
    AudioFormat modelInputFormat;
    AudioFormat modelOutputFormat;
    // Spectra waiting for their model output, oldest first.
    ChargedList<ComplexSignal> pendingInputSpectra;
    // Model outputs waiting for their spectrum, oldest first.
    ChargedList<ComplexSignal> pendingModelOutputs;

private:
    // adaptChannels into reused blocks (see the definition).
    static const ComplexSignal& adaptChannelsPooled(const ComplexSignal& signal, int32_t channels,
                                                    SignalPool<std::complex<float>>& meanPool,
                                                    SignalPool<std::complex<float>>& targetPool);

    // Reused per-frame storage: nodes for both spectrum queues, the model's outputs of one
    // step, the channel-matched model input and gains, and the resynthesised spectra (the
    // frame engine holds those until it has transformed them back). Pools skip blocks that
    // are still held, so a kept spectrum never changes.
    ChargedList<ComplexSignal> spareSpectrumNodes;
    ChargedVector<ComplexSignal> modelOutputs;
    SignalPool<std::complex<float>> monoPool;
    SignalPool<std::complex<float>> modelInputPool;
    SignalPool<std::complex<float>> hostGainPool;
    SignalPool<std::complex<float>> resultPool;
    SignalPool<float> phasePool;
    SignalPool<float> magnitudePool;

    struct FrameSizes
    {
        int32_t frame = 0;
        int32_t hop = 0;
    };
    // The sizes for the stored formats and model; false when they cannot be served.
    bool scaledFrameSizes(FrameSizes& sizes) const;
};

} // namespace tovel

#include "engine/TovelProcessor.h"

#include "signal/MemoryAccount.h"
#include "signal/RealFft.h"
#include "signal/Rounding.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace tovel
{

namespace
{

// Beyond this the scale 2^p sends every model size to 0 or far past kMaxFrameSize, and
// the exponent must stay inside int32 for the conversion to be defined.
constexpr double kMaxRateExponent = 4096.0;

bool hasChannelsAndRate(const AudioFormat& format)
{
    return format.getChannelCount() >= 1 && format.sampleRate > 0.0;
}

bool isFiniteRate(const AudioFormat& format)
{
    return std::isfinite(format.sampleRate) && format.sampleRate > 0.0;
}

int32_t extraFramesFor(int32_t frame, int32_t hop)
{
    return BaseSpectralProcessor::isShortFrame(frame, hop) ? 0 : 1;
}

constexpr int32_t kOverlapFrames = 2;

} // namespace

TovelProcessor::TovelProcessor() : TovelProcessor(widestInstructionSet())
{
}

TovelProcessor::TovelProcessor(InstructionSet cap) : BaseSpectralProcessor(cap), model(cap)
{
    // Read only by the base class's own window builder, which prepareWindows replaces.
    lowLatency = false;
}

TovelProcessor::~TovelProcessor() = default;

bool TovelProcessor::loadModel(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!model.load(path))
        return false;

    AudioFormat newInput;
    newInput.setChannelCount(model.getInputChannels());
    newInput.sampleRate = model.getSampleRate();
    AudioFormat newOutput;
    newOutput.setChannelCount(model.getOutputChannels());
    newOutput.sampleRate = model.getSampleRate();
    modelInputFormat = std::move(newInput);
    modelOutputFormat = std::move(newOutput);

    if (hasChannelsAndRate(inputFormat))
        return updateFrameSizes();
    return true;
}

bool TovelProcessor::configure(const AudioFormat& in, const AudioFormat& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!BaseSpectralProcessor::configure(in, out))
        return false;
    if (!hasChannelsAndRate(modelInputFormat) || !hasChannelsAndRate(modelOutputFormat) || in.differs(out))
        return false;
    if (in.getChannelCount() < 1 || in.getChannelCount() > kMaxChannels || !isFiniteRate(in)
        || !isFiniteRate(modelInputFormat))
        return false;
    return updateFrameSizes();
}

int32_t TovelProcessor::getLatency()
{
    // configure admits only sizes whose latency fits in int32.
    const int64_t frames = static_cast<int64_t>(extraFrames) + modelDelay(model) + overlapFrames + 1;
    return static_cast<int32_t>(frames * hopSize);
}

void TovelProcessor::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Only frees, before the frame engine resets (which allocates only when its sizes
    // changed): after memory ran out, what the queues held is what the reset may need.
    pendingInputSpectra.clear();
    pendingModelOutputs.clear();
    spareSpectrumNodes.clear();
    modelOutputs.clear();
    model.reset();
    BaseSpectralProcessor::reset();
}

void TovelProcessor::restartAfterFailure()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    reset();
    // A reset primes frameSize - (extraFrames + 1) * hopSize zeros, at least a hop for the
    // frames this processor serves (2 or 4 hops long). With a hop fewer every frame
    // completes a hop later, so the output falls a hop short of the host's count.
    if (frameSize > 0 && inputFifo.getNumSamples() >= hopSize)
        inputFifo.discard(hopSize);
}

int32_t TovelProcessor::modelDelay(const NeuralModel& model)
{
    // A model that delivers earlier than it states keeps its stated latency: output is
    // then ready sooner than promised, never later.
    return std::max(model.getLatency(), model.getFirstOutputDelay());
}

int32_t TovelProcessor::rateExponent(double inputRate, double modelRate)
{
    const double p = std::ceil(std::log(inputRate / modelRate) / std::log(2.0));
    if (std::isnan(p))
        return 0;
    if (p > kMaxRateExponent)
        return static_cast<int32_t>(kMaxRateExponent);
    if (p < -kMaxRateExponent)
        return static_cast<int32_t>(-kMaxRateExponent);
    return static_cast<int32_t>(p);
}

double TovelProcessor::scaleSize(int32_t size, int32_t exponent)
{
    const double scale = std::pow(2.0, static_cast<double>(exponent));
    return roundHalfEven(static_cast<double>(size) * scale);
}

bool TovelProcessor::isServableFrame(double frame, double hop)
{
    if (!(frame >= 2.0 && frame <= kMaxFrameSize && hop >= 1.0))
        return false;
    const auto n = static_cast<int32_t>(frame);
    const auto h = static_cast<int32_t>(hop);
    const bool powerOfTwo = (n & (n - 1)) == 0;
    return powerOfTwo && (n == 2 * h || n == 4 * h);
}

bool TovelProcessor::scaledFrameSizes(FrameSizes& sizes) const
{
    int32_t p = 0;
    if (hasChannelsAndRate(inputFormat) && hasChannelsAndRate(modelInputFormat))
        p = rateExponent(inputFormat.sampleRate, modelInputFormat.sampleRate);
    const double frame = scaleSize(model.getFrameSize(), p);
    const double hop = scaleSize(model.getHopSize(), p);
    if (!isServableFrame(frame, hop))
        return false;
    sizes.frame = static_cast<int32_t>(frame);
    sizes.hop = static_cast<int32_t>(hop);

    const int64_t latencyFrames =
        static_cast<int64_t>(extraFramesFor(sizes.frame, sizes.hop)) + modelDelay(model) + kOverlapFrames + 1;
    const int64_t latency = latencyFrames * sizes.hop;
    if (latency < 0 || latency > std::numeric_limits<int32_t>::max())
        return false;

    const int32_t channels = inputFormat.getChannelCount();
    return heldBytes(model, sizes.frame, sizes.hop, channels) <= kMaxHeldBytes
           && multiplyAddsPerSecond(model, sizes.frame, sizes.hop, channels, inputFormat.sampleRate)
                  <= kMaxMultiplyAddsPerSecond;
}

double TovelProcessor::engineBufferBytes(int32_t frame, int32_t hop, int32_t channels)
{
    return static_cast<double>(BaseSpectralProcessor::heldBytes(frame, hop, channels));
}

double TovelProcessor::heldBytes(const NeuralModel& model, int32_t frame, int32_t hop, int32_t channels)
{
    const int32_t widest = std::max({channels, model.getInputChannels(), model.getOutputChannels()});
    const auto spectrumBytes = static_cast<double>(heldSpectrumBytes(widest, frame / 2 + 1));
    // The spectra waiting for their model outputs (at most the model's delay, and the one
    // being processed), and the model outputs waiting for their spectra (those ahead, and
    // the most one frame delivers), as the model's dry run counted them.
    const double held = static_cast<double>(model.getFirstOutputDelay()) + 1.0 + model.getMostOutputsAhead()
                        + model.getMostOutputsPerFrame();
    // Per frame: the spectrum handed over, the channel-matched model input and gains, the
    // channel mean, the result and the phase and magnitude rows, and the pools' next block
    // of each.
    constexpr double kFrameSpectra = 10.0;
    // The coded input and the collected output of one frame.
    const double coded = static_cast<double>(model.getNumFeatures())
                         * (model.getInputChannels()
                            + static_cast<double>(model.getMostOutputsPerFrame()) * model.getOutputChannels())
                         * sizeof(float);
    // The pools keep their entries (a Signal each) in deques of 512-byte chunks with a map
    // of chunk pointers: nine pools (the frame engine's two, the processor's six, the
    // model's gains), each counted for every spectrum above.
    constexpr double kPools = 9.0;
    constexpr double kEntriesPerChunk = 512.0 / sizeof(ComplexSignal);
    const double chunks = std::ceil((held + kFrameSpectra) / kEntriesPerChunk) + 2.0;
    const double dequeBytes = chunks * static_cast<double>(nodeCharge(512))
                              + static_cast<double>(nodeCharge(static_cast<int64_t>(sizeof(void*) * (chunks + 8.0))));
    return model.getStateBytes() + coded + (held + kFrameSpectra) * spectrumBytes + kPools * dequeBytes
           + engineBufferBytes(frame, hop, channels);
}

double TovelProcessor::multiplyAddsPerSecond(const NeuralModel& model, int32_t frame, int32_t hop,
                                             int32_t channels, double rate)
{
    // Per channel and frame two real transforms (about 1.25 N log2 N multiply-adds each),
    // the two windows, the overlap-add and the mask: counted as N (3 log2 N + 8).
    const double n = frame;
    const double engine = channels * n * (3.0 * std::log2(n) + 8.0);
    return (model.getMeanMultiplyAddsPerFrame() + engine) * (rate / hop);
}

bool TovelProcessor::updateFrameSizes()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    FrameSizes sizes;
    if (!scaledFrameSizes(sizes))
        return false;

    // The sizes passed scaledFrameSizes, so the frame engine's own checks accept them; it
    // restores the previous sizes when prepareWindows fails.
    setFrameSizes(sizes.frame, sizes.hop);
    return true;
}

// Both schemes make analysis x synthesis x N a Hann window of 2H samples exactly on the
// two slices that the overlap-add reads, at N - H(e + 1) and N - H(e + 2):
//
//   square root (N = 2H, e = 0):  |<------------ sqrt Hann x sqrt Hann ----------->|
//                                 0               H                               2H
//                                 [  slice 1     ][  slice 0                      ]
//
//   centred     (N = 4H, e = 1):  |   0   |<------ Hann(2H) ------>|   0   |
//                                 0       H           2H           3H      4H
//                                         [ slice 1  ][ slice 0   ]
//
// Halves of successive frames add up to 1, so a spectrum returned unchanged reproduces
// the input. The inverse transform is unscaled, so the synthesis window carries 1/N.
void TovelProcessor::prepareWindows()
{
    const int32_t channels = outputFormat.getChannelCount();
    if (channels < 1 || !(outputFormat.sampleRate > 0.0))
        return;

    // One row each: the frame engine applies it to every channel.
    const int32_t n = frameSize;
    const int32_t h = hopSize;
    Signal<float> analysis;
    Signal<float> synthesis;
    int32_t extra = 0;
    if (isShortFrame(n, h))
    {
        analysis = makeSqrtHannWindow(1, n);
        synthesis = makeSqrtHannWindow(1, n) * (1.0f / static_cast<float>(n));
        extra = 0;
    }
    else
    {
        const Signal<float> hann = makeHannWindow(n);
        Signal<float> centre(1, n, 0.0f);
        centre.writeAt((n - 2 * h) / 2, makeHannWindow(2 * h));
        // The Hann window never reaches 0 (it is sampled at i + 0.5), so the division is
        // defined everywhere; outside the centre the synthesis window stays 0.
        centre /= hann * static_cast<float>(n);
        analysis = hann;
        synthesis = std::move(centre);
        extra = 1;
    }
    analysisWindow = std::move(analysis);
    synthesisWindow = std::move(synthesis);
    extraFrames = extra;
    overlapFrames = kOverlapFrames;
}

// Spectra and model outputs meet in two queues, oldest first:
//
//   pendingInputSpectra:  S0 S1 S2 ...   (one per call)
//   pendingModelOutputs:  M0 M1 ...      (zero or more per call)
//
// While both are non-empty, the fronts pair up and leave together, so the k-th model
// output since the last reset meets the k-th spectrum since that reset. A model that
// withholds its first outputs delays the spectra by as many frames.
TovelProcessor::SpectrumList TovelProcessor::processSpectrum(const ComplexSignal& spectrum)
{
    takeNode(pendingInputSpectra, spareSpectrumNodes) = spectrum;

    const ComplexSignal& modelInput = adaptChannelsPooled(spectrum, modelInputFormat.getChannelCount(), monoPool, modelInputPool);
    model.processInto(modelInput, modelOutputs);
    for (ComplexSignal& output : modelOutputs)
        takeNode(pendingModelOutputs, spareSpectrumNodes) = std::move(output);
    modelOutputs.clear();

    SpectrumList result;
    const int32_t hostChannels = inputFormat.getChannelCount();
    while (!pendingModelOutputs.empty() && !pendingInputSpectra.empty())
    {
        const ComplexSignal& s = pendingInputSpectra.front();
        const ComplexSignal& m = adaptChannelsPooled(pendingModelOutputs.front(), hostChannels, monoPool, hostGainPool);
        const int32_t bins = s.getNumSamples();
        if (m.getNumSamples() != bins || m.getNumChannels() < s.getNumChannels())
            throw std::logic_error("model output does not fit the spectrum it belongs to");

        switch (static_cast<OutputMode>(model.getOutputMode()))
        {
        case OutputMode::ComplexMask:
        {
            ComplexSignal& r = resultPool.acquire(s.getNumChannels(), bins);
            for (int32_t c = 0; c < s.getNumChannels(); ++c)
            {
                std::complex<float>* row = r.getWritePointer(c);
                guardedCall(bins,
                            [&] { return complexMultiply(m.getReadPointer(c), s.getReadPointer(c), row, bins); });
            }
            takeNode(result, spareSpectra) = r;
            break;
        }
        case OutputMode::MagnitudeMask:
        {
            Signal<float>& phase = phasePool.acquire(s.getNumChannels(), bins);
            for (int32_t c = 0; c < s.getNumChannels(); ++c)
            {
                float* row = phase.getWritePointer(c);
                guardedCall(bins, [&] { return complexPhase(s.getReadPointer(c), row, bins); });
            }
            Signal<float>& magnitude = magnitudePool.acquire(m.getNumChannels(), bins);
            for (int32_t c = 0; c < m.getNumChannels(); ++c)
            {
                float* row = magnitude.getWritePointer(c);
                guardedCall(bins, [&] { return complexMagnitude(m.getReadPointer(c), row, bins); });
            }
            ComplexSignal& r = resultPool.acquire(m.getNumChannels(), bins);
            fromPolarInto(magnitude, phase, r);
            takeNode(result, spareSpectra) = r;
            break;
        }
        default:
            // Other modes consume the pair and resynthesise nothing.
            break;
        }
        releaseFront(pendingModelOutputs, spareSpectrumNodes);
        releaseFront(pendingInputSpectra, spareSpectrumNodes);
    }
    return result;
}

// adaptChannels with its arithmetic (sum, then scale, then replicate) written into reused
// blocks: the channel mean into one of meanPool, the replicated result into one of
// targetPool. The result is the signal itself when the counts match, else a pool
// entry that stays valid until the next acquire from that pool.
const TovelProcessor::ComplexSignal& TovelProcessor::adaptChannelsPooled(const ComplexSignal& signal, int32_t channels,
                                                                         SignalPool<std::complex<float>>& meanPool,
                                                                         SignalPool<std::complex<float>>& targetPool)
{
    const int32_t n = signal.getNumChannels();
    if (n == channels || (n < 1 && channels < 2))
        return signal;
    if (n < 1)
        throw std::invalid_argument("adaptChannels: a signal without channels cannot be replicated");

    const int32_t bins = signal.getNumSamples();
    const ComplexSignal* mono = &signal;
    if (n >= 2)
    {
        ComplexSignal& mean = meanPool.acquire(1, bins);
        std::complex<float>* row = mean.getWritePointer(0);
        copySamples(signal.getReadPointer(0), row, bins);
        for (int32_t c = 1; c < n; ++c)
            guardedCall(bins, [&] { return complexAdd(signal.getReadPointer(c), row, row, bins); });
        const std::complex<float> scale(1.0f / static_cast<float>(n), 0.0f);
        guardedCall(bins, [&] { return complexMultiplyConst(row, scale, row, bins); });
        mono = &mean;
    }
    if (channels < 2)
        return *mono;

    ComplexSignal& result = targetPool.acquire(channels, bins);
    for (int32_t c = 0; c < channels; ++c)
        copySamples(mono->getReadPointer(0), result.getWritePointer(c), bins);
    return result;
}

TovelProcessor::ComplexSignal TovelProcessor::adaptChannels(const ComplexSignal& signal, int32_t channels)
{
    SignalPool<std::complex<float>> means;
    SignalPool<std::complex<float>> results;
    return adaptChannelsPooled(signal, channels, means, results);
}

} // namespace tovel

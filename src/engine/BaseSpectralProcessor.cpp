#include "engine/BaseSpectralProcessor.h"

#include "signal/VectorOps.h"

#include <cmath>
#include <stdexcept>

namespace tovel
{

namespace
{

constexpr double kTwoPi = 6.283185307179586;

bool isPowerOfTwoOfAtLeastTwo(int32_t n)
{
    return n >= 2 && (n & (n - 1)) == 0;
}

// Square-root Hann on a warped time axis, w[i] = sqrt(0.5 - 0.5 cos(2 pi d^2)) with
// d = (i + 0.5) / n: the peak sits at d = 0.7071, towards the newest samples, so a
// frame's weight falls on recent input without adding delay.
Signal<float> makeWarpedSqrtHannWindow(int32_t n)
{
    Signal<float> window(1, n);
    float* row = window.getWritePointer(0);
    for (int32_t i = 0; i < n; ++i)
    {
        const double d = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
        row[i] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(kTwoPi * d * d)));
    }
    return window;
}

} // namespace

int32_t BaseSpectralProcessor::getLatency()
{
    if (frameSize <= 0)
        return 0;
    const int64_t latency =
        (static_cast<int64_t>(extraFrames) + overlapFrames + 1) * static_cast<int64_t>(hopSize);
    return static_cast<int32_t>(latency);
}

void BaseSpectralProcessor::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    releasePendingFrames();
    inputFifo.clear();

    // The primed zeros put input sample 0 where the first frame's overlap-add slice
    // starts, so that output sample n is made from input sample n.
    const int32_t channels = inputFormat.getChannelCount();
    if (channels >= 1 && inputFormat.sampleRate > 0.0)
    {
        const int64_t primed = static_cast<int64_t>(frameSize) -
                               (static_cast<int64_t>(extraFrames) + 1) * static_cast<int64_t>(hopSize);
        if (primed > 0)
            inputFifo.push(Signal<float>(channels, static_cast<int32_t>(primed), 0.0f));
    }
}

void BaseSpectralProcessor::setFrameSizes(int32_t newFrameSize, int32_t newHopSize)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (newFrameSize > 0)
    {
        if (!isPowerOfTwoOfAtLeastTwo(newFrameSize))
            throw std::invalid_argument("frame size must be a power of two of at least 2");
        if (newHopSize < 1)
            throw std::invalid_argument("hop size must be at least 1");
    }

    const int32_t previousFrameSize = frameSize;
    const int32_t previousHopSize = hopSize;
    frameSize = newFrameSize;
    hopSize = newHopSize;
    try
    {
        prepareWindows();
    }
    catch (...)
    {
        frameSize = previousFrameSize;
        hopSize = previousHopSize;
        throw;
    }
    reset();
}

void BaseSpectralProcessor::prepareWindows()
{
    const int32_t n = frameSize;
    const int32_t h = hopSize;
    if (n <= 0)
    {
        analysisWindow = Signal<float>();
        synthesisWindow = Signal<float>();
        extraFrames = 0;
        overlapFrames = 2;
        return;
    }
    // The synthesis window places a 2H Hann window inside the frame; below 2H it would
    // start before the frame.
    if (h < 1 || static_cast<int64_t>(n) < 2 * static_cast<int64_t>(h))
        throw std::logic_error("windows need a hop of at least 1 and a frame of at least two hops");

    // Built as one row each, replicated to the channel counts at the end; the members
    // change only once everything is built.
    Signal<float> analysis;
    if (static_cast<int64_t>(n) < 3 * static_cast<int64_t>(h))
        analysis = makeSqrtHannWindow(1, n);
    else if (lowLatency)
        analysis = makeWarpedSqrtHannWindow(n);
    else
        analysis = makeHannWindow(n);

    const int32_t extra = lowLatency ? 0 : (n - 2 * h) / (2 * h);

    // Analysis x synthesis must be Hann(2H) exactly where the overlap-add reads (the
    // 2H samples ending extra hops before the frame end) and 0 elsewhere; two such
    // windows a hop apart sum to 1.
    Signal<float> synthesis(1, n, 0.0f);
    synthesis.writeAt(n - extra * h - 2 * h, makeHannWindow(2 * h));
    synthesis /= analysis;

    float sum = 0.0f;
    guardedCall(n, [&] { return vectorSum(analysis.getReadPointer(0), n, &sum, 1); });
    // Each analysis row sums to 2; the synthesis window takes the inverse of that gain
    // together with the 1/N the unscaled inverse transform leaves out.
    const float gain = 2.0f / sum;
    analysis *= gain;
    synthesis *= 1.0f / (static_cast<float>(n) * gain);

    analysisWindow = analysis.replicateFirstChannel(inputFormat.getChannelCount());
    synthesisWindow = synthesis.replicateFirstChannel(outputFormat.getChannelCount());
    extraFrames = extra;
    overlapFrames = 2;
}

void BaseSpectralProcessor::checkFrameLayout(int32_t channels) const
{
    if (hopSize < 1)
        throw std::logic_error("hop size must be at least 1");
    if (!isPowerOfTwoOfAtLeastTwo(frameSize))
        throw std::logic_error("frame size must be a power of two of at least 2");
    if (extraFrames < 0 || overlapFrames < 1)
        throw std::logic_error("extra frames must be 0 or more and overlap frames 1 or more");
    // Slice j is read at N - H * (extraFrames + 1 + j); the last one must not start
    // before the frame.
    if ((static_cast<int64_t>(extraFrames) + overlapFrames) * hopSize > frameSize)
        throw std::logic_error("frame size is shorter than the overlap-add reads");
    if (analysisWindow.getNumChannels() < channels || analysisWindow.getNumSamples() < frameSize)
        throw std::logic_error("analysis window has too few rows or samples");
    if (synthesisWindow.getNumChannels() < channels || synthesisWindow.getNumSamples() < frameSize)
        throw std::logic_error("synthesis window has too few rows or samples");
}

void BaseSpectralProcessor::checkReturnedSpectrum(const Signal<std::complex<float>>& spectrum) const
{
    if (spectrum.getNumSamples() != frameSize / 2 + 1)
        throw std::logic_error("processSpectrum returned a spectrum with another bin count");
    if (spectrum.getNumChannels() < inputFormat.getChannelCount() || spectrum.getNumChannels() < 1)
        throw std::logic_error("processSpectrum returned a spectrum with too few channels");
    if (spectrum.getNumChannels() > synthesisWindow.getNumChannels())
        throw std::logic_error("processSpectrum returned more channels than the synthesis window has");
}

std::list<Signal<float>> BaseSpectralProcessor::processFrame(const Signal<float>& frame)
{
    const int32_t channels = frame.getNumChannels();
    checkFrameLayout(channels);
    if (frame.getNumSamples() != frameSize || channels < 1)
        throw std::logic_error("frame does not hold one frame of samples");

    // 1. Analysis window.
    if (windowedFrame.getNumChannels() != channels || windowedFrame.getNumSamples() != frameSize)
        windowedFrame = Signal<float>(channels, frameSize);
    for (int32_t c = 0; c < channels; ++c)
    {
        float* row = windowedFrame.getWritePointer(c);
        guardedCall(frameSize, [&] {
            return vectorMultiply(analysisWindow.getReadPointer(c), frame.getReadPointer(c), row, frameSize);
        });
    }

    // 2. Forward transform (plans only when the frame length changed), into a spectrum
    //    that nobody else holds; one the subclass kept from an earlier frame is skipped.
    Signal<std::complex<float>>& spectrum = spectrumPool.acquire(channels, frameSize / 2 + 1);
    fft.forwardInto(windowedFrame, spectrum);

    // 3. The subclass's step.
    std::list<Signal<std::complex<float>>> results = processSpectrum(spectrum);

    // 4. Every returned spectrum back to time and through the synthesis window.
    std::list<Signal<float>> frames;
    for (const Signal<std::complex<float>>& result : results)
    {
        checkReturnedSpectrum(result);
        // A spare node brings back the block of a retired frame. Only this class holds
        // time frames; should anyone else, copy-on-write would leave them their values.
        Signal<float>& time = takeNode(frames, sparePendingFrames);
        if (time.getNumChannels() != result.getNumChannels() || time.getNumSamples() != frameSize)
            time = Signal<float>(result.getNumChannels(), frameSize);
        fft.inverseInto(result, time);
        const int32_t length = time.getNumSamples();
        for (int32_t c = 0; c < time.getNumChannels(); ++c)
        {
            float* row = time.getWritePointer(c);
            guardedCall(length,
                        [&] { return vectorMultiply(synthesisWindow.getReadPointer(c), row, row, length); });
        }
    }

    // The result list's nodes go back to the subclass for its next list.
    releaseAllNodes(results, spareSpectra);
    return frames;
}

void BaseSpectralProcessor::releasePendingFrames()
{
    sparePendingFrames.splice(sparePendingFrames.end(), pendingFrames);
}

// Overlap-add of output hop i (P(j) = j-th pending frame from the oldest, e = extraFrames,
// o = overlapFrames, N = frameSize, H = hopSize). Frame P(j) starts j hops after P(0), so
// slice j, read at o(j) = N - H * (e + 1 + j), covers the same H input samples in every
// frame (shown for o = 2):
//
//   offset in frame:  0           N-(e+2)H    N-(e+1)H      N-eH              N
//                     |               |           |           |               |
//   P(0) (oldest)     |...........................[ slice 0  ]|<-- e hops --->|
//   P(1)              |...............[ slice 1  ]|<-------- e+1 hops -------->|
//
//   out[i*H, i*H + H) = slice 0 + slice 1 (+ ... + slice o-1), then P(0) is retired.
//
// The windows make analysis x synthesis x N = Hann(2H) on [N-(e+2)H, N-eH): the two
// slices are its two halves, and successive frames' halves sum to 1.
Signal<float> BaseSpectralProcessor::process(const Signal<float>& input)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);

    // 1. Pass-through while no frame size is set.
    if (frameSize <= 0)
        return input;

    // 2. Refuse before anything is queued: the block, the sizes and windows, the queue left
    //    by an earlier format, and pending frames left by earlier sizes. O(1) per call.
    const int32_t channels = inputFormat.getChannelCount();
    const bool queuesSamples = input.hasData() && input.getNumSamples() > 0;
    if (queuesSamples && (input.getNumChannels() != channels || channels < 1))
        throw std::invalid_argument("block channel count differs from the input format");
    checkFrameLayout(channels);
    if (inputFifo.getNumChannels() != -1 && inputFifo.getNumChannels() != channels)
        throw std::logic_error("queued input has another channel count; reset after configure");
    for (const Signal<float>& pending : pendingFrames)
        if (pending.getNumSamples() != frameSize || pending.getNumChannels() < channels)
            throw std::logic_error("pending frames do not match the frame size; reset after resizing");

    // 3. Queue the block.
    inputFifo.push(input);

    // 4. Frame loop. A frame is dropped from the queue only once processFrame has
    //    succeeded, so a frame whose processing throws stays queued and nothing is lost.
    while (inputFifo.getNumSamples() >= frameSize)
    {
        const int32_t queuedChannels = inputFifo.getNumChannels();
        if (frameBuffer.getNumChannels() != queuedChannels || frameBuffer.getNumSamples() != frameSize)
            frameBuffer = Signal<float>(queuedChannels, frameSize);
        inputFifo.peekInto(frameBuffer);
        std::list<Signal<float>> frames = processFrame(frameBuffer);
        inputFifo.discard(hopSize);
        pendingFrames.splice(pendingFrames.end(), frames);
    }

    // 5. Every pending frame beyond the newest o completes one hop.
    const int64_t pendingCount = static_cast<int64_t>(pendingFrames.size());
    const int64_t emit = pendingCount > overlapFrames ? pendingCount - overlapFrames : 0;
    // From the pool: a block still queued by the caller is skipped, not overwritten.
    Signal<float>& out = outputPool.acquire(channels, static_cast<int32_t>(emit * hopSize));
    if (emit == 0)
        return out;

    // 6. Overlap-add, hop by hop (diagram above), retiring the oldest frame after each.
    float* const* outRows = out.getWritePointers();
    for (int64_t i = 0; i < emit; ++i)
    {
        auto pending = pendingFrames.cbegin();
        for (int32_t j = 0; j < overlapFrames; ++j, ++pending)
        {
            const int32_t offset = frameSize - hopSize * (extraFrames + 1 + j);
            for (int32_t r = 0; r < channels; ++r)
            {
                const float* slice = pending->getReadPointer(r) + offset;
                float* destination = outRows[r] + i * hopSize;
                if (j == 0)
                    copySamples(slice, destination, hopSize);
                else
                    checkedVectorAdd(slice, destination, destination, hopSize);
            }
        }
        recycleFront(pendingFrames, sparePendingFrames);
    }
    return out;
}

} // namespace tovel

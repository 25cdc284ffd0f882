#include "engine/BaseSpectralProcessor.h"

#include "signal/ChargedAllocator.h"
#include "signal/MemoryAccount.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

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

bool BaseSpectralProcessor::configure(const AudioFormat& in, const AudioFormat& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return BaseAudioProcessor::configure(in, out);
}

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
    // Everything queued goes first; buffers are resized only when the layout changed,
    // and then released before anything new is allocated.
    inputFifo.clear();
    overlapAdd.clear();
    pendingFrames = 0;
    processOutput.clear();
    if (!buffersMatchLayout())
        sizeBuffers();

    // The primed zeros put input sample 0 where the first frame's overlap-add slice
    // starts, so that output sample n is made from input sample n.
    const int32_t channels = inputFormat.getChannelCount();
    if (channels >= 1 && inputFormat.sampleRate > 0.0 && inputFifo.getNumChannels() == channels)
    {
        const int64_t primed = static_cast<int64_t>(frameSize) -
                               (static_cast<int64_t>(extraFrames) + 1) * static_cast<int64_t>(hopSize);
        if (primed > 0)
            inputFifo.writeZeros(static_cast<int32_t>(primed));
    }
}

BaseSpectralProcessor::Layout BaseSpectralProcessor::currentLayout() const
{
    Layout layout;
    const int32_t channels = inputFormat.getChannelCount();
    if (frameSize <= 0 || hopSize < 1 || channels < 1 || !(inputFormat.sampleRate > 0.0))
        return layout;
    layout.inputChannels = channels;
    layout.outputChannels = outputFormat.getChannelCount();
    layout.frame = frameSize;
    layout.hop = hopSize;
    layout.overlap = overlapFrames;
    return layout;
}

bool BaseSpectralProcessor::buffersMatchLayout() const
{
    return sizedLayout == currentLayout();
}

void BaseSpectralProcessor::sizeBuffers()
{
    inputFifo.release();
    overlapAdd.release();
    processOutput.release();
    scratchFrame = Signal<float>();
    wideTimeFrame = Signal<float>();
    sizedLayout = Layout();

    const Layout layout = currentLayout();
    if (layout.frame <= 0)
        return;
    // A frame that the overlap-add cannot read is refused later by checkFrameLayout;
    // buffers are sized for what it accepts.
    if (overlapFrames < 1 || extraFrames < 0 ||
        (static_cast<int64_t>(extraFrames) + overlapFrames) * hopSize > frameSize)
        return;
    const int32_t channels = layout.inputChannels;
    inputFifo.allocate(channels, frameSize);
    overlapAdd.allocate(channels, (overlapFrames + 1) * hopSize);
    processOutput.allocate(channels, 0);
    scratchFrame = Signal<float>(channels, frameSize);
    if (layout.outputChannels > channels)
        wideTimeFrame = Signal<float>(layout.outputChannels, frameSize);
    sizedLayout = layout;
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

    // One row each, applied to every channel; the members change only once everything is
    // built.
    Signal<float> analysis;
    if (isShortFrame(n, h))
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

    analysisWindow = std::move(analysis);
    synthesisWindow = std::move(synthesis);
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
    if (analysisWindow.getNumChannels() < 1 || analysisWindow.getNumSamples() < frameSize)
        throw std::logic_error("analysis window has too few rows or samples");
    if (synthesisWindow.getNumChannels() < 1 || synthesisWindow.getNumSamples() < frameSize)
        throw std::logic_error("synthesis window has too few rows or samples");
    if (inputFifo.getNumChannels() != -1 && inputFifo.getNumChannels() != channels)
        throw std::logic_error("queued input has another channel count; reset after configure");
    if (!buffersMatchLayout())
        throw std::logic_error("buffers do not match the frame size; reset after resizing");
}

void BaseSpectralProcessor::checkReturnedSpectrum(const Signal<std::complex<float>>& spectrum) const
{
    if (spectrum.getNumSamples() != frameSize / 2 + 1)
        throw std::logic_error("processSpectrum returned a spectrum with another bin count");
    if (spectrum.getNumChannels() < inputFormat.getChannelCount() || spectrum.getNumChannels() < 1)
        throw std::logic_error("processSpectrum returned a spectrum with too few channels");
    if (spectrum.getNumChannels() > std::max(outputFormat.getChannelCount(), inputFormat.getChannelCount()))
        throw std::logic_error("processSpectrum returned more channels than the output format has");
}

void BaseSpectralProcessor::checkReadyFor(int32_t blockChannels, bool queuesSamples) const
{
    const int32_t channels = inputFormat.getChannelCount();
    if (queuesSamples && (blockChannels != channels || channels < 1))
        throw std::invalid_argument("block channel count differs from the input format");
    checkFrameLayout(channels);
}

// Overlap-add (e = extraFrames, o = overlapFrames, N = frameSize, H = hopSize). Output
// hop k is the sum of slice j of frame k + j, for j = 0 .. o-1, slice j being read at
// N - H * (e + 1 + j); every slice of hop k covers the same H input samples:
//
//   offset in frame:  0           N-(e+2)H    N-(e+1)H      N-eH              N
//                     |               |           |           |               |
//   frame k           |...........................[ slice 0  ]|<-- e hops --->|
//   frame k+1         |...............[ slice 1  ]|<-------- e+1 hops -------->|
//
// The overlap-add ring holds one hop per pending frame, oldest first. When frame m
// arrives (the ring holding p hops, for frames m-p .. m-1):
//   1. slice j (j = 1 .. o-1) is added to hop p - j of the ring, when there is one;
//   2. slice 0 is appended as a new hop p;
//   3. while more than o hops are queued, the oldest is complete: it moves to the output.
// Each hop thus receives its slices in frame order (slice 0 copied, then each later one
// added), and leaves only once the frame after its last one has arrived.
//
// The windows make analysis x synthesis x N = Hann(2H) on [N-(e+2)H, N-eH): the two
// slices are its two halves, and successive frames' halves sum to 1.
void BaseSpectralProcessor::overlapAddFrame(const Signal<float>& time, SampleRing& output)
{
    const int32_t channels = overlapAdd.getNumChannels();
    const int32_t hop = hopSize;
    for (int32_t j = overlapFrames - 1; j >= 0; --j)
    {
        const int64_t hopIndex = static_cast<int64_t>(pendingFrames) - j;
        if (hopIndex < 0)
            continue;
        const int32_t offset = frameSize - hop * (extraFrames + 1 + j);
        if (j == 0)
        {
            overlapAdd.write(time, offset, hop);
            continue;
        }
        overlapAdd.forEachRun(hopIndex * hop, hop, [&](int32_t index, int32_t done, int32_t count) {
            for (int32_t r = 0; r < channels; ++r)
            {
                float* sum = overlapAdd.getWritePointer(r) + index;
                checkedVectorAdd(time.getReadPointer(r) + offset + done, sum, sum, count);
            }
        });
    }
    ++pendingFrames;

    while (pendingFrames > overlapFrames)
    {
        output.reserve(output.getNumSamples() + hop);
        output.writeFrom(overlapAdd, hop);
        overlapAdd.discard(hop);
        --pendingFrames;
    }
}

void BaseSpectralProcessor::processFrame(SampleRing& output)
{
    const int32_t channels = inputFifo.getNumChannels();
    const int32_t n = frameSize;

    // 1. Analysis window, over the frame where it lies in the ring (one or two runs).
    inputFifo.forEachRun(0, n, [&](int32_t index, int32_t done, int32_t count) {
        for (int32_t c = 0; c < channels; ++c)
        {
            float* row = scratchFrame.getWritePointer(c) + done;
            const float* window = analysisWindow.getReadPointer(0) + done;
            const float* samples = inputFifo.getReadPointer(c) + index;
            guardedCall(count, [&] { return vectorMultiply(window, samples, row, count); });
        }
    });

    // 2. Forward transform (plans only when the frame length changed), into a spectrum
    //    that nobody else holds; one the subclass kept from an earlier frame is skipped.
    Signal<std::complex<float>>& spectrum = spectrumPool.acquire(channels, n / 2 + 1);
    fft.forwardInto(scratchFrame, spectrum);

    // 3. The subclass's step. Every returned spectrum is checked before any is used, so a
    //    refused list leaves the overlap-add as it was.
    SpectrumList results = processSpectrum(spectrum);
    for (const Signal<std::complex<float>>& result : results)
        checkReturnedSpectrum(result);

    // 4. Every returned spectrum back to time, through the synthesis window (on the rows
    //    the overlap-add reads) and into the overlap-add.
    for (const Signal<std::complex<float>>& result : results)
    {
        Signal<float>& time = result.getNumChannels() > scratchFrame.getNumChannels() ? wideTimeFrame : scratchFrame;
        fft.inverseInto(result, time);
        for (int32_t c = 0; c < channels; ++c)
        {
            float* row = time.getWritePointer(c);
            guardedCall(n, [&] { return vectorMultiply(synthesisWindow.getReadPointer(0), row, row, n); });
        }
        overlapAddFrame(time, output);
    }

    // The result list's nodes go back to the subclass for its next list.
    releaseAllNodes(results, spareSpectra);
}

void BaseSpectralProcessor::processQueuedFrames(SampleRing& output)
{
    // A frame is dropped from the queue only once processFrame has succeeded, so a frame
    // whose processing throws stays queued.
    while (inputFifo.getNumSamples() >= frameSize)
    {
        processFrame(output);
        inputFifo.discard(hopSize);
    }
}

Signal<float> BaseSpectralProcessor::process(const Signal<float>& input)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);

    // 1. Pass-through while no frame size is set.
    if (frameSize <= 0)
        return input;

    // 2. Refuse before anything is queued. O(1) per call.
    const int32_t channels = inputFormat.getChannelCount();
    const bool queuesSamples = input.hasData() && input.getNumSamples() > 0;
    checkReadyFor(input.getNumChannels(), queuesSamples);

    // 3. Queue the whole block (the ring grows for a block larger than any before), so
    //    that a failure while framing loses nothing of it.
    if (queuesSamples)
    {
        inputFifo.reserve(inputFifo.getNumSamples() + input.getNumSamples());
        inputFifo.write(input, 0, input.getNumSamples());
    }

    // 4. Frames, and their completed hops into processOutput (which keeps them when a
    //    later frame of this call fails: the next call returns them).
    processQueuedFrames(processOutput);

    // 5. From the pool: a block still held by the caller is skipped, not overwritten.
    Signal<float>& out = outputPool.acquire(channels, static_cast<int32_t>(processOutput.getNumSamples()));
    processOutput.copyOut(out);
    processOutput.clear();
    return out;
}

void BaseSpectralProcessor::processInto(const SampleSource& input, SampleRing& output)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const int32_t n = input.numSamples;

    if (frameSize <= 0)
    {
        if (n > 0)
        {
            output.reserve(output.getNumSamples() + n);
            output.write(input, 0, n);
        }
        return;
    }

    checkReadyFor(input.numChannels, n > 0);
    // A run at a time, as much as the frame assembly ring takes; each completed frame
    // makes room for the next hop.
    for (int32_t done = 0; done < n;)
    {
        const int32_t count = std::min(n - done, inputFifo.getFreeSpace());
        inputFifo.write(input, done, count);
        done += count;
        processQueuedFrames(output);
    }
}

int64_t BaseSpectralProcessor::signalBookkeepingBytes(int64_t rows)
{
    // The row pointers of a float signal are a vector of their own.
    return sharedBlockCharge<SignalData<float>>() + nodeCharge(rows * static_cast<int64_t>(sizeof(float*)));
}

int64_t BaseSpectralProcessor::heldSpectrumBytes(int64_t channels, int32_t bins)
{
    const int64_t block = channels * static_cast<int64_t>(SignalData<std::complex<float>>::strideFor(bins))
                          * static_cast<int64_t>(sizeof(std::complex<float>));
    // A spectrum waits in a list node, or in a pool's deque slot, beside its block.
    return alignedBlockCharge(block) + signalBookkeepingBytes(channels) + listNodeCharge<Signal<std::complex<float>>>();
}

int64_t BaseSpectralProcessor::heldBytes(int32_t frameSizeForBytes, int32_t hopSizeForBytes, int32_t channels)
{
    if (frameSizeForBytes <= 0 || channels < 1)
        return 0;
    const int64_t n = frameSizeForBytes;
    const int64_t h = std::max(hopSizeForBytes, 1);
    constexpr int64_t kOverlap = 2;
    // As the account charges them: each block with its header and slack, and its
    // control block and row pointers.
    const auto floats = [](int64_t rows, int64_t samples) {
        return alignedBlockCharge(SampleRing::blockBytes(rows, samples)) + signalBookkeepingBytes(rows);
    };
    const auto spectrumBytes = heldSpectrumBytes(channels, static_cast<int32_t>(n / 2 + 1));

    int64_t planBytes = 0;
    const int32_t order = floorLog2(frameSizeForBytes);
    if (order <= kFftMaxOrder)
    {
        int plan = 0;
        int setUp = 0;
        int work = 0;
        realFftGetSize(order, kFftNoScaling, kFftHintFast, &plan, &setUp, &work);
        planBytes = alignedBlockCharge(plan) + alignedBlockCharge(setUp) + alignedBlockCharge(work);
    }

    return floats(channels, n)                    // frame assembly ring
           + floats(channels, (kOverlap + 1) * h) // overlap-add ring
           + floats(channels, n)                  // scratch frame
           + 2 * floats(1, n)                     // windows
           + spectrumBytes                        // the spectrum of the current frame
           + planBytes                            // FFT plan and work buffer
           + floats(channels, outputRingCapacity(frameSizeForBytes)); // the handle's output ring
}

} // namespace tovel

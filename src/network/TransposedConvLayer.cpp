#include "network/TransposedConvLayer.h"

#include "network/CheckedSizes.h"
#include "network/ConvRecord.h"
#include "network/FeatureTapRuns.h"
#include "signal/SignalPool.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovel
{

namespace
{

// The kernel [kt, kf, A, B] as [kt, kf, B, A]: each tap's last two axes swapped.
Tensor channelsSwapped(const Tensor& kernel)
{
    const int32_t taps = kernel.dim(0) * kernel.dim(1);
    const int32_t rows = kernel.dim(2);
    const int32_t columns = kernel.dim(3);
    Tensor swapped({kernel.dim(0), kernel.dim(1), columns, rows});
    const size_t block = static_cast<size_t>(rows) * columns;
    for (int32_t tap = 0; tap < taps; ++tap)
    {
        const float* from = kernel.values() + static_cast<size_t>(tap) * block;
        float* to = swapped.values() + static_cast<size_t>(tap) * block;
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < columns; ++c)
                to[static_cast<size_t>(c) * rows + r] = from[static_cast<size_t>(r) * columns + c];
    }
    return swapped;
}

// Sets `rows` rows of `count` floats, rowStride floats apart, to zero. Rows of a whole
// frame go to the C library's memset at once; rows inside a wider frame take fixed-size
// blocks, which become a few vector stores in line rather than a library call per row.
void zeroRows(float* values, int32_t rows, int32_t count, int32_t rowStride)
{
    if (count == rowStride)
    {
        std::fill_n(values, static_cast<size_t>(rows) * static_cast<size_t>(count), 0.0f);
        return;
    }
    constexpr int32_t kBlock = 16;
    for (int32_t r = 0; r < rows; ++r)
    {
        float* row = values + static_cast<size_t>(r) * static_cast<size_t>(rowStride);
        int32_t c = 0;
        for (; c + kBlock <= count; c += kBlock)
            std::memset(row + c, 0, kBlock * sizeof(float));
        for (; c < count; ++c)
            row[c] = 0.0f;
    }
}

} // namespace

TransposedConvLayer::TransposedConvLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
                                         InstructionSet set)
    : BaseLayer(layers, stream)
{
    // The two dilation bytes belong to the record but the kernel is never dilated.
    ConvRecord record = readConvRecord(stream, {"TransposedConvLayer", 2, false});
    // Kept with the output channel fastest, so that the dot products of neighbouring
    // output channels step through contiguous weights side by side.
    weights = channelsSwapped(record.weights);
    bias = std::move(record.bias);
    strideTime = record.strideTime;
    strideFeature = record.strideFeature;
    startOffset = record.startOffset;

    kernelTime = weights.dim(0);
    kernelFeature = weights.dim(1);
    inputChannels = weights.dim(2);
    outputChannels = weights.dim(3);
    // With one output channel the scatter's vectors lie across the input channels (plain
    // dot products), so those decide whether AVX-512's whole vectors pay: measured at 32
    // inputs (bench/ConvLayersBench.cpp, BM_TransposedUpsampling/256/32/1), AVX-512 takes
    // 0.8 to 0.9 of AVX2's time.
    kernels = &channelKernels(set, outputChannels == 1 ? inputChannels : outputChannels);
}

void TransposedConvLayer::checkInput(const Tensor& input) const
{
    if (input.rank() != 3)
        throw std::invalid_argument("TransposedConvLayer: input must have rank 3");
    if (input.dim(0) < 0 || input.dim(1) < 0)
        throw std::invalid_argument("TransposedConvLayer: negative input dimension");
    if (input.dim(2) != inputChannels)
        throw std::invalid_argument("TransposedConvLayer: input channels do not match the kernel");
    checkedCount("TransposedConvLayer", input.dim(1), strideFeature, outputChannels, "output frame");
    if (history.elementCount() > 0 && static_cast<int64_t>(input.dim(1)) * strideFeature != history.dim(1))
        throw std::invalid_argument("TransposedConvLayer: input features differ from earlier frames");
}

bool TransposedConvLayer::process(const Tensor& input, BaseLayer*)
{
    checkInput(input);
    const int32_t n = input.dim(0);
    const int32_t features = input.dim(1);
    const int32_t len = features * inputChannels;
    // A single frame, the usual case, is scattered where it lies.
    if (n == 1)
        return processFrame(input);

    inputFrame.resize({1, features, inputChannels});
    inputFrame.makeUnique();

    bool result = false;
    for (int32_t i = 0; i < n; ++i)
    {
        copySamples(input.values() + static_cast<size_t>(i) * len, inputFrame.values(), len);
        const bool accepted = processFrame(inputFrame);
        result = result || accepted;
    }
    return result;
}

bool TransposedConvLayer::processFrame(const Tensor& frame)
{
    checkInput(frame);
    sizeRing(frame.dim(1) * strideFeature);
    OpenPlace placed;
    if (kernelTime <= strideTime)
        placed = scatterFinalFrames(frame);
    else
    {
        scatterFrame(frame);
        placed = queueFinalFrames();
        clearFinalFrames();
    }
    frameCounter += strideTime;
    // A frame in place is the only one to go out now, as it would have been from the queue.
    return placed ? std::move(placed).deliver() : emitQueuedFrame();
}

int32_t TransposedConvLayer::ringFrames() const
{
    return kernelTime < strideTime ? strideTime : kernelTime;
}

float* TransposedConvLayer::ringFrame(int64_t outputTime)
{
    const size_t frameLength = static_cast<size_t>(history.dim(1)) * outputChannels;
    return history.values() + static_cast<size_t>(outputTime % ringFrames()) * frameLength;
}

void TransposedConvLayer::sizeRing(int32_t outFeatures)
{
    if (history.elementCount() <= 0)
    {
        checkedCount("TransposedConvLayer", ringFrames(), outFeatures, outputChannels, "ring");
        history.resize({ringFrames(), outFeatures, outputChannels});
        history.zero();
    }
    history.makeUnique();
}

void TransposedConvLayer::scatterFrame(const Tensor& frame)
{
    for (int32_t t = 0; t < kernelTime; ++t)
        scatterTap(frame, t, ringFrame(frameCounter + t), outputChannels);
}

// Input feature j sits at pos_j = p0 + j * strideFeature; feature tap k lands on output
// feature pos_j + k while 0 <= pos_j + k <= Fo - kernelFeature. Neighbouring input
// features that meet the same taps (all of them but a few at each edge) go to the kernel
// as one run. Each addition to a ring element keeps its place (time tap, input feature,
// feature tap) on the portable path, and each dot product the kit's summation order; only
// the output channels of one addition step run side by side there.
void TransposedConvLayer::scatterTap(const Tensor& frame, int32_t t, float* target, int32_t rowStride)
{
    const int32_t features = frame.dim(1);
    const int32_t outFeatures = history.dim(1);
    const FeatureTapLayout layout{-((kernelFeature - strideFeature) / 2), strideFeature, kernelFeature, 1,
                                  static_cast<int64_t>(outFeatures) - kernelFeature};
    const size_t tapBlock = static_cast<size_t>(outputChannels) * inputChannels;
    const float* in = frame.values();
    const float* tapRow = weights.values() + static_cast<size_t>(t) * kernelFeature * tapBlock;
    for (int64_t j = 0; j < features;)
    {
        const FeatureTapRun run = featureTapRun(layout, j, features);
        if (run.kmax >= run.kmin)
            kernels->scatterRun(tapRow + static_cast<size_t>(run.kmin) * tapBlock, run.kmax - run.kmin + 1,
                                in + static_cast<size_t>(j) * inputChannels, run.count, strideFeature, inputChannels,
                                outputChannels, rowStride,
                                target + static_cast<size_t>(layout.positionOf(j) + run.kmin) * rowStride);
        j += run.count;
    }
}

// Of the final output times T .. T + strideTime - 1, those at startOffset or later are
// the last `count`.
int64_t TransposedConvLayer::finalFrameCount() const
{
    return finalFramesAt(frameCounter, startOffset, strideTime);
}

float* TransposedConvLayer::newQueuedFrame()
{
    // A reused node keeps its block unless a consumer still holds the frame it carried;
    // makeUnique then gives it a new one and the consumer keeps its values.
    Tensor& outputFrame = takeNode(outputQueue, spareOutputFrames);
    outputFrame.resize({1, history.dim(1), outputChannels});
    outputFrame.makeUnique();
    return outputFrame.values();
}

void TransposedConvLayer::addBias(float* frame, int32_t rowStride)
{
    if (bias.elementCount() > 0)
        kernels->addChannelBias(bias.values(), history.dim(1), outputChannels, rowStride, frame);
}

OpenPlace TransposedConvLayer::placeForFinalFrame(int64_t count)
{
    if (count != 1 || !outputQueue.empty())
        return {};
    return openPlace(history.dim(1), outputChannels);
}

OpenPlace TransposedConvLayer::queueFinalFrames()
{
    const int64_t count = finalFrameCount();
    const int32_t frameLength = history.dim(1) * outputChannels;
    OpenPlace place = placeForFinalFrame(count);
    if (place)
    {
        const float* ring = ringFrame(frameCounter + strideTime - 1);
        for (int32_t f = 0; f < history.dim(1); ++f)
            copySamples(ring + static_cast<size_t>(f) * outputChannels,
                        place.values() + static_cast<size_t>(f) * place.rowStride(), outputChannels);
        addBias(place.values(), place.rowStride());
        return place;
    }
    for (int64_t i = 0; i < count; ++i)
    {
        float* out = newQueuedFrame();
        copySamples(ringFrame(frameCounter + strideTime - count + i), out, frameLength);
        addBias(out, outputChannels);
    }
    return {};
}

// Each queued frame starts from zeros, as a cleared ring frame does, and takes the
// additions that ring frame would have taken, in the same order, so the results match the
// ring's bit for bit. Time taps of the dropped frames before startOffset are not run.
OpenPlace TransposedConvLayer::scatterFinalFrames(const Tensor& frame)
{
    const int64_t count = finalFrameCount();
    const int32_t frameLength = history.dim(1) * outputChannels;
    OpenPlace place = placeForFinalFrame(count);
    if (place)
    {
        zeroRows(place.values(), history.dim(1), outputChannels, place.rowStride());
        const int64_t t = strideTime - 1;
        if (t < kernelTime)
            scatterTap(frame, static_cast<int32_t>(t), place.values(), place.rowStride());
        addBias(place.values(), place.rowStride());
        return place;
    }
    for (int64_t i = 0; i < count; ++i)
    {
        float* out = newQueuedFrame();
        // A fill with zeros becomes the C library's memset, wider than the vector
        // operation's loop at the library's baseline.
        std::fill_n(out, frameLength, 0.0f);
        const int64_t t = strideTime - count + i;
        if (t < kernelTime)
            scatterTap(frame, static_cast<int32_t>(t), out, outputChannels);
        addBias(out, outputChannels);
    }
    return {};
}

// When strideTime >= kernelTime these are all R ring frames.
void TransposedConvLayer::clearFinalFrames()
{
    const int32_t frameLength = history.dim(1) * outputChannels;
    for (int32_t i = 0; i < strideTime; ++i)
        checkedVectorZero(ringFrame(frameCounter + i), frameLength);
}

bool TransposedConvLayer::emitQueuedFrame()
{
    while (!outputQueue.empty())
    {
        const bool accepted = forwardToConsumers(outputQueue.front());
        recycleFront(outputQueue, spareOutputFrames);
        if (accepted)
            return true;
    }
    return false;
}

void TransposedConvLayer::emptyStep()
{
    emitQueuedFrame();
    BaseLayer::emptyStep();
}

bool TransposedConvLayer::scheduleFrame(ScheduleRun& run, const BaseLayer*) const
{
    LayerScheduleState& state = run.stateOf(this);
    run.tookFrame(state);
    // A single final frame written in place goes out as the queue's only frame would.
    state.queued[0] += finalFramesAt(state.counter, startOffset, strideTime);
    run.queuedChanged(state, 0);
    state.counter += strideTime;
    return scheduleEmit(run, state);
}

bool TransposedConvLayer::scheduleEmit(ScheduleRun& run, LayerScheduleState& state) const
{
    while (state.queued[0] > 0)
    {
        --state.queued[0];
        run.emitted(state);
        if (scheduleForward(run))
            return true;
    }
    return false;
}

void TransposedConvLayer::scheduleEmptyStep(ScheduleRun& run) const
{
    LayerScheduleState& state = run.stateOf(this);
    run.tookEmptyStep(state);
    scheduleEmit(run, state);
    schedulePassEmptyStep(run);
}

void TransposedConvLayer::describeSchedule(LayerScheduleState& state) const
{
    state.kind = LayerScheduleState::Kind::Upsampled;
    state.startOffset = startOffset;
    state.stride = strideTime;
    state.queued.assign(1, 0);
}

void TransposedConvLayer::reset()
{
    if (history.elementCount() > 0)
        history.zero();
    // Queued frames and their spare nodes go with their blocks: a reset after memory ran
    // out must free rather than keep.
    outputQueue.clear();
    spareOutputFrames.clear();
    frameCounter = 0;
}

int32_t TransposedConvLayer::latency(int32_t frameScale)
{
    const int32_t downstream = BaseLayer::latency(frameScale / strideTime);
    return checkedLatency("TransposedConvLayer", std::max(0, downstream) + static_cast<int64_t>(frameScale) * startOffset);
}

FrameShape TransposedConvLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    if (inputs.size() != 1)
        throw std::invalid_argument("TransposedConvLayer: expects one source");
    const FrameShape& in = inputs.front();
    if (in.channels != inputChannels)
        throw std::invalid_argument("TransposedConvLayer: input channels do not match the kernel");
    if (in.features < 1)
        throw std::invalid_argument("TransposedConvLayer: input without features");
    // The same limits that process applies to every frame and to the ring.
    checkedCount("TransposedConvLayer", in.features, strideFeature, outputChannels, "output frame");
    checkedCount("TransposedConvLayer", ringFrames(), static_cast<int64_t>(in.features) * strideFeature, outputChannels, "ring");

    FrameShape result;
    result.features = in.features * strideFeature;
    result.channels = outputChannels;
    setReducedRate(result, multiplyRate("TransposedConvLayer", in.rateNumerator, strideTime), in.rateDenominator);
    return result;
}

// The ring of max(kernelTime, strideTime) output frames and the working input and output
// frames (the queued frames are counted from the dry run's queue lengths); every input
// frame scatters kernelTime x kernelFeature x outputChannels dot products of inputChannels
// values per input feature, and every frame emitted is copied out of the ring.
LayerBudget TransposedConvLayer::budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const
{
    const double frames = (static_cast<double>(ringFrames()) + 1.0) * frameValues(emitted) + frameValues(inputs.front());
    const double perFrame = static_cast<double>(inputs.front().features) * kernelTime * kernelFeature
                            * (static_cast<double>(outputChannels) * inputChannels + layerCostWeights::kTapVisit);
    return {frames * sizeof(float), perFrame, frameValues(emitted) * layerCostWeights::kCopy};
}

} // namespace tovel

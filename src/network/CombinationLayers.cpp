#include "network/CombinationLayers.h"

#include "network/CheckedSizes.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tovel
{

namespace
{

// Frames pair by arrival count, so sources at different rates would pair frames of
// different times and the faster queue would grow without end.
void requireSameRate(const std::vector<FrameShape>& inputs, const char* layer)
{
    if (inputs.empty())
        throw std::invalid_argument(std::string(layer) + ": has no inputs");
    for (const FrameShape& shape : inputs)
        if (shape.rateNumerator != inputs[0].rateNumerator || shape.rateDenominator != inputs[0].rateDenominator)
            throw std::invalid_argument(std::string(layer) + ": inputs arrive at different frame rates");
}

} // namespace

// ---- ArithmeticLayer ------------------------------------------------------------------

ArithmeticLayer::ArithmeticLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseQueuedLayer(layers, stream)
{
    operation = stream->readValue<int8_t>();
}

bool ArithmeticLayer::readsFurtherInputs() const
{
    return operation >= static_cast<int32_t>(ArithmeticOperation::Multiply) &&
           operation <= static_cast<int32_t>(ArithmeticOperation::Subtract);
}

bool ArithmeticLayer::combine(std::vector<Tensor>& frames, std::vector<BaseLayer*>)
{
    if (frames.empty())
        throw std::invalid_argument("ArithmeticLayer: no input frames");
    const Tensor& first = frames[0];
    const int32_t n = first.elementCount();

    // Checked before anything is written, so a refused frame leaves `output` as it was.
    if (readsFurtherInputs() && n > 0)
        for (size_t k = 1; k < frames.size(); ++k)
            if (frames[k].elementCount() < n)
                throw std::invalid_argument("ArithmeticLayer: input " + std::to_string(k) + " holds fewer values than input 0");

    // The accumulator starts as a private copy of input 0; input 0 itself is never written.
    output.resize(first.getShape());
    output.makeUnique();
    float* acc = output.values();
    copySamples(first.values(), acc, n);

    for (size_t k = 1; k < frames.size(); ++k)
    {
        const float* x = frames[k].values();
        switch (static_cast<ArithmeticOperation>(operation))
        {
        case ArithmeticOperation::Multiply:
            guardedCall(n, [&] { return vectorMultiply(acc, x, acc, n); });
            break;
        case ArithmeticOperation::Divide:
            guardedCall(n, [&] { return vectorDivide(acc, x, acc, n); });
            break;
        case ArithmeticOperation::Add:
            guardedCall(n, [&] { return vectorAdd(acc, x, acc, n); });
            break;
        case ArithmeticOperation::Subtract:
            guardedCall(n, [&] { return vectorSubtract(acc, x, acc, n); });
            break;
        default:
            break;
        }
    }
    return forwardToConsumers(output);
}

FrameShape ArithmeticLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    requireSameRate(inputs, "ArithmeticLayer");
    const int64_t n = static_cast<int64_t>(inputs[0].features) * inputs[0].channels;
    if (readsFurtherInputs() && n > 0)
        for (size_t k = 1; k < inputs.size(); ++k)
            if (static_cast<int64_t>(inputs[k].features) * inputs[k].channels < n)
                throw std::invalid_argument("ArithmeticLayer: input " + std::to_string(k) + " holds fewer values than input 0");
    return inputs[0];
}

// ---- ConcatLayer ------------------------------------------------------------------------

namespace
{

// One feature row of a join, a few dozen floats. Blocks of a fixed size become a few
// vector moves in line; a loop of runtime length stays scalar at the library's
// optimisation level, and a library call per row would cost as much as the copy.
void copyRow(const float* src, float* dst, int32_t count)
{
    constexpr int32_t kBlock = 16;
    int32_t c = 0;
    for (; c + kBlock <= count; c += kBlock)
        std::memcpy(dst + c, src + c, kBlock * sizeof(float));
    for (; c + 4 <= count; c += 4)
        std::memcpy(dst + c, src + c, 4 * sizeof(float));
    for (; c < count; ++c)
        dst[c] = src[c];
}

// `features` rows of `channels` floats, from rows `fromStride` apart to rows `toStride`
// apart.
void copyRows(const float* from, int64_t fromStride, float* to, int64_t toStride, int32_t features, int32_t channels)
{
    for (int32_t f = 0; f < features; ++f)
        copyRow(from + f * fromStride, to + f * toStride, channels);
}

} // namespace

ConcatLayer::ConcatLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseQueuedLayer(layers, std::move(stream))
{
    placeChannels.assign(sources.size(), 0);
    placeOffsets.assign(sources.size(), 0);
    aheadPlaced.assign(sources.size(), 0);
    frameShapes.assign(sources.size(), kNoShape);
}

void ConcatLayer::admitFrames(const InputQueue& queue, int32_t frames, int32_t features, int32_t channels)
{
    // A tensor without frames has no shape to keep.
    if (frames == 0)
        return;
    std::pair<int32_t, int32_t>& first = frameShapes[queue.index];
    const std::pair<int32_t, int32_t> shape{features, channels};
    if (first == kNoShape)
        first = shape;
    else if (shape != first)
        throw std::invalid_argument("ConcatLayer: frame of another shape than its source's first");
}

namespace
{

// Output channel count of a concatenation, with the checks that keep every copy inside
// its input: rows >= F for every input that contributes channels, no negative sizes, and
// an output that fits int32.
int32_t concatChannels(int32_t features, const std::vector<std::pair<int32_t, int32_t>>& rowsAndChannels)
{
    if (features < 0)
        throw std::invalid_argument("ConcatLayer: negative feature count");
    int64_t total = 0;
    for (size_t k = 0; k < rowsAndChannels.size(); ++k)
    {
        const auto [rows, channels] = rowsAndChannels[k];
        if (channels < 0)
            throw std::invalid_argument("ConcatLayer: negative channel count");
        if (channels > 0 && rows < features)
            throw std::invalid_argument("ConcatLayer: input " + std::to_string(k) + " has fewer feature rows than input 0");
        total += channels;
    }
    if (total > kInt32Max || total * features > kInt32Max)
        throw std::invalid_argument("ConcatLayer: output too large");
    return static_cast<int32_t>(total);
}

} // namespace

bool ConcatLayer::combine(std::vector<Tensor>& frames, std::vector<BaseLayer*>)
{
    if (frames.empty())
        throw std::invalid_argument("ConcatLayer: no input frames");
    const int32_t features = frames[0].dim(1);

    inputSizes.clear();
    for (const Tensor& frame : frames)
    {
        // A frame whose dim 0 is 0 holds no rows at all, whatever dim 1 says.
        const int32_t rows = frame.dim(0) > 0 ? frame.dim(1) : 0;
        inputSizes.emplace_back(rows, frame.dim(2));
    }
    const int32_t total = concatChannels(features, inputSizes);

    output.resize({1, features, total});
    output.makeUnique();
    placeOpen = false;
    float* out = output.values();

    // The layout of frames in place, when every input is a single frame of F rows, one
    // per source.
    layoutKnown = frames.size() == placeChannels.size() && features > 0 && total > 0;
    int32_t offset = 0;
    for (size_t k = 0; k < frames.size(); ++k)
    {
        const Tensor& frame = frames[k];
        const int32_t channels = frame.dim(2);
        const float* in = frame.values();
        if (channels > 0)
            copyRows(in, channels, out + offset, total, features, channels);
        if (frame.dim(0) != 1 || frame.dim(1) != features)
            layoutKnown = false;
        if (layoutKnown)
        {
            placeChannels[k] = channels;
            placeOffsets[k] = offset;
        }
        offset += channels;
    }
    placeFeatures = features;
    placeTotal = total;
    return forwardToConsumers(output);
}

bool ConcatLayer::fitsPlace(size_t k, int32_t features, int32_t channels) const
{
    return layoutKnown && features == placeFeatures && channels == placeChannels[k];
}

float* ConcatLayer::openFrame(Tensor& frame, bool& open)
{
    if (!open)
    {
        // A consumer that kept the previous result keeps its values: makeUnique gives
        // this frame a block of its own first.
        frame.resize({1, placeFeatures, placeTotal});
        frame.makeUnique();
        open = true;
    }
    return frame.values();
}

void ConcatLayer::copyIntoPlace(size_t k, const float* frame, float* to)
{
    const int32_t channels = placeChannels[k];
    copyRows(frame, channels, to + placeOffsets[k], placeTotal, placeFeatures, channels);
}

bool ConcatLayer::takeInPlace(InputQueue& queue, const float* frame, int32_t features, int32_t channels)
{
    const size_t k = queue.index;
    if (!fitsPlace(k, features, channels))
        return false;
    if (!queue.placed)
    {
        if (channels > 0)
            copyIntoPlace(k, frame, openFrame(output, placeOpen));
        markPlaced(queue);
        return true;
    }
    // The source's oldest frame waits in `output`: this one is the next.
    if (aheadPlaced[k] != 0)
        return false;
    if (channels > 0)
        copyIntoPlace(k, frame, openFrame(ahead, aheadOpen));
    aheadPlaced[k] = 1;
    ++aheadCount;
    return true;
}

void ConcatLayer::advanceAhead()
{
    std::swap(output, ahead);
    placeOpen = aheadOpen;
    aheadOpen = false;
    for (InputQueue& q : queues)
        if (aheadPlaced[q.index] != 0)
        {
            aheadPlaced[q.index] = 0;
            markPlaced(q);
        }
    aheadCount = 0;
}

FramePlace ConcatLayer::offerPlace(const BaseLayer* source, int32_t features, int32_t channels)
{
    InputQueue& queue = queueOf(source);
    if (!nextIsOldest(queue) || !fitsPlace(queue.index, features, channels))
        return {};
    const bool wasOpen = placeOpen;
    float* frame = openFrame(output, placeOpen);
    offerOpenedOutput = !wasOpen;
    return {frame + placeOffsets[queue.index], placeTotal};
}

bool ConcatLayer::takePlacedFrame(const BaseLayer* source)
{
    markPlaced(queueOf(source));
    return runReadyFrames();
}

void ConcatLayer::abandonPlace(const BaseLayer*) noexcept
{
    if (offerOpenedOutput)
        placeOpen = false;
}

bool ConcatLayer::combineReady(std::vector<Tensor>& frames)
{
    bool anyPlaced = false;
    for (size_t k = 0; k < frames.size(); ++k)
        if (wasPlaced(k))
            anyPlaced = true;
    if (!anyPlaced)
        return combine(frames, {});
    // The frames in place are there already; the queued ones join them. They fit: frames
    // lie in place only once the layout is known, and it was taken from frames of the
    // shapes every frame of their source has.
    float* out = openFrame(output, placeOpen);
    for (size_t k = 0; k < frames.size(); ++k)
        if (!wasPlaced(k))
        {
            assert(frames[k].dim(0) == 1 && fitsPlace(k, frames[k].dim(1), frames[k].dim(2)));
            if (placeChannels[k] > 0)
                copyIntoPlace(k, frames[k].values(), out);
        }
    placeOpen = false;
    // The frames ahead become the next frames in place before this output goes out,
    // so that the queues are counted right whatever the consumers do.
    if (aheadCount == 0)
        return forwardToConsumers(output);
    advanceAhead();
    return forwardToConsumers(ahead);
}

void ConcatLayer::reset()
{
    BaseQueuedLayer::reset();
    placeOpen = false;
    aheadOpen = false;
    std::fill(aheadPlaced.begin(), aheadPlaced.end(), 0);
    aheadCount = 0;
    // The next frames may come in other shapes; they show the layout again.
    std::fill(frameShapes.begin(), frameShapes.end(), kNoShape);
    layoutKnown = false;
}

LayerBudget ConcatLayer::budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const
{
    LayerBudget cost = BaseQueuedLayer::budget(inputs, emitted);
    cost.stateBytes += frameValues(emitted) * sizeof(float);
    return cost;
}

FrameShape ConcatLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    requireSameRate(inputs, "ConcatLayer");
    std::vector<std::pair<int32_t, int32_t>> rowsAndChannels;
    for (const FrameShape& shape : inputs)
        rowsAndChannels.emplace_back(shape.features, shape.channels);
    FrameShape result = inputs[0];
    result.channels = concatChannels(inputs[0].features, rowsAndChannels);
    return result;
}

} // namespace tovel

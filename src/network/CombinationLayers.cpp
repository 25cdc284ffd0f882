#include "network/CombinationLayers.h"

#include "network/CheckedSizes.h"
#include "signal/VectorOps.h"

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

ConcatLayer::ConcatLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseQueuedLayer(layers, std::move(stream))
{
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
    float* out = output.values();

    int32_t offset = 0;
    for (const Tensor& frame : frames)
    {
        const int32_t channels = frame.dim(2);
        const float* in = frame.values();
        // Feature by feature, each a few dozen values: copied in place, because a library
        // call per feature would cost as much as the copy.
        if (channels > 0)
            for (int32_t f = 0; f < features; ++f)
            {
                const float* src = in + static_cast<int64_t>(f) * channels;
                float* dst = out + static_cast<int64_t>(f) * total + offset;
                for (int32_t c = 0; c < channels; ++c)
                    dst[c] = src[c];
            }
        offset += channels;
    }
    return forwardToConsumers(output);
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

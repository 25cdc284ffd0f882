/*
 * Mixes the feature axis of each frame with one square matrix per channel. The constructor checks
 * the weight and bias shapes and picks a kernel set once. process then takes one of two paths. A
 * single frame goes into a place its consumer offers and is delivered from there. Otherwise every
 * frame is written into the reused `output`, which is then forwarded. outputShape and budget let
 * the graph check shapes and cost without running a frame.
 */
#include "network/DenseLayer.h"

#include "signal/VectorOps.h"

#include <stdexcept>
#include <utility>

namespace tovel
{

DenseLayer::DenseLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream, InstructionSet set)
    : BaseLayer(layers, stream)
{
    weights = readTensor(stream);
    bias = readTensor(stream);

    // dim(0) must equal dim(1) so each per-channel matrix is square; dim 2 gives C.
    if (weights.rank() != 3 || weights.dim(0) != weights.dim(1))
        throw std::invalid_argument("DenseLayer: weights must be [F, F, C]");
    // A rank-0 record, or one with a zero dim, means "no bias".
    biasPresent = bias.rank() > 0 && bias.elementCount() != 0;
    if (biasPresent && (bias.rank() != 2 || bias.dim(0) != getFeatures() || bias.dim(1) != getChannels()))
        throw std::invalid_argument("DenseLayer: bias must be [F, C] for the weights' F and C");
    // Chosen after the checks, so the channel count comes from weights already known to be [F, F,
    // C].
    kernels = &channelKernels(set, getChannels());
}

bool DenseLayer::process(const Tensor& input, BaseLayer*)
{
    const int32_t features = getFeatures();
    const int32_t channels = getChannels();
    // The rank test runs first, so dim(1) and dim(2) are read only on a rank-3 input; nothing is
    // written before a refusal.
    if (input.rank() != 3 || input.dim(1) != features || input.dim(2) != channels)
        throw std::invalid_argument("DenseLayer: input frames must be [n, F, C] for the weights' F and C");
    const int32_t frames = input.dim(0);
    const int32_t frameSize = features * channels;
    const float* w = weights.values();

    // A single frame goes straight into its consumer's buffer where it offers a place.
    if (frames == 1 && frameSize > 0)
    {
        OpenPlace place = openPlace(features, channels);
        if (place)
        {
            // The place's row stride can be wider than C, for example 10 when two sources of 4 and
            // 6 channels share a row, so the kernel writes row f at f times rowStride.
            kernels->denseFrame(input.values(), w, features, channels, place.rowStride(), place.values());
            if (biasPresent)
                for (int32_t f = 0; f < features; ++f)
                {
                    float* row = place.values() + static_cast<int64_t>(f) * place.rowStride();
                    // The rows of a place need not be contiguous, so the bias is added row by row
                    // here instead of over the whole frame at once.
                    checkedVectorAdd(bias.values() + static_cast<int64_t>(f) * channels, row, row, channels);
                }
            // Moving the place hands it over; what deliver returns is what this call reports.
            return std::move(place).deliver();
        }
    }

    // The output keeps the input's shape [n, F, C]; resize reuses the block when it is large
    // enough.
    output.resize(input.getShape());
    // The kernel writes every element, so detaching is all the reuse needs.
    output.makeUnique();

    for (int32_t t = 0; t < frames; ++t)
    {
        const float* in = input.values() + static_cast<int64_t>(t) * frameSize;
        float* out = output.values() + static_cast<int64_t>(t) * frameSize;
        if (frameSize > 0)
            kernels->denseFrame(in, w, features, channels, channels, out);
        // The bias comes after all products, once per frame.
        if (biasPresent)
            checkedVectorAdd(bias.values(), out, out, frameSize);
    }
    // All n frames go downstream together as one tensor.
    return forwardToConsumers(output);
}

FrameShape DenseLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    if (inputs.size() != 1)
        throw std::invalid_argument("DenseLayer: expects exactly one input");
    if (inputs[0].features != getFeatures() || inputs[0].channels != getChannels())
        throw std::invalid_argument("DenseLayer: input frames must be [n, F, C] for the weights' F and C");
    return inputs[0];
}

// The output frame; F products per output value.
LayerBudget DenseLayer::budget(const std::vector<FrameShape>&, const FrameShape& emitted) const
{
    // Example: F 16 and C 2 give 32 values, 128 bytes of state and 512 products per frame.
    return {frameValues(emitted) * sizeof(float), frameValues(emitted) * emitted.features};
}

} // namespace tovel

/*
 * Runs a fixed channel-mixing step on frames of shape [n, F, C]. The constructor reads the matrix
 * and then the bias, and checks them against each other. process treats each (frame, feature) row
 * as a vector: it starts from zero, adds one scaled matrix row per input channel, then adds the
 * bias row for that feature. outputShape makes the same shape checks before any frame arrives.
 */
#include "network/SelfAttentionLayer.h"

#include "signal/VectorOps.h"

#include <stdexcept>

namespace tovel
{

SelfAttentionLayer::SelfAttentionLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, stream)
{
    weights = readTensor(stream);
    bias = readTensor(stream);

    // Checked before the bias, because getChannels reads the matrix's dim 0, and the bias check
    // below relies on the matrix being square.
    if (weights.rank() != 2 || weights.dim(0) != weights.dim(1))
        throw std::invalid_argument("SelfAttentionLayer: matrix must be [C, C]");
    if (bias.rank() != 2 || bias.dim(1) != getChannels())
        throw std::invalid_argument("SelfAttentionLayer: bias must be [F, C] for the matrix's C");
}

bool SelfAttentionLayer::process(const Tensor& input, BaseLayer*)
{
    const int32_t features = getFeatures();
    const int32_t channels = getChannels();
    if (input.rank() != 3 || input.dim(1) != features || input.dim(2) != channels)
        throw std::invalid_argument("SelfAttentionLayer: input frames must be [n, F, C] for the bias's F and the matrix's C");
    const int32_t frames = input.dim(0);

    output.resize(input.getShape());
    // The output must start at zero because the loop below only adds into it.
    output.zero();
    output.makeUnique();

    const float* w = weights.values();
    const int64_t rows = static_cast<int64_t>(frames) * features;
    for (int64_t row = 0; row < rows; ++row)
    {
        const float* in = input.values() + row * channels;
        float* out = output.values() + row * channels;
        // Rows run frame by frame and feature by feature (row = t x F + f), so row mod F is the
        // feature. For example, with F = 3, row 7 is frame 2, feature 1.
        const float* biasRow = bias.values() + (row % features) * channels;
        for (int32_t ci = 0; ci < channels; ++ci)
        {
            const float* wRow = w + static_cast<int64_t>(ci) * channels;
            // Adds in[ci] x W[ci][0 .. C) to the output row. Over ci in ascending order this
            // builds out[co] = sum of in[ci] x W[ci][co].
            guardedCall(channels, [&] { return vectorAddProductConst(wRow, in[ci], out, channels); });
        }
        checkedVectorAdd(biasRow, out, out, channels);
    }
    return forwardToConsumers(output);
}

FrameShape SelfAttentionLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    if (inputs.size() != 1)
        throw std::invalid_argument("SelfAttentionLayer: expects exactly one input");
    if (inputs[0].features != getFeatures() || inputs[0].channels != getChannels())
        throw std::invalid_argument("SelfAttentionLayer: input frames must be [n, F, C] for the bias's F and the matrix's C");
    return inputs[0];
}

// The output frame; C products per output value.
LayerBudget SelfAttentionLayer::budget(const std::vector<FrameShape>&, const FrameShape& emitted) const
{
    // Memory is one output frame in bytes; work is C products for each output value.
    return {frameValues(emitted) * sizeof(float), frameValues(emitted) * emitted.channels};
}

} // namespace tovel

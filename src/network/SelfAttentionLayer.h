#pragma once

// Mixes the channel axis with a fixed matrix from the model file (it computes no weights
// from its input): the C channel values of every (frame, feature) position are a row
// vector multiplied by W [C, C] (dim 0 the input channel), plus a bias per feature and
// channel.
//
//   out[t][f][co] = (sum over ci ascending of in[t][f][ci] * W[ci][co]) + bias[f][co]
//
// The constructor refuses a matrix that is not [C, C] and a bias that is not [F, C];
// process refuses frames that are not [n, F, C] for those F and C. Owned by the model's
// LayerMap. Cost: C + 1 vector calls of length C per feature row; `output` is reused and
// gets a new block only when it grows or a consumer still holds the previous result.

#include "network/BaseLayer.h"

#include <memory>
#include <vector>

namespace tovel
{

class SelfAttentionLayer : public BaseLayer
{
public:
    SelfAttentionLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;

    int32_t getFeatures() const { return bias.dim(0); }
    int32_t getChannels() const { return weights.dim(0); }

private:
    Tensor weights; // [C, C]
    Tensor bias;    // [F, C]
    Tensor output;
};

} // namespace tovel

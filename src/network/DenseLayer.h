#pragma once

// Mixes the feature axis: every channel c has its own F x F matrix, applied to the
// channel's column of F feature values, plus an optional bias.
//
//   out[t][fo][c] = (sum over fi ascending of in[t][fi][c] * W[fo][fi][c]) + bias[fo][c]
//
// The record holds the weights [F, F, C] (dim 0 the output feature) and a bias [F, C]; a
// bias record of rank 0 or with a zero dim means no bias. The constructor refuses weights
// that are not [F, F, C] and a present bias that is not [F, C]; process refuses frames
// that are not [n, F, C] for the weights' F and C. Owned by the model's LayerMap. Cost:
// F * F * C multiply-adds per frame; `output` is reused and gets a new block only
// when it grows or a consumer still holds the previous result. A single frame goes
// straight into the consumer's buffer when the layer's only consumer offers a place
// (BaseLayer::openPlace), and `output` is then not written.

#include "network/BaseLayer.h"
#include "network/NetworkKernels.h"
#include "signal/CpuFeatures.h"

#include <memory>
#include <vector>

namespace tovel
{

class DenseLayer : public BaseLayer
{
public:
    // `set` caps the instruction set of the arithmetic, chosen once: the fastest set up to
    // the cap for this layer's channel count (channelKernels).
    DenseLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
               InstructionSet set = widestInstructionSet());

    bool process(const Tensor& input, BaseLayer* source) override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;

    int32_t getFeatures() const { return weights.dim(0); }
    int32_t getChannels() const { return weights.dim(2); }
    bool hasBias() const { return biasPresent; }

private:
    const NetworkKernels* kernels = nullptr;
    Tensor weights; // [F, F, C]
    Tensor bias;    // [F, C], or without values
    Tensor output;
    bool biasPresent = false;
};

} // namespace tovel

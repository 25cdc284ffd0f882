#pragma once

// Layers that rescale the values flowing through the graph.
//
// NormLayer and FixationLayer are affine maps with fixed tensors from the model file
// (per channel, and per feature and channel); PreNormLayer is a streaming level
// normalisation with a ring of past frame levels. Owned by the model's LayerMap. The
// affine layers cost two vector calls per row of C values; PreNormLayer one norm, one or
// two dot products over N ring values and one scaling pass per frame, whatever N is.
// `output` is reused and gets a new block only when it grows or a consumer still holds
// the previous result.

#include "network/BaseLayer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tovel
{

// out[t][f][c] = in[t][f][c] * scale[c] + shift[c], the product rounded before the sum.
// The record stores shift FIRST, then scale. Both must hold values; a frame whose C
// exceeds either length is refused.
class NormLayer : public BaseLayer
{
public:
    NormLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    double operationsPerValue() const override { return layerCostWeights::kNormalise; }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

private:
    // The largest C both tensors can serve.
    int32_t maxChannels() const;

    Tensor shift; // [C], added
    Tensor scale; // [C], multiplied
    Tensor output;
};

// out[t][f][c] = in[t][f][c] * scale[f][c] + shift[f][c], the product rounded before the
// sum. The record stores scale FIRST, then shift; both must hold the same, non-zero
// number of values. A frame is accepted when F x C equals that number and, for a rank-2
// scale, F and C are its dims.
class FixationLayer : public BaseLayer
{
public:
    FixationLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    double operationsPerValue() const override { return layerCostWeights::kNormalise; }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

private:
    bool fits(int32_t features, int32_t channels) const;

    Tensor scale; // [F, C], multiplied
    Tensor shift; // [F, C], added
    Tensor output;
};

// Divides every frame by a weighted sum of the RMS levels of that frame and the N - 1
// frames before it:
//
//   gain = 1 / ((s2 + s1) + kGainEpsilon),   out = in * gain
//
// The ring holds the RMS of frame k in slot k mod N. For the current slot d, s1 =
// weights[0 .. N-d) . ring[d .. N) and s2 = weights[N-d .. N) . ring[0 .. d): weights[0]
// weights the current frame and weights[N-k] the frame k back. The first frame after
// construction or reset fills the whole ring, so earlier frames count with its level.
// The record holds the weights; N = dim 0, which must be at least 1.
class PreNormLayer : public BaseLayer
{
public:
    // The float nearest 1e-12; added to the weighted sum, no floor, no clamp.
    static constexpr float kGainEpsilon = 1e-12f;

    PreNormLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    void reset() override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;

    int32_t getHistoryLength() const { return historyLength; }
    int32_t getFrameCounter() const { return frameCounter; }

private:
    Tensor weights;    // [N, ...]: only the first N values are used
    Tensor rmsHistory; // [N] ring
    Tensor output;
    int32_t frameCounter = 0;
    int32_t historyLength = 0;
};

} // namespace tovel

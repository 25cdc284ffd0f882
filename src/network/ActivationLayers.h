#pragma once

// Element-wise activation layers.
//
// Each takes the frames of one source, applies a fixed function to every element of the
// whole tensor (all frames at once, any shape) and forwards the result. None keeps time
// state, so reset, latency and emptyStep are BaseLayer's. The step sequences below are
// fixed: the order of the vector operations fixes the float result bit for bit.
//
// Owned by the model's LayerMap. Cost: a few vector passes over the input. The member
// tensors are reused; they get a new block only when the input grows past their capacity
// or a consumer still holds the previous result.

#include "network/BaseLayer.h"
#include "network/NetworkKernels.h"
#include "signal/CpuFeatures.h"

#include <memory>
#include <vector>

namespace tovel
{

// max(x, 0).
class ReLULayer : public BaseLayer
{
public:
    ReLULayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

private:
    Tensor output;
};

// max(x, 0) + alpha * min(x, 0); alpha is a float32 after the source name.
class LeakyReLULayer : public BaseLayer
{
public:
    LeakyReLULayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

    float getAlpha() const { return alpha; }

private:
    float alpha = 0.0f;
    Tensor positive; // emitted
    Tensor negative;
};

// An activation that is one element-wise kernel of the network's table, chosen once.
class ElementwiseKernelLayer : public BaseLayer
{
public:
    bool process(const Tensor& input, BaseLayer* source) override;
    double operationsPerValue() const override { return layerCostWeights::kExponential; }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

protected:
    // `set` picks the instruction set of the arithmetic, once: the widest this processor
    // runs unless a caller (a test, a benchmark, the model's cap) names a supported one.
    ElementwiseKernelLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream, InstructionSet set,
                           ElementwiseFn NetworkKernels::*kernel);

private:
    ElementwiseFn function = nullptr;
    Tensor output; // emitted
};

// max(x, 0) + (exp(min(x, 0)) - 1), alpha 1.
class ELULayer : public ElementwiseKernelLayer
{
public:
    ELULayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
             InstructionSet set = widestInstructionSet());
};

// e / (e + 1) with e = exp(x clamped to [-10, 10]): never exactly 0 or 1.
class SigmoidLayer : public ElementwiseKernelLayer
{
public:
    SigmoidLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
                 InstructionSet set = widestInstructionSet());
};

// ln(max(x, kLogFloor)): the floor keeps ln away from 0 and negative arguments.
class LogLayer : public BaseLayer
{
public:
    static constexpr float kLogFloor = 0.001f;

    LogLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    double operationsPerValue() const override { return layerCostWeights::kExponential; }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

private:
    Tensor output;
};

// ln(exp(x) + 1), unclamped: exp overflows above about 88.72 and the kit's overflow value
// passes through.
class SoftplusLayer : public BaseLayer
{
public:
    SoftplusLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool process(const Tensor& input, BaseLayer* source) override;
    double operationsPerValue() const override { return layerCostWeights::kSoftplus; }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

private:
    Tensor output;
};

} // namespace tovel

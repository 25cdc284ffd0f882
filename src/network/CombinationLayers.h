#pragma once

// The multi-input layers: element-wise arithmetic over several sources, and joining
// sources side by side along the channel axis.
//
// Both pair the k-th frame of every source (BaseQueuedLayer) and do their work in
// combine, one frame [1, F, C] per source. Every source must deliver frames at the same
// rate; outputShape refuses a graph where they do not. Owned by the model's LayerMap.
// Cost: one vector call per further input (arithmetic) or per input and feature row
// (concatenation); `output` is reused and gets a new block only when it grows or a
// consumer still holds the previous result.

#include "network/BaseLayer.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tovel
{

// Operation codes of an ArithmeticLayer record. Any other code passes input 0 through.
enum class ArithmeticOperation : int32_t
{
    Multiply = 0, // acc = acc * x
    Divide = 1,   // acc = x / acc: the accumulator is the divisor
    Add = 2,      // acc = acc + x
    Subtract = 3  // acc = x - acc: the accumulator is subtracted
};

// Folds the sources from input 0 onwards: acc = input 0, then one step per further
// input. With inputs a, b, c: Divide gives c / (b / a), Subtract gives c - (b - a).
// Under codes 0..3 each further input must hold at least F x C values (F, C of input 0);
// only its first F x C values, in storage order, take part. Under any other code the
// further inputs are not read, so their sizes do not matter.
class ArithmeticLayer : public BaseQueuedLayer
{
public:
    ArithmeticLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool combine(std::vector<Tensor>& frames, std::vector<BaseLayer*> sources) override;
    bool combineReady(std::vector<Tensor>& frames) override { return combine(frames, {}); }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

    int32_t getOperation() const { return operation; }

private:
    // True when the operation reads the further inputs (codes 0..3).
    bool readsFurtherInputs() const;

    int32_t operation = 0; // sign-extended from the record's int8
    Tensor output;
};

// Row f of the output is input 0's row f, then input 1's row f, and so on: [1, F, sum Ck]
// with F taken from input 0. An input with more rows than F has its extra rows ignored;
// an input with 0 channels contributes nothing.
class ConcatLayer : public BaseQueuedLayer
{
public:
    ConcatLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool combine(std::vector<Tensor>& frames, std::vector<BaseLayer*> sources) override;
    bool combineReady(std::vector<Tensor>& frames) override { return combine(frames, {}); }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;

private:
    Tensor output;
    // (feature rows, channels) of every input of the current combine; a member so that a
    // steady stream reuses its storage.
    std::vector<std::pair<int32_t, int32_t>> inputSizes;
};

} // namespace tovel

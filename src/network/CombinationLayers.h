#pragma once

// The multi-input layers: element-wise arithmetic over several sources, and joining
// sources side by side along the channel axis.
//
// Both pair the k-th frame of every source (BaseQueuedLayer) and do their work in
// combine, one frame [1, F, C] per source. Every source must deliver frames at the same
// rate; outputShape refuses a graph where they do not. Owned by the model's LayerMap.
// Cost: one vector call per further input (arithmetic), or a copy of every input's
// feature rows (concatenation; none for a frame its source writes in place, see
// ConcatLayer); `output` is reused and gets a new block only when it grows or a consumer
// still holds the previous result.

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
//
// Frames in place: once a combine has shown the layout (every input [1, F, Ck]), each
// source's next frame of that shape goes straight into its columns of the next output
// instead of through a queue:
//
//   output row f:  | input 0's Ck values | input 1's | ... |   rowStride = sum Ck
//                    ^ offset 0            ^ offset C0
//
// A source whose only consumer is this layer writes its frame there itself (offerPlace);
// a frame that arrives whole is copied there on arrival. Either way it takes the copy
// into its queue out of the path. A source's oldest frame not yet combined goes into
// `output`; a source that runs one frame ahead of the others (a skip past a layer that
// warms up) puts its next frame into the same columns of `ahead`, the output after this
// one, and the two swap once `output` has gone out. Frames further ahead queue as before
// and are copied in when their turn comes.
//
// Every frame of a source has the shape of its first since construction or reset: a
// loaded graph fixes the shape of every edge, and process refuses a frame of another
// shape. So the frames queued before the layout was shown fit it as well, and a frame in
// place never meets one that does not.
class ConcatLayer : public BaseQueuedLayer
{
public:
    ConcatLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream);

    bool combine(std::vector<Tensor>& frames, std::vector<BaseLayer*> sources) override;
    bool combineReady(std::vector<Tensor>& frames) override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    // BaseQueuedLayer's count and the output after this one (`ahead`).
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;
    void reset() override;

protected:
    // Raises std::invalid_argument, before anything changes, for frames whose features or
    // channels differ from those of the source's first frame.
    void admitFrames(const InputQueue& queue, int32_t frames, int32_t features, int32_t channels) override;
    bool takeInPlace(InputQueue& queue, const float* frame, int32_t features, int32_t channels) override;

private:
    // A place in `output`, for the oldest frame of a source that has none waiting.
    FramePlace offerPlace(const BaseLayer* source, int32_t features, int32_t channels) override;
    bool takePlacedFrame(const BaseLayer* source) override;
    // The source's columns may hold part of a frame; they are written again before they
    // are read, since nothing counts them as placed. An `output` opened for this place
    // alone is closed again.
    void abandonPlace(const BaseLayer* source) noexcept override;

    // Whether a frame [1, features, channels] of source k fits its columns of the layout.
    bool fitsPlace(size_t k, int32_t features, int32_t channels) const;
    // `output` or `ahead`, with its flag `open`, ready to take frames in place: shaped by
    // the layout and not shared with a consumer that kept an earlier result.
    float* openFrame(Tensor& frame, bool& open);
    // Copies a frame [1, placeFeatures, channels of source k] into its columns of `to`.
    void copyIntoPlace(size_t k, const float* frame, float* to);
    // Once the frames in `output` are joined: `ahead` becomes `output`, its frames the
    // frames in place of the next combine (and `output` the next `ahead`).
    void advanceAhead();

    Tensor output;
    // (features, channels) of each source's first frame, kNoShape until it arrives; sized
    // with the source list.
    static constexpr std::pair<int32_t, int32_t> kNoShape{-1, -1};
    std::vector<std::pair<int32_t, int32_t>> frameShapes;
    // (feature rows, channels) of every input of the current combine; a member so that a
    // steady stream reuses its storage.
    std::vector<std::pair<int32_t, int32_t>> inputSizes;

    // The layout of the last combine, in which frames go in place: the features, each
    // source's channels and column offset (sized with the source list) and the row stride.
    bool layoutKnown = false;
    int32_t placeFeatures = 0;
    int32_t placeTotal = 0;
    std::vector<int32_t> placeChannels;
    std::vector<int32_t> placeOffsets;
    // `output` has been opened for the frames in place of the next combine.
    bool placeOpen = false;
    // The place open now opened `output` (placeOpen was false before the offer).
    bool offerOpenedOutput = false;
    // The output after `output`, holding the frames that sources one frame ahead have
    // delivered (aheadPlaced, per source; sized with the source list).
    Tensor ahead;
    bool aheadOpen = false;
    std::vector<char> aheadPlaced;
    size_t aheadCount = 0;
};

} // namespace tovel

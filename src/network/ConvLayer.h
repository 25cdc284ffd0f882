#pragma once

// Streaming 2-D convolution over time and features, mixing all channels.
//
// Consumes frames [n, F, inputChannels] one at a time into a ring of the last
// (kernelTime - 1) * dilationTime + 1 frames. On every strideTime-th frame counted from startOffset it computes
// one frame [1, F / strideFeature, outputChannels] and forwards it; on every other frame
// it sends an empty step downstream instead. Causal in time (frames before the first one
// after construction or reset count as zeros); along the features the kernel of output
// feature j starts at j * strideFeature plus a fixed offset.
//
// Owned by the model's LayerMap. Cost per due frame: one multiply-add per (output
// feature, output channel, time tap, feature tap, input channel), run in blocks of
// output channels. Allocates only when the ring or the output frame first get their
// shape, and when a consumer still holds a copy of the previous output frame.

#include "network/BaseLayer.h"
#include "network/NetworkKernels.h"
#include "signal/CpuFeatures.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tovel
{

class ConvLayer : public BaseLayer
{
public:
    // Reads weights, bias, strides, dilations and the start offset after the source
    // name. Raises std::invalid_argument for a record outside the layer's limits (see
    // ConvRecord.h and the .cpp) and std::runtime_error for a record cut short.
    // `set` caps the instruction set of the arithmetic, chosen once: the fastest set up to
    // the cap for this layer's channel count (channelKernels).
    ConvLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
              InstructionSet set = widestInstructionSet());

    // Raises std::invalid_argument for an input that is not rank 3, whose channel
    // dimension is not inputChannels, or whose feature count differs from the ring's.
    bool process(const Tensor& input, BaseLayer* source) override;
    void reset() override;
    // Raises std::invalid_argument when the scale passed on or the result leaves int32.
    int32_t latency(int32_t frameScale) override;
    // One frame in strideTime from startOffset (isStrideDue), an empty step on the others.
    bool scheduleFrame(ScheduleRun& run, const BaseLayer* source) const override;
    void describeSchedule(LayerScheduleState& state) const override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;

    // Called once per consumed frame, after the frame is in the ring: forwards one
    // output frame when one is due, else sends an empty step.
    bool computeOutputFrame();

private:
    void checkInput(const Tensor& input) const;

    int32_t strideTime = 1;
    int32_t strideFeature = 1;
    int32_t dilationTime = 1;
    int32_t dilationFeature = 1;
    // 64-bit so that a long stream never wraps the due test.
    int64_t frameCounter = 0;
    int32_t startOffset = 0;
    Tensor weights; // [kernelTime, kernelFeature, inputChannels, outputChannels], as read
    Tensor bias;    // [outputChannels], or no elements
    Tensor history; // ring [spanTime, F, inputChannels], position = frame mod spanTime
    Tensor output;  // [1, F / strideFeature, outputChannels]
    // Ring frame met by each time tap of the frame being computed; sized once.
    std::vector<const float*> tapFrames;
    const NetworkKernels* kernels = nullptr;
    int32_t kernelTime = 0;    // taps, as read
    int32_t kernelFeature = 0;
    int32_t spanTime = 0;      // frames and features the dilated taps reach
    int32_t spanFeature = 0;
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
};

} // namespace tovel

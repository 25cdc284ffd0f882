#pragma once

// Streaming transposed convolution: upsamples by strideTime in time and by strideFeature
// along the features, mixing all channels.
//
// Each input frame [1, F, inputChannels] is scattered through the kernel into a ring of
// R = max(kernelTime, strideTime) output frames of Fo = F * strideFeature features;
// output time u lives in ring frame u mod R. Input frame q starts at output time
// T = q * strideTime (frameCounter), s = strideTime, and runs four steps:
//
//   output time   T  ..  T+s-1       | T+s  ..  T+R-1
//                 final after q      | still accumulating
//
//   1. scatter    every time tap t adds to output time T+t (t < kernelTime)
//   2. queue      T .. T+s-1, those at startOffset or later, are copied out with the bias
//   3. clear      T .. T+s-1 are zeroed: they come back as T+R .. T+R+s-1
//   4. forward    queued frames go out, oldest first, until a consumer accepts one
//
// When kernelTime <= strideTime no time tap reaches past T+s-1: nothing stays in the ring
// from one input frame to the next, so steps 1 to 3 run on the queued frames themselves,
// each cleared, scattered into and given the bias where it lies, and no frame is copied.
//
// Queued frames are also forwarded on every empty step received. The first startOffset
// output frames after construction or reset are computed and dropped. When an input frame
// makes a single final frame and nothing waits in the queue, step 2 (or steps 1 to 3)
// writes it straight into the buffer of the layer's only consumer where that consumer
// offers a place (BaseLayer::openPlace), and it goes out from there.
//
// Owned by the model's LayerMap. Cost per input frame: one dot product over the input
// channels per (time tap, input feature, feature tap, output channel), run for blocks
// of output channels (and, on the wide paths, of neighbouring input features) at once.
// The queued copies are the only per-frame storage; the ring and the working frames are
// reused.

#include "network/BaseLayer.h"
#include "network/NetworkKernels.h"
#include "signal/ChargedAllocator.h"
#include "signal/CpuFeatures.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace tovel
{

class TransposedConvLayer : public BaseLayer
{
public:
    // Reads weights, bias, strides, the two (unused) dilations and the start offset
    // after the source name. Raises std::invalid_argument for a record outside the
    // layer's limits and std::runtime_error for a record cut short.
    // `set` caps the instruction set of the arithmetic, chosen once: the fastest set up to
    // the cap for this layer's channel count (channelKernels).
    TransposedConvLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
                        InstructionSet set = widestInstructionSet());

    // Raises std::invalid_argument for an input that is not rank 3, whose channel
    // dimension is not inputChannels, or whose feature count differs from the ring's.
    bool process(const Tensor& input, BaseLayer* source) override;
    void reset() override;
    // Raises std::invalid_argument when the scale passed on or the result leaves int32.
    int32_t latency(int32_t frameScale) override;
    void emptyStep() override;
    // Each input frame queues its final frames (finalFramesAt); queued frames go out until
    // one reaches the output, on every frame and every empty step.
    bool scheduleFrame(ScheduleRun& run, const BaseLayer* source) const override;
    void scheduleEmptyStep(ScheduleRun& run) const override;
    void describeSchedule(LayerScheduleState& state) const override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;

    // Scatters one frame [1, F, inputChannels], queues the frames it makes final and
    // forwards queued frames. Same refusals as process.
    bool processFrame(const Tensor& frame);
    // Forwards queued frames, oldest first, until one made a consumer return true.
    bool emitQueuedFrame();
    // emitQueuedFrame in a dry run.
    bool scheduleEmit(ScheduleRun& run, LayerScheduleState& state) const;

private:
    void checkInput(const Tensor& input) const;
    // The steps of processFrame, numbered as in the diagram above; the ring is sized
    // for Fo output features on the first frame.
    void sizeRing(int32_t outFeatures);
    // 2 and "1 to 3" return the place they wrote the final frame into (and queued
    // nothing), or no place.
    void scatterFrame(const Tensor& frame);    // 1
    OpenPlace queueFinalFrames();              // 2
    void clearFinalFrames();                   // 3
    OpenPlace scatterFinalFrames(const Tensor& frame); // 1 to 3 when kernelTime <= strideTime
    // Time tap t of the frame, added to the output frame at `target`, whose output
    // features lie rowStride floats apart.
    void scatterTap(const Tensor& frame, int32_t t, float* target, int32_t rowStride);
    // The consumer's place for the final frames of this input frame: only when there is
    // one of them and the queue is empty.
    OpenPlace placeForFinalFrame(int64_t count);
    // Of the final output times T .. T+s-1, how many (the last ones) are queued.
    int64_t finalFrameCount() const;
    // A queued frame of Fo output features, detached from any consumer that kept it.
    float* newQueuedFrame();
    void addBias(float* frame, int32_t rowStride);
    int32_t ringFrames() const;                // R
    float* ringFrame(int64_t outputTime);      // the frame holding that output time

    int32_t strideTime = 1;
    int32_t strideFeature = 1;
    // Output time of the first frame that the next input frame completes.
    int64_t frameCounter = 0;
    int32_t startOffset = 0;
    // The record's [kernelTime, kernelFeature, outputChannels, inputChannels] with the
    // last two axes swapped: [kernelTime, kernelFeature, inputChannels, outputChannels].
    const NetworkKernels* kernels = nullptr;
    Tensor weights;
    Tensor bias;    // [outputChannels], or no elements
    Tensor history; // ring [R, Fo, outputChannels], position = output time mod R
    Tensor inputFrame;
    // Final frames waiting to be forwarded, oldest first, each with a block of its own;
    // forwarded nodes wait in the spare list with their blocks for the next frames.
    ChargedList<Tensor> outputQueue;
    ChargedList<Tensor> spareOutputFrames;
    int32_t kernelTime = 0;
    int32_t kernelFeature = 0;
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
};

} // namespace tovel

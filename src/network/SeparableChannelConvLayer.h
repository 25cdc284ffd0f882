#pragma once

// Filters every channel of every feature with one short kernel along time and then with
// one short kernel along the features; channels are never mixed.
//
// The time filter runs over a ring of the last c input frames (c = time taps); the
// feature filter (d taps, centre h = (d - 1) / 2) is centred on each feature and leaves
// out terms outside the frame. Output frames have the input's shape [1, F, C]. The first
// (c + 1) / 2 - 1 frames after construction or reset yield neither a frame nor an empty
// step. Input frame N (N = frameCounter, X_N its values) runs four steps:
//
//   ring frame   N mod c | (N-1) mod c | ... | (N-c+1) mod c
//   holds        X_N     | X_(N-1)     | ... | X_(N-c+1)       (X_m = 0 for m < 0)
//
//   1. store           X_N replaces X_(N-c) in ring frame N mod c
//   2. time filter     time tap t < c-1 meets X_(N-1-t); the last tap meets ring frame
//                      (N - c) mod c, which now holds X_N:
//                      timeFiltered = timeKernel[c-1] X_N + sum over t < c-1 of timeKernel[t] X_(N-1-t)
//   3. feature filter  output[f] = sum over j of featureKernel[j] timeFiltered[f + h - j],
//                      centre tap first, then the others in ascending order
//   4. forward         output goes to every consumer once N >= (c + 1) / 2 - 1
//
// Owned by the model's LayerMap. Cost per frame: c + d vector operations over F * C
// values. On a wide instruction set steps 2 and 3 run as one kernel that keeps each sum
// in registers across the taps and fuses its multiplies and adds; the portable path keeps
// the order above, bit for bit. Allocates only when the ring and the working frames first
// get their shape, and when a consumer still holds a copy of the previous output frame.

#include "network/BaseLayer.h"
#include "network/NetworkKernels.h"
#include "signal/CpuFeatures.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tovel
{

class SeparableChannelConvLayer : public BaseLayer
{
public:
    // Reads the time kernel and the feature kernel after the source name. Raises
    // std::invalid_argument for a kernel without values and std::runtime_error for a
    // record cut short.
    // `set` picks the instruction set of the arithmetic, once: the widest this processor
    // runs unless a caller (a test, a benchmark, the model's cap) names a supported one.
    SeparableChannelConvLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
                              InstructionSet set = widestInstructionSet());

    // Raises std::invalid_argument for an input that is not rank 3 or whose features
    // or channels differ from the ring's.
    bool process(const Tensor& input, BaseLayer* source) override;
    void reset() override;
    // (c + 1) / 2 - 1 frames yield nothing (isPastWarmUp); the stated latency leaves them out.
    bool scheduleFrame(ScheduleRun& run, const BaseLayer* source) const override;
    void describeSchedule(LayerScheduleState& state) const override;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override;
    LayerBudget budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const override;

private:
    void checkInput(const Tensor& input) const;
    // Sizes the ring on the first frame with values and the working frames on every call.
    void sizeFrames(int32_t features, int32_t channels);
    // The steps of process, numbered as in the diagram above.
    int32_t warmUpFrames() const { return (timeKernel.dim(0) + 1) / 2 - 1; }
    void storeFrame(const float* frame); // 1
    void filter();                       // 2 and 3
    float* ringFrame(int64_t frame);     // the ring frame of that counter value

    const NetworkKernels* kernels = nullptr;
    Tensor timeKernel;    // [c], tap 0 first
    Tensor featureKernel; // [d], centre tap (d - 1) / 2
    Tensor output;        // [1, F, C]
    Tensor history;       // ring [c, F, C], position = frame mod c
    Tensor timeFiltered;  // [1, F, C]
    // The ring frame each time tap meets in step 2, for the wide kernel; sized with the
    // kernel so that no frame allocates.
    std::vector<const float*> tapFrames;
    // 64-bit so that a long stream never wraps the ring position or the warm-up test.
    int64_t frameCounter = 0;
};

} // namespace tovel

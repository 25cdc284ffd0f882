/*
 * Runs a separable time-then-feature filter over a stream of frames. process checks each input,
 * sizes the ring and working frames, and then for each frame stores it in the ring, filters it,
 * and forwards the result once warm-up has passed. frameCounter links these steps: it picks the
 * ring slot and decides warm-up. scheduleFrame and describeSchedule repeat the same warm-up count
 * on a schedule state without touching any values. reset clears the ring but keeps its shape.
 */
#include "network/SeparableChannelConvLayer.h"

#include "network/CheckedSizes.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace tovel
{

namespace
{

// Every dim at least 1, so that dim 0 (the tap count) never exceeds the values read.
bool hasTaps(const Tensor& kernel)
{
    // A rank-0 tensor has no dim 0 to use as a tap count, so it is refused.
    if (kernel.rank() < 1)
        return false;
    for (int32_t i = 0; i < kernel.rank(); ++i)
        if (kernel.dim(i) < 1)
            return false;
    return true;
}

} // namespace

SeparableChannelConvLayer::SeparableChannelConvLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
                                                     InstructionSet set)
    : BaseLayer(layers, stream), kernels(&networkKernels(set))
{
    timeKernel = readTensor(stream);
    featureKernel = readTensor(stream);
    // The ring position divides by the time taps and every frame reads the centre
    // feature tap, so both kernels need values.
    if (!hasTaps(timeKernel))
        throw std::invalid_argument("SeparableChannelConvLayer: time kernel without values");
    if (!hasTaps(featureKernel))
        throw std::invalid_argument("SeparableChannelConvLayer: feature kernel without values");
    // Sized once here, so filter only overwrites the pointers and never allocates.
    tapFrames.assign(static_cast<size_t>(timeKernel.dim(0)), nullptr);
}

void SeparableChannelConvLayer::checkInput(const Tensor& input) const
{
    if (input.rank() != 3)
        throw std::invalid_argument("SeparableChannelConvLayer: input must have rank 3");
    if (input.dim(0) < 0 || input.dim(1) < 0 || input.dim(2) < 0)
        throw std::invalid_argument("SeparableChannelConvLayer: negative input dimension");
    // The ring has a shape only after the first frame that carried values. From then on, including
    // after reset, each frame must match its F and C.
    if (history.elementCount() > 0 && (input.dim(1) != history.dim(1) || input.dim(2) != history.dim(2)))
        throw std::invalid_argument("SeparableChannelConvLayer: input shape differs from earlier frames");
}

bool SeparableChannelConvLayer::process(const Tensor& input, BaseLayer*)
{
    checkInput(input);
    const int32_t n = input.dim(0);
    // This must run before storeFrame, because storeFrame copies as many values as timeFiltered
    // holds, and that is resized here to this input's F x C.
    sizeFrames(input.dim(1), input.dim(2));
    const int32_t warmUp = warmUpFrames();
    const size_t len = static_cast<size_t>(input.dim(1)) * input.dim(2);

    bool result = false;
    for (int32_t i = 0; i < n; ++i)
    {
        storeFrame(input.values() + static_cast<size_t>(i) * len);
        // A frame with no values skips filtering but is still counted, and it is forwarded once
        // warm-up has passed.
        if (len > 0)
            filter();
        // The counter is tested before it advances, so the first frame is tested as 0. For
        // example, c = 5 gives warmUp = 2.
        if (isPastWarmUp(frameCounter, warmUp))
        {
            const bool accepted = forwardToConsumers(output);
            // Forwarding happens before the OR, so every frame past warm-up reaches the consumers
            // even after an earlier frame was already accepted. The result is true if any frame
            // was accepted.
            result = result || accepted;
        }
        ++frameCounter;
    }
    return result;
}

void SeparableChannelConvLayer::sizeFrames(int32_t features, int32_t channels)
{
    const int32_t taps = timeKernel.dim(0);
    // Sizing happens only while the ring is empty. A frame with zero features or channels leaves
    // it empty, so the sizing repeats on the next frame.
    if (history.elementCount() <= 0)
    {
        checkedCount("SeparableChannelConvLayer", taps, features, channels, "ring");
        history.resize({taps, features, channels});
        history.zero();
    }
    timeFiltered.resize({1, features, channels});
    output.resize({1, features, channels});
    timeFiltered.makeUnique();
    history.makeUnique();
}

float* SeparableChannelConvLayer::ringFrame(int64_t frame)
{
    const size_t len = static_cast<size_t>(history.dim(1)) * history.dim(2);
    // The argument must not be negative, or the modulo would give a negative slot; filter adds c
    // to keep it at or above zero.
    return history.values() + static_cast<size_t>(frame % timeKernel.dim(0)) * len;
}

void SeparableChannelConvLayer::storeFrame(const float* frame)
{
    copySamples(frame, ringFrame(frameCounter), timeFiltered.elementCount());
}

// Steps 2 and 3 in one kernel; time tap t meets ring slot (N - t - 1) mod c.
void SeparableChannelConvLayer::filter()
{
    const int32_t taps = timeKernel.dim(0);
    for (int32_t t = 0; t < taps; ++t)
        tapFrames[static_cast<size_t>(t)] = ringFrame(frameCounter - t - 1 + taps);
    // This runs before writing, so a consumer that still holds the previous frame keeps its
    // values.
    output.makeUnique();
    kernels->separableFrame(tapFrames.data(), timeKernel.values(), taps, featureKernel.values(),
                            featureKernel.dim(0), timeFiltered.dim(1), timeFiltered.dim(2), timeFiltered.values(),
                            output.values());
}

bool SeparableChannelConvLayer::scheduleFrame(ScheduleRun& run, const BaseLayer*) const
{
    LayerScheduleState& state = run.stateOf(this);
    run.tookFrame(state);
    const bool past = isPastWarmUp(state.counter, warmUpFrames());
    // state.counter plays the part of frameCounter here, and it also advances during warm-up.
    ++state.counter;
    if (!past)
        return false;
    run.emitted(state);
    return scheduleForward(run);
}

void SeparableChannelConvLayer::describeSchedule(LayerScheduleState& state) const
{
    state.kind = LayerScheduleState::Kind::WarmUp;
    state.warmUp = warmUpFrames();
}

void SeparableChannelConvLayer::reset()
{
    if (history.elementCount() > 0)
        history.zero();
    frameCounter = 0;
    // Cleared so that the next process call resizes it; the ring keeps its shape, so later frames
    // must still match F and C.
    timeFiltered = Tensor();
}

FrameShape SeparableChannelConvLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    if (inputs.size() != 1)
        throw std::invalid_argument("SeparableChannelConvLayer: expects one source");
    const FrameShape& in = inputs.front();
    if (in.features < 1 || in.channels < 1)
        throw std::invalid_argument("SeparableChannelConvLayer: input without features or channels");
    // This is the same ring-size check that sizeFrames makes on the first frame, run here before
    // any frame arrives.
    checkedCount("SeparableChannelConvLayer", timeKernel.dim(0), in.features, in.channels, "ring");
    return in;
}

// The ring of c frames and three working frames; c + d products per value and frame.
LayerBudget SeparableChannelConvLayer::budget(const std::vector<FrameShape>&, const FrameShape& emitted) const
{
    const double taps = static_cast<double>(timeKernel.dim(0)) + featureKernel.dim(0);
    return {(timeKernel.dim(0) + 2.0) * frameValues(emitted) * sizeof(float), taps * frameValues(emitted)};
}

} // namespace tovel

#pragma once

// When layers emit frames, as rules shared by the layers that run them and by the dry run
// that a model takes at load (ScheduleRun).
//
// A model's cost depends on its schedule as much as on its arithmetic: how many frames
// wait in each queue, how many frames and empty steps each layer takes in one model
// frame, and how many model frames pass before each output. Closed-form guesses of these
// miss strided bursts, transposed convolutions feeding transposed convolutions, negative
// start offsets and empty steps. So the load runs the graph's bookkeeping alone, frame by
// frame, with the very rules below and no arithmetic, until its state repeats, and takes
// every count from that run (NeuralModel.cpp). A layer that schedules frames differently
// from these rules would make the counts wrong, so its process and its schedule step
// both call them.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace tovel
{

class BaseLayer;

// A strided layer (ConvLayer) emits on input frame `counter` (0 = the first after a reset)
// when this holds; on every other input frame it sends an empty step.
inline bool isStrideDue(int64_t counter, int32_t startOffset, int32_t stride)
{
    return counter >= startOffset && (counter - startOffset) % stride == 0;
}

// An upsampling layer (TransposedConvLayer) whose next input frame starts at output time
// `outputTime` makes output times outputTime .. outputTime + stride - 1 final; those before
// startOffset are dropped, so this many (the last ones) are emitted.
inline int64_t finalFramesAt(int64_t outputTime, int32_t startOffset, int32_t stride)
{
    return std::min<int64_t>(std::max<int64_t>(outputTime - startOffset + stride, 0), stride);
}

// A layer that warms up (SeparableChannelConvLayer) emits on input frame `counter` once
// the warm-up has passed, and before that neither a frame nor an empty step.
inline bool isPastWarmUp(int64_t counter, int32_t warmUp)
{
    return counter >= warmUp;
}

// One layer's place in a dry run: the state its schedule keeps (only the fields of its
// kind are used) and what the run saw of it.
struct LayerScheduleState
{
    // Which rule reads `counter`; it says which part of the counter the future depends on.
    enum class Kind
    {
        Plain,     // no counter
        Strided,   // isStrideDue
        Upsampled, // finalFramesAt
        WarmUp     // isPastWarmUp
    };
    Kind kind = Kind::Plain;
    // Input frames taken (ConvLayer, SeparableChannelConvLayer) or the output time of the
    // next input frame (TransposedConvLayer).
    int64_t counter = 0;
    // Frames waiting: a TransposedConvLayer's queue, or one entry per source of a queued
    // layer.
    std::vector<int64_t> queued;
    // Entries of `queued` at 0 (a queued layer combines only while there are none).
    size_t emptyQueues = 0;

    // Fixed at the start of the run.
    int32_t startOffset = 0;
    int32_t stride = 1;
    int32_t warmUp = 0;
    // Work in weighted operations (layerCostWeights) for each frame taken, each frame
    // emitted and each empty step, the layer's call overhead included.
    double workPerFrameTaken = 0.0;
    double workPerFrameEmitted = 0.0;
    double workPerEmptyStep = 0.0;

    // What the run saw: frames and empty steps taken in the current model frame and in the
    // busiest one, and the longest each queue grew (one per entry of `queued`).
    int64_t stepsThisFrame = 0;
    int64_t mostStepsPerFrame = 0;
    std::vector<int64_t> mostQueued;
};

// Raised by a dry run that would take more steps than its bound.
class ScheduleTooLong : public std::runtime_error
{
public:
    ScheduleTooLong() : std::runtime_error("the graph's schedule takes too many steps to settle") {}
};

// The dry run's bookkeeping: one state per layer, and the counts per model frame. The
// layers drive it (BaseLayer::scheduleFrame and scheduleEmptyStep); NeuralModel runs the
// frames and reads the results.
class ScheduleRun
{
public:
    // `stepBound`: the run refuses (ScheduleTooLong) once its layers have taken this many
    // frames and empty steps in all, so a hostile graph cannot make the load itself the cost.
    explicit ScheduleRun(int64_t bound) : stepBound(bound) {}

    // Adds a layer before the run starts; the returned state is the layer's to fill with its
    // fixed values. Layers never added (those no frame can reach) keep no state.
    LayerScheduleState& add(const BaseLayer* layer);
    LayerScheduleState& stateOf(const BaseLayer* layer);

    // Called by the layers' schedule steps.
    void tookFrame(LayerScheduleState& state) { took(state, state.workPerFrameTaken); }
    void tookEmptyStep(LayerScheduleState& state) { took(state, state.workPerEmptyStep); }
    void emitted(LayerScheduleState& state) { frameWork += state.workPerFrameEmitted; }
    void queuedChanged(LayerScheduleState& state, size_t queue)
    {
        state.mostQueued[queue] = std::max(state.mostQueued[queue], state.queued[queue]);
    }
    // The graph's output took a frame.
    void output() { ++outputsThisFrame; }

    // Between model frames: beginFrame clears the per-frame counts; endFrame folds them into
    // the maxima.
    void beginFrame();
    void endFrame();

    int64_t getOutputsThisFrame() const { return outputsThisFrame; }
    double getFrameWork() const { return frameWork; }
    // The schedule's state as numbers that repeat when the schedule does: counters past the
    // point after which only their phase matters are reduced to that phase.
    void appendState(std::vector<int64_t>& out) const;
    const std::deque<LayerScheduleState>& getStates() const { return states; }

private:
    void took(LayerScheduleState& state, double work)
    {
        if (++steps > stepBound)
            throw ScheduleTooLong();
        ++state.stepsThisFrame;
        frameWork += work;
    }

    int64_t stepBound;
    int64_t steps = 0;
    // A deque, so that the states handed out stay where they are while others are added.
    std::deque<LayerScheduleState> states;
    std::unordered_map<const BaseLayer*, size_t> indexOf;
    int64_t outputsThisFrame = 0;
    double frameWork = 0.0;
};

} // namespace tovel

/*
 * Keeps one schedule state per layer for the dry run, in a deque reached through a map from layer
 * to index. beginFrame and endFrame bracket each model frame. appendState reduces the counters to
 * phases, so a repeating schedule gives equal snapshots.
 */
#include "network/LayerSchedule.h"

namespace tovel
{

LayerScheduleState& ScheduleRun::add(const BaseLayer* layer)
{
    // The new index is the current size; adding a layer a second time returns its existing state.
    const auto [found, added] = indexOf.emplace(layer, states.size());
    if (!added)
        return states[found->second];
    return states.emplace_back();
}

LayerScheduleState& ScheduleRun::stateOf(const BaseLayer* layer)
{
    const auto found = indexOf.find(layer);
    // Every layer a frame can reach must have been added before the run.
    if (found == indexOf.end())
        throw std::logic_error("a layer outside the dry run was scheduled");
    return states[found->second];
}

void ScheduleRun::beginFrame()
{
    for (LayerScheduleState& state : states)
        state.stepsThisFrame = 0;
    outputsThisFrame = 0;
    frameWork = 0.0;
}

void ScheduleRun::endFrame()
{
    // Only counts from finished frames reach the maxima.
    for (LayerScheduleState& state : states)
        state.mostStepsPerFrame = std::max(state.mostStepsPerFrame, state.stepsThisFrame);
}

void ScheduleRun::appendState(std::vector<int64_t>& out) const
{
    for (const LayerScheduleState& state : states)
    {
        int64_t phase = state.counter;
        switch (state.kind)
        {
        case LayerScheduleState::Kind::Plain:
            phase = 0;
            break;
        case LayerScheduleState::Kind::Strided:
            // From the first due frame on, only the position within the stride matters.
            if (state.counter >= state.startOffset)
                phase = state.startOffset + (state.counter - state.startOffset) % state.stride;
            break;
        case LayerScheduleState::Kind::Upsampled:
        {
            // Output times step by the stride; from the first that makes every frame final,
            // each input frame makes `stride` frames final.
            const int64_t first = std::max<int64_t>(state.startOffset, 0);
            // The smallest multiple of the stride at or past max(startOffset, 0): startOffset 3,
            // stride 2 give 4, and every counter beyond 4 compares as 4.
            const int64_t firstFull = (first + state.stride - 1) / state.stride * state.stride;
            phase = std::min(state.counter, firstFull);
            break;
        }
        case LayerScheduleState::Kind::WarmUp:
            phase = std::min<int64_t>(state.counter, state.warmUp);
            break;
        }
        out.push_back(phase);
        // The queue lengths follow the phase, so that states with different queues differ.
        out.insert(out.end(), state.queued.begin(), state.queued.end());
    }
}

} // namespace tovel

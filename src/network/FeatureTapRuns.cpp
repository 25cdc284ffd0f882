/*
 * Works out which taps of a strided, dilated kernel each feature meets. featureTapsOf gives one
 * feature's range by offsets alone; featureTapRun either measures the inner stretch in one
 * division or compares features one by one.
 */
#include "network/FeatureTapRuns.h"

#include <algorithm>

namespace tovel
{

FeatureTapRun featureTapsOf(const FeatureTapLayout& layout, int64_t feature)
{
    const int64_t position = layout.positionOf(feature);
    const int64_t span = (layout.tapCount - 1) * layout.dilation;
    // Offsets from the feature's position that stay inside [0, lastReach].
    const int64_t firstOffset = std::max<int64_t>(0, -position);
    const int64_t lastOffset = std::min<int64_t>(span, layout.lastReach - position);
    FeatureTapRun taps;
    // Rounds up to the first tap at or past firstOffset: position -3, dilation 2, three taps,
    // lastReach 10 give offsets 3..4, so kmin 2 and kmax 2.
    taps.kmin = (firstOffset + layout.dilation - 1) / layout.dilation;
    if (lastOffset >= 0)
        taps.kmax = lastOffset / layout.dilation;
    return taps;
}

FeatureTapRun featureTapRun(const FeatureTapLayout& layout, int64_t first, int64_t features)
{
    FeatureTapRun run = featureTapsOf(layout, first);
    if (run.kmin == 0 && run.kmax == layout.tapCount - 1)
    {
        // Every tap met: so it stays until the last tap would pass lastReach.
        const int64_t span = (layout.tapCount - 1) * layout.dilation;
        const int64_t lastInnerPosition = layout.lastReach - span;
        // The first feature met tap 0, so its position is at least 0 and the division counts
        // features up to lastInnerPosition.
        const int64_t inner = (lastInnerPosition - layout.positionOf(first)) / layout.positionStep + 1;
        run.count = std::min<int64_t>(features - first, inner);
        return run;
    }
    // Near the edges the taps change often, so each following feature is compared.
    for (; first + run.count < features; ++run.count)
    {
        const FeatureTapRun next = featureTapsOf(layout, first + run.count);
        if (next.kmin != run.kmin || next.kmax != run.kmax)
            break;
    }
    return run;
}

} // namespace tovel

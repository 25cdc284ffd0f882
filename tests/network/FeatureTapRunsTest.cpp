#include "network/FeatureTapRuns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace tovel
{
namespace
{

struct Layout
{
    const char* name;
    FeatureTapLayout layout;
    int64_t features;
};

std::ostream& operator<<(std::ostream& os, const Layout& row)
{
    return os << row.name;
}

// Layouts as the two convolutions make them: the convolution's lastReach is F - span, the
// transposed convolution's Fo - kernelFeature; frames wider and narrower than the kernel.
constexpr Layout kLayouts[] = {
    {"conv 1 tap", {0, 1, 1, 1, 15}, 16},
    {"conv 3 taps centred", {-1, 1, 3, 1, 13}, 16},
    {"conv 5 taps stride 2", {-1, 2, 5, 1, 27}, 16},
    {"conv 3 taps dilation 3", {-3, 1, 3, 3, 9}, 16},
    {"conv 4 taps dilation 2 stride 3", {-2, 3, 4, 2, 33}, 13},
    {"conv wider than the frame", {-4, 1, 9, 1, -5}, 4},
    {"conv dilated wider than the frame", {-3, 1, 4, 3, -4}, 6},
    {"transposed 4 taps stride 2", {-1, 2, 4, 1, 28}, 16},
    {"transposed 3 taps stride 1", {-1, 1, 3, 1, 7}, 10},
    {"transposed 8 taps stride 2", {-3, 2, 8, 1, 0}, 4},
    {"transposed 2 taps stride 4", {1, 4, 2, 1, 30}, 8},
};

// The taps of feature j by trying every tap against the definition.
FeatureTapRun tapsByTrial(const FeatureTapLayout& layout, int64_t j)
{
    FeatureTapRun taps{-1, -2, 1};
    for (int64_t k = 0; k < layout.tapCount; ++k)
    {
        const int64_t reach = layout.firstPosition + j * layout.positionStep + k * layout.dilation;
        if (reach < 0 || reach > layout.lastReach)
            continue;
        if (taps.kmin < 0)
            taps.kmin = k;
        taps.kmax = k;
    }
    return taps;
}

bool meetsTaps(const FeatureTapRun& taps)
{
    return taps.kmax >= taps.kmin;
}

class FeatureTapRunsLayouts : public testing::TestWithParam<Layout>
{
};

TEST_P(FeatureTapRunsLayouts, EachFeatureMeetsTheTapsInsideItsReach)
{
    const Layout& row = GetParam();
    for (int64_t j = 0; j < row.features; ++j)
    {
        SCOPED_TRACE(j);
        const FeatureTapRun expected = tapsByTrial(row.layout, j);
        const FeatureTapRun taps = featureTapsOf(row.layout, j);
        ASSERT_EQ(meetsTaps(taps), meetsTaps(expected));
        if (meetsTaps(expected))
        {
            EXPECT_EQ(taps.kmin, expected.kmin);
            EXPECT_EQ(taps.kmax, expected.kmax);
        }
        EXPECT_EQ(taps.count, 1);
    }
}

// Runs taken one after another cover the frame, every feature of a run meets the run's
// taps, and a run ends only where the next feature meets other taps: the wide kernels
// group features by run, so a shorter run would change which features share a call.
TEST_P(FeatureTapRunsLayouts, RunsAreTheLongestStretchesOfEqualTaps)
{
    const Layout& row = GetParam();
    int64_t j = 0;
    while (j < row.features)
    {
        SCOPED_TRACE(j);
        const FeatureTapRun run = featureTapRun(row.layout, j, row.features);
        ASSERT_GE(run.count, 1);
        ASSERT_LE(j + run.count, row.features);
        for (int64_t i = j; i < j + run.count; ++i)
        {
            const FeatureTapRun taps = featureTapsOf(row.layout, i);
            EXPECT_EQ(taps.kmin, run.kmin) << "feature " << i;
            EXPECT_EQ(taps.kmax, run.kmax) << "feature " << i;
        }
        if (j + run.count < row.features)
        {
            const FeatureTapRun next = featureTapsOf(row.layout, j + run.count);
            EXPECT_TRUE(next.kmin != run.kmin || next.kmax != run.kmax) << "the run stops early";
        }
        j += run.count;
    }
    EXPECT_EQ(j, row.features);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FeatureTapRunsLayouts, testing::ValuesIn(kLayouts));

} // namespace
} // namespace tovel

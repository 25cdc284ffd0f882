#include "support/FloatModes.h"

#include <gtest/gtest.h>

namespace tovel
{
namespace
{

// Every test program runs in the mode the loaded library sets, so that a fault that shows
// only with flush-to-zero (or only without it) is not hidden by the test set-up.
TEST(ShippedFloatMode, TestProgramsRunWithDenormalsFlushed)
{
    if (!test::kFloatModesSwitchable)
        GTEST_SKIP() << "this target has no flush-to-zero switch";
    EXPECT_TRUE(test::denormalsFlushed()) << "the test main did not apply the library's load-time set-up";
}

TEST(ShippedFloatMode, ScopedModeSwitchesAndRestores)
{
    if (!test::kFloatModesSwitchable)
        GTEST_SKIP() << "this target has no flush-to-zero switch";
    {
        test::ScopedFloatMode ieee(test::FloatMode::ieee);
        EXPECT_FALSE(test::denormalsFlushed());
        {
            test::ScopedFloatMode shipped(test::FloatMode::shipped);
            EXPECT_TRUE(test::denormalsFlushed());
        }
        EXPECT_FALSE(test::denormalsFlushed());
    }
    EXPECT_TRUE(test::denormalsFlushed());
}

} // namespace
} // namespace tovel

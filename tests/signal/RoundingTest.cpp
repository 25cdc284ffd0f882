/*
 * Checks roundHalfEven against a table of ties, near-ties, large magnitudes and infinities, and
 * against std::nearbyint on random values and exact halves. Every case runs under all four
 * floating-point rounding modes, so the result must not depend on the mode the host left set.
 * Tests that change the mode set round-to-nearest again before they end.
 */
#include "signal/Rounding.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace tovel
{
namespace
{

// The C library's own rounding under the default mode, which rounds halves to even.
double referenceHalfEven(double v)
{
    return std::nearbyint(v);
}

// One table row: an input and the exact double roundHalfEven must return for it.
struct RoundingCase
{
    double value;
    double expected;
};

// 2^52, where the spacing between doubles reaches 1, so kTwo52 + 1.0 must come back unchanged,
// while kTwo52 - 0.5 is still a tie and goes to the even 2^52.
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

constexpr RoundingCase kCases[] = {
    {0.5, 0.0},         {1.5, 2.0},          {2.5, 2.0},          {3.5, 4.0},
    {-0.5, 0.0},        {-1.5, -2.0},        {-2.5, -2.0},        {-3.5, -4.0},
    {0.49999999999999994, 0.0},              {-0.49999999999999994, 0.0},
    {2.4, 2.0},         {2.6, 3.0},          {-2.4, -2.0},        {-2.6, -3.0},
    {7.0, 7.0},         {-7.0, -7.0},        {2147483647.5, 2147483648.0},
    {-2147483648.5, -2147483648.0},          {kTwo52 - 0.5, kTwo52},
    {kTwo52 - 1.5, kTwo52 - 2.0},            {kTwo52 + 1.0, kTwo52 + 1.0},
    {1e300, 1e300},     {kInf, kInf},        {-kInf, -kInf},
};

// Every mode the host could leave set: the result must not follow it.
constexpr int kModes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

TEST(RoundHalfEven, HalvesGoToEvenWhateverTheRoundingMode)
{
    for (const int mode : kModes)
    {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (const RoundingCase& row : kCases)
        {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", value " << row.value);
            // Reading through volatile stops the input being known at compile time, so the call
            // runs under the mode just set.
            volatile double value = row.value;
            EXPECT_EQ(roundHalfEven(value), row.expected);
        }
    }
    std::fesetround(FE_TONEAREST);
}

TEST(RoundHalfEven, MatchesTheLibraryRoundingOnRandomValuesAndTies)
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> wide(-1e7, 1e7);
    std::uniform_int_distribution<int32_t> whole(-100000, 100000);
    std::vector<double> values;
    for (int i = 0; i < 2000; ++i)
    {
        values.push_back(wide(generator));
        // Adding 0.5 to an integer of magnitude at most 100000 gives an exact tie, so half of the
        // values test ties.
        values.push_back(whole(generator) + 0.5);
    }
    for (const int mode : kModes)
    {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (const double v : values)
        {
            volatile double value = v;
            const double got = roundHalfEven(value);
            // nearbyint follows the current mode, so the reference is taken under round-to-nearest
            // and the mode under test is put back before the next value.
            std::fesetround(FE_TONEAREST);
            const double want = referenceHalfEven(v);
            std::fesetround(mode);
            ASSERT_EQ(got, want) << "value " << v << ", mode " << mode;
        }
    }
    std::fesetround(FE_TONEAREST);
}

TEST(RoundHalfEven, NanStaysNan)
{
    EXPECT_TRUE(std::isnan(roundHalfEven(std::numeric_limits<double>::quiet_NaN())));
}

} // namespace
} // namespace tovel

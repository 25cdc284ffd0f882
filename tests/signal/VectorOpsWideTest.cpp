// The double dot products on every instruction set: the portable pair and interpolation
// against dotProductDouble itself (bit for bit), and the wide paths against the portable
// ones within the rounding of two summation orders.

#include "signal/VectorOps.h"

#include "support/ElementsNear.h"
#include "support/InstructionSetSkip.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

// Around both vector widths (4 and 8 doubles) and their multiples, and the filter lengths
// the sample-rate converter meets (24, 66, 72 taps).
constexpr int32_t kLengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 15, 16, 17, 23, 24, 25, 31, 32, 33, 63, 64, 65, 66, 72, 101};
// Element offsets of the operands, so that the wide loads run unaligned.
constexpr int32_t kOffsets[] = {0, 1, 3};

std::vector<double> randomDoubles(std::mt19937& rng, size_t count)
{
    std::uniform_real_distribution<double> any(-2.0, 2.0);
    std::vector<double> values(count);
    for (double& v : values)
        v = any(rng);
    return values;
}

double sumOfMagnitudes(const double* x, const double* y, int32_t len)
{
    double total = 0.0;
    for (int32_t i = 0; i < len; ++i)
        total += std::fabs(x[i] * y[i]);
    return total;
}

// Two summation orders of `len` terms, each within len * eps/2 * sum |terms| of the exact
// sum (fused multiply-adds round less, not more): they differ by at most twice that.
double twoOrdersBound(int32_t len, double magnitudes)
{
    return static_cast<double>(len) * DBL_EPSILON * magnitudes + DBL_MIN;
}

TEST(DoubleDotProducts, PortablePairRoundsAsTheSingleProductDoes)
{
    std::mt19937 rng(17);
    for (int32_t len : kLengths)
        for (int32_t offset : kOffsets)
        {
            SCOPED_TRACE("len " + std::to_string(len) + ", offset " + std::to_string(offset));
            const auto size = static_cast<size_t>(len + offset);
            const std::vector<double> src = randomDoubles(rng, size);
            const std::vector<double> taps1 = randomDoubles(rng, size);
            const std::vector<double> taps2 = randomDoubles(rng, size);
            double first = 0.0, second = 0.0, single1 = 0.0, single2 = 0.0;
            ASSERT_EQ(dotProductDoublePair(src.data() + offset, taps1.data() + offset, taps2.data() + offset, len,
                                           &first, &second),
                      status::ok);
            ASSERT_EQ(dotProductDouble(src.data() + offset, taps1.data() + offset, len, &single1), status::ok);
            ASSERT_EQ(dotProductDouble(src.data() + offset, taps2.data() + offset, len, &single2), status::ok);
            EXPECT_EQ(first, single1);
            EXPECT_EQ(second, single2);
        }
}

TEST(DoubleDotProducts, TablesNameTheirSetAndThePortableOneHoldsTheReference)
{
    const DoubleDotProducts& portable = doubleDotProducts(InstructionSet::portable);
    EXPECT_EQ(portable.set, InstructionSet::portable);
    EXPECT_EQ(portable.single, &dotProductDouble);
    EXPECT_EQ(portable.pair, &dotProductDoublePair);
    EXPECT_EQ(portable.interpolate, &interpolatePhases);
    EXPECT_EQ(portable.interpolateTwo, &interpolatePhasesTwo);
    for (InstructionSet set : {InstructionSet::avx2, InstructionSet::avx512})
    {
        if (instructionSetSupported(set))
        {
            EXPECT_EQ(doubleDotProducts(set).set, set);
        }
    }
}

class WideDoubleDotProducts : public testing::TestWithParam<InstructionSet>
{
protected:
    void SetUp() override
    {
        TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(GetParam());
        wide = &doubleDotProducts(GetParam());
        ASSERT_EQ(wide->set, GetParam());
    }

    const DoubleDotProducts* wide = nullptr;
};

TEST_P(WideDoubleDotProducts, SingleAndPairFollowThePortablePath)
{
    std::mt19937 rng(23);
    for (int32_t len : kLengths)
        for (int32_t offset : kOffsets)
        {
            SCOPED_TRACE("len " + std::to_string(len) + ", offset " + std::to_string(offset));
            const auto size = static_cast<size_t>(len + offset);
            const std::vector<double> src = randomDoubles(rng, size);
            const std::vector<double> taps1 = randomDoubles(rng, size);
            const std::vector<double> taps2 = randomDoubles(rng, size);
            const double* s = src.data() + offset;
            const double* t1 = taps1.data() + offset;
            const double* t2 = taps2.data() + offset;

            double reference1 = 0.0, reference2 = 0.0;
            ASSERT_EQ(dotProductDouble(s, t1, len, &reference1), status::ok);
            ASSERT_EQ(dotProductDouble(s, t2, len, &reference2), status::ok);
            const double bound1 = twoOrdersBound(len, sumOfMagnitudes(s, t1, len));
            const double bound2 = twoOrdersBound(len, sumOfMagnitudes(s, t2, len));

            double single = 0.0;
            ASSERT_EQ(wide->single(s, t1, len, &single), status::ok);
            EXPECT_NEAR(single, reference1, bound1);
            double first = 0.0, second = 0.0;
            ASSERT_EQ(wide->pair(s, t1, t2, len, &first, &second), status::ok);
            EXPECT_NEAR(first, reference1, bound1);
            EXPECT_NEAR(second, reference2, bound2);
        }
}

TEST_P(WideDoubleDotProducts, InterpolationFollowsThePortablePath)
{
    // A bank of 9 rows read at random offsets into the samples, phases (the last row's
    // neighbour being row 0 one sample later) and fractions, for output counts around the
    // kernels' group of four. Two channels lie in one block, `apart` elements apart.
    std::mt19937 rng(29);
    constexpr int32_t kRows = 9;
    for (int32_t len : {1, 5, 8, 24, 66, 72})
        for (int32_t count : {1, 2, 3, 4, 5, 7, 8, 9, 13})
        {
            SCOPED_TRACE("len " + std::to_string(len) + ", count " + std::to_string(count));
            const int32_t stride = len + 3; // rows start unaligned, as they may in a caller's bank
            const std::vector<double> bank = randomDoubles(rng, static_cast<size_t>(kRows * stride));
            const int32_t apart = len + 45;
            const std::vector<double> block = randomDoubles(rng, static_cast<size_t>(2 * apart));
            const double* src = block.data();
            std::uniform_int_distribution<int32_t> anyOffset(0, 40);
            std::uniform_int_distribution<int32_t> anyPhase(0, kRows - 1);
            std::uniform_real_distribution<double> anyFraction(0.0, 1.0);
            std::vector<int32_t> offsets(static_cast<size_t>(count)), phases(static_cast<size_t>(count));
            std::vector<double> fractions(static_cast<size_t>(count));
            for (int32_t k = 0; k < count; ++k)
            {
                offsets[static_cast<size_t>(k)] = anyOffset(rng);
                // Every third output on the last row, so that groups with and without a wrap
                // both occur.
                phases[static_cast<size_t>(k)] = k % 3 == 1 ? kRows - 1 : anyPhase(rng);
                fractions[static_cast<size_t>(k)] = anyFraction(rng);
            }
            const auto interpolateWith = [&](const DoubleDotProducts& table, const double* from, double* to) {
                return table.interpolate(from, bank.data(), stride, kRows, len, offsets.data(), phases.data(),
                                         fractions.data(), to, count);
            };

            std::vector<double> reference(static_cast<size_t>(count)), direct(static_cast<size_t>(count));
            std::vector<double> bounds(static_cast<size_t>(count));
            ASSERT_EQ(interpolateWith(doubleDotProducts(InstructionSet::portable), src, reference.data()), status::ok);
            for (size_t k = 0; k < static_cast<size_t>(count); ++k)
            {
                const double* s = src + offsets[k];
                const double* taps = bank.data() + static_cast<size_t>(phases[k]) * static_cast<size_t>(stride);
                const bool wraps = phases[k] == kRows - 1;
                const double* neighbourSamples = wraps ? s + 1 : s;
                const double* neighbourTaps = wraps ? bank.data() : taps + stride;
                double a = 0.0, b = 0.0;
                ASSERT_EQ(dotProductDouble(s, taps, len, &a), status::ok);
                ASSERT_EQ(dotProductDouble(neighbourSamples, neighbourTaps, len, &b), status::ok);
                direct[k] = (b - a) * fractions[k] + a;
                // Each sum within twoOrdersBound of the reference; (b - a) * f + a with f in
                // [0, 1] passes at most twice the larger error on, plus its own three
                // roundings of values below |a| + |b|.
                const double sumErrors = twoOrdersBound(len, sumOfMagnitudes(s, taps, len)) +
                                         twoOrdersBound(len, sumOfMagnitudes(neighbourSamples, neighbourTaps, len));
                bounds[k] = 2.0 * sumErrors + 4.0 * DBL_EPSILON * (std::fabs(a) + std::fabs(b));
            }
            // The portable pair rounds as the single product does, so this is exact.
            EXPECT_TRUE(test::elementsNear(reference.size(), reference, direct, [](size_t) { return 0.0; },
                                           "portable output"));

            std::vector<double> out(static_cast<size_t>(count), -99.0);
            ASSERT_EQ(interpolateWith(*wide, src, out.data()), status::ok);
            EXPECT_TRUE(test::elementsNear(out.size(), out, reference, [&](size_t k) { return bounds[k]; },
                                           "output"));

            // Two channels at once: both tables' outputs equal their one-channel ones
            // exactly (the same sums in the same order).
            for (const DoubleDotProducts* table : {&doubleDotProducts(InstructionSet::portable), wide})
            {
                std::vector<double> single(static_cast<size_t>(2 * count));
                ASSERT_EQ(interpolateWith(*table, src, single.data()), status::ok);
                ASSERT_EQ(interpolateWith(*table, src + apart, single.data() + count), status::ok);
                std::vector<double> both(static_cast<size_t>(2 * count), -99.0);
                ASSERT_EQ(table->interpolateTwo(src, apart, bank.data(), stride, kRows, len, offsets.data(),
                                                phases.data(), fractions.data(), both.data(), count, count),
                          status::ok);
                EXPECT_TRUE(test::elementsNear(both.size(), both, single, [](size_t) { return 0.0; },
                                               "two-channel output"));
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Sets, WideDoubleDotProducts, testing::Values(InstructionSet::avx2, InstructionSet::avx512),
                         [](const testing::TestParamInfo<InstructionSet>& row) {
                             return row.param == InstructionSet::avx2 ? std::string("Avx2") : std::string("Avx512");
                         });

TEST(DoubleDotProducts, EveryTableRefusesNullOperandsAndEmptyLengths)
{
    const double x[2] = {1.0, 2.0};
    const int32_t index[1] = {0};
    double a = 0.0, b = 0.0;
    for (InstructionSet set : {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512})
    {
        if (!instructionSetSupported(set))
            continue;
        const DoubleDotProducts& table = doubleDotProducts(set);
        SCOPED_TRACE(static_cast<int>(set));
        EXPECT_EQ(table.single(x, nullptr, 1, &a), status::nullPointer);
        EXPECT_EQ(table.single(x, x, 1, nullptr), status::nullPointer);
        EXPECT_EQ(table.single(x, x, 0, &a), status::sizeError);
        EXPECT_EQ(table.single(x, x, -3, &a), status::sizeError);
        EXPECT_EQ(table.pair(x, x, nullptr, 1, &a, &b), status::nullPointer);
        EXPECT_EQ(table.pair(x, x, x, 1, &a, nullptr), status::nullPointer);
        EXPECT_EQ(table.pair(x, x, x, 0, &a, &b), status::sizeError);
        EXPECT_EQ(table.interpolate(x, x, 1, 1, 1, index, nullptr, x, &a, 1), status::nullPointer);
        EXPECT_EQ(table.interpolate(x, x, 1, 1, 0, index, index, x, &a, 1), status::sizeError);
        EXPECT_EQ(table.interpolate(x, x, 1, 1, 1, index, index, x, &a, 0), status::sizeError);
        EXPECT_EQ(table.interpolate(x, x, 1, 0, 1, index, index, x, &a, 1), status::sizeError);
        EXPECT_EQ(table.interpolateTwo(nullptr, 1, x, 1, 1, 1, index, index, x, &a, 1, 1), status::nullPointer);
        EXPECT_EQ(table.interpolateTwo(x, 1, x, 1, 1, 1, index, index, x, nullptr, 1, 1), status::nullPointer);
        EXPECT_EQ(table.interpolateTwo(x, 1, x, 1, 1, 0, index, index, x, &a, 1, 1), status::sizeError);
    }
}

} // namespace
} // namespace tovel

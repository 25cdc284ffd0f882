// The double dot products on every instruction set: the portable pair and interpolation
// against dotProductDouble itself (bit for bit), and the wide paths against the portable
// ones within the rounding of two summation orders.

#include "signal/VectorOps.h"

#include "support/ElementsNear.h"
#include "support/InstructionSetSkip.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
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

// x * y + z rounded once to double, worked in quad precision rather than by std::fma: the
// C library the Windows build's tests run on (Wine's) does not round its fma once. The
// product of two doubles is exact in quad; the sum's rounding to quad could only matter if
// it landed on a tie of double, which these inputs do not reach.
double fusedMultiplyAdd(double x, double y, double z)
{
    return static_cast<double>(static_cast<__float128>(x) * y + z);
}

// Each wide table's own order of rounding, written out lane by lane with fused
// multiply-adds: the lanes of a vector of doubles (4 or 8), which accumulator takes which
// term, and the order in which the lanes are added at the end. The wide results must be
// these bit for bit, so that a change of the kernels or of the vocabulary's sum words that
// moves one rounding shows here, where the tests above would let it pass within their
// bounds.
class LaneOrderModel
{
public:
    explicit LaneOrderModel(InstructionSet set) : lanes(set == InstructionSet::avx512 ? 8 : 4) {}

    // Four accumulators over blocks of four vectors, then one over single vectors; the
    // tail (its missing lanes read as zero) goes to the second.
    double single(const double* x, const double* y, int32_t len) const
    {
        std::vector<std::vector<double>> sums(4, std::vector<double>(static_cast<size_t>(lanes), 0.0));
        int32_t i = 0;
        for (; i + 4 * lanes <= len; i += 4 * lanes)
            for (int32_t q = 0; q < 4; ++q)
                accumulate(sums[static_cast<size_t>(q)], x, y, i + q * lanes, len);
        for (; i + lanes <= len; i += lanes)
            accumulate(sums[0], x, y, i, len);
        if (i < len)
            accumulate(sums[1], x, y, i, len);
        std::vector<double> v(static_cast<size_t>(lanes));
        for (size_t l = 0; l < v.size(); ++l)
            v[l] = (sums[0][l] + sums[1][l]) + (sums[2][l] + sums[3][l]);
        return horizontal(v);
    }

    // Two accumulators per result over blocks of two vectors, a last whole vector into the
    // first, the tail into the second.
    std::pair<double, double> pair(const double* x, const double* y1, const double* y2, int32_t len) const
    {
        const auto zeros = std::vector<double>(static_cast<size_t>(lanes), 0.0);
        std::vector<double> first0 = zeros, first1 = zeros, second0 = zeros, second1 = zeros;
        int32_t i = 0;
        for (; i + 2 * lanes <= len; i += 2 * lanes)
        {
            accumulate(first0, x, y1, i, len);
            accumulate(second0, x, y2, i, len);
            accumulate(first1, x, y1, i + lanes, len);
            accumulate(second1, x, y2, i + lanes, len);
        }
        if (i + lanes <= len)
        {
            accumulate(first0, x, y1, i, len);
            accumulate(second0, x, y2, i, len);
            i += lanes;
        }
        if (i < len)
        {
            accumulate(first1, x, y1, i, len);
            accumulate(second1, x, y2, i, len);
        }
        return {pairSum(first0, first1), pairSum(second0, second1)};
    }

    // One accumulator per sum over single vectors, the tail into the same one; groups of
    // four outputs are reduced as quads, the rest take the single product.
    double grouped(const double* x, const double* y, int32_t len) const
    {
        std::vector<double> sum(static_cast<size_t>(lanes), 0.0);
        for (int32_t i = 0; i < len; i += lanes)
            accumulate(sum, x, y, i, len);
        return horizontalOfQuad(sum);
    }

private:
    void accumulate(std::vector<double>& sum, const double* x, const double* y, int32_t from, int32_t len) const
    {
        for (int32_t l = 0; l < lanes; ++l)
        {
            const bool inside = from + l < len;
            sum[static_cast<size_t>(l)] =
                fusedMultiplyAdd(inside ? x[from + l] : 0.0, inside ? y[from + l] : 0.0, sum[static_cast<size_t>(l)]);
        }
    }

    // AVX2: (v0 + v2) + (v1 + v3). AVX-512: the halves first, then the same on four lanes.
    double horizontal(const std::vector<double>& v) const
    {
        if (lanes == 4)
            return (v[0] + v[2]) + (v[1] + v[3]);
        return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
    }

    // The pair's: AVX2 (f0 + f1) + (f2 + f3) of f = first0 + first1; AVX-512 the same on
    // the halves' sums f_i + f_(i+4).
    double pairSum(const std::vector<double>& a, const std::vector<double>& b) const
    {
        std::vector<double> f(static_cast<size_t>(lanes));
        for (size_t l = 0; l < f.size(); ++l)
            f[l] = a[l] + b[l];
        if (lanes == 8)
            for (size_t l = 0; l < 4; ++l)
                f[l] = f[l] + f[l + 4];
        return (f[0] + f[1]) + (f[2] + f[3]);
    }

    // The quads': AVX2 (v0 + v1) + (v2 + v3); AVX-512 ((v0 + v4) + (v2 + v6)) +
    // ((v1 + v5) + (v3 + v7)).
    double horizontalOfQuad(const std::vector<double>& v) const
    {
        if (lanes == 4)
            return (v[0] + v[1]) + (v[2] + v[3]);
        return ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
    }

    int32_t lanes;
};

TEST_P(WideDoubleDotProducts, EachSetRoundsInItsOwnLaneOrder)
{
    const LaneOrderModel model(GetParam());
    std::mt19937 rng(31);
    for (int32_t len : kLengths)
        for (int32_t offset : kOffsets)
        {
            SCOPED_TRACE("len " + std::to_string(len) + ", offset " + std::to_string(offset));
            const auto size = static_cast<size_t>(len + offset + 1);
            const std::vector<double> src = randomDoubles(rng, size);
            const std::vector<double> taps1 = randomDoubles(rng, size);
            const std::vector<double> taps2 = randomDoubles(rng, size);
            const double* s = src.data() + offset;
            const double* t1 = taps1.data() + offset;
            const double* t2 = taps2.data() + offset;

            double single = 0.0, first = 0.0, second = 0.0;
            ASSERT_EQ(wide->single(s, t1, len, &single), status::ok);
            ASSERT_EQ(wide->pair(s, t1, t2, len, &first, &second), status::ok);
            EXPECT_EQ(single, model.single(s, t1, len));
            const auto [modelFirst, modelSecond] = model.pair(s, t1, t2, len);
            EXPECT_EQ(first, modelFirst);
            EXPECT_EQ(second, modelSecond);

            // Five outputs over two rows of taps (t1, then t2 as the row after): a group of
            // four without a wrap, then one alone; the last output wraps (row 1 of 2 is the
            // last), so its neighbour is row 0 one sample later.
            std::vector<double> rows(2 * static_cast<size_t>(len));
            std::copy(t1, t1 + len, rows.begin());
            std::copy(t2, t2 + len, rows.begin() + len);
            const int32_t offsets[5] = {0, 0, 1, 0, 0};
            const int32_t phases[5] = {0, 0, 0, 0, 1};
            const double fractions[5] = {0.25, 0.5, 0.75, 0.125, 0.375};
            double out[5] = {};
            ASSERT_EQ(wide->interpolate(s, rows.data(), len, 2, len, offsets, phases, fractions, out, 5), status::ok);
            for (int32_t k = 0; k < 5; ++k)
            {
                SCOPED_TRACE("output " + std::to_string(k));
                const double* at = s + offsets[k];
                double a = 0.0, b = 0.0;
                if (k < 4)
                {
                    a = model.grouped(at, rows.data(), len);
                    b = model.grouped(at, rows.data() + len, len);
                }
                else
                {
                    a = model.single(at, rows.data() + len, len);
                    b = model.single(at + 1, rows.data(), len);
                }
                EXPECT_EQ(out[k], (b - a) * fractions[k] + a);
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

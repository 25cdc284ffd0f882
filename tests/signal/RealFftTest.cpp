/*
 * Tests RealFft, which turns multichannel float frames (a Signal<float> with one row per channel)
 * of power-of-two length N into N/2 + 1 complex bins per channel and back again. The results are
 * checked against double-precision naive transforms from ReferenceDft.h. The object keeps one plan
 * for its current length and instruction-set cap: forward, inverse and their Into variants plan
 * again when the length differs, and release drops the plan. The inverse is unscaled, so forward
 * followed by inverse gives N times the frame. Later tests cover the Hann and square-root Hann
 * windows and the floorLog2 and decibelsToGain helpers.
 */
#include "signal/RealFft.h"

#include "signal/ReferenceDft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace tovel
{
namespace
{

using test::ComplexDouble;
using testing::FloatNear;
using testing::Pointwise;

// Float FFT error grows like eps * log2 N (about 1e-6 at N = 8192); 1e-5 leaves room for
// the twiddle rounding without hiding a wrong bin, which shows as an error near 1.
constexpr double kRelativeRmsTolerance = 1e-5;

// The frame length comes from the first channel, so callers pass channels of equal length. Each
// double is narrowed to float.
Signal<float> framesFrom(const std::vector<std::vector<double>>& channels)
{
    const auto n = static_cast<int32_t>(channels.front().size());
    Signal<float> frames(static_cast<int32_t>(channels.size()), n);
    for (size_t c = 0; c < channels.size(); ++c)
    {
        float* row = frames.getWritePointer(static_cast<int32_t>(c));
        for (int32_t i = 0; i < n; ++i)
            row[i] = static_cast<float>(channels[c][static_cast<size_t>(i)]);
    }
    return frames;
}

// Copies one channel's row into a vector so gmock matchers and relativeRmsError can compare it.
template <typename T>
std::vector<T> rowOf(const Signal<T>& signal, int32_t channel)
{
    const T* row = signal.getReadPointer(channel);
    return std::vector<T>(row, row + signal.getNumSamples());
}

// Draws 2 * bins values per channel, with the seed offset by the channel index, and pairs them as
// real and imaginary parts. The DC and Nyquist bins therefore get nonzero imaginary parts, which a
// real inverse has to ignore.
Signal<std::complex<float>> randomSpectra(int32_t channels, int32_t bins, unsigned seed)
{
    Signal<std::complex<float>> spectra(channels, bins);
    for (int32_t c = 0; c < channels; ++c)
    {
        const auto values = test::randomSamples(2 * static_cast<size_t>(bins), seed + static_cast<unsigned>(c));
        auto* row = spectra.getWritePointer(c);
        for (int32_t k = 0; k < bins; ++k)
            row[k] = {static_cast<float>(values[2 * static_cast<size_t>(k)]),
                      static_cast<float>(values[2 * static_cast<size_t>(k) + 1])};
    }
    return spectra;
}

// Two channels at every N from 2 to 8192. A real input must give DC and Nyquist bins whose
// imaginary part is exactly zero.
TEST(RealFftTest, ForwardMatchesNaiveDftForEveryPowerOfTwo)
{
    RealFft fft;
    for (int32_t n = 2; n <= 8192; n *= 2)
    {
        SCOPED_TRACE(testing::Message() << "N = " << n);
        const std::vector<std::vector<double>> channels{test::randomSamples(static_cast<size_t>(n), 3u),
                                                        test::randomSamples(static_cast<size_t>(n), 4u)};
        const auto spectra = fft.forward(framesFrom(channels));
        ASSERT_EQ(spectra.getNumChannels(), 2);
        // N real samples give N/2 + 1 bins, for example 4097 at N = 8192.
        ASSERT_EQ(spectra.getNumSamples(), n / 2 + 1);
        EXPECT_EQ(fft.getLength(), n);
        // The order is log2 N, for example 13 at N = 8192.
        EXPECT_EQ(fft.getOrder(), static_cast<int32_t>(std::log2(n)));
        for (int32_t c = 0; c < 2; ++c)
        {
            const auto got = rowOf(spectra, c);
            const auto error = test::relativeRmsError(got, test::naiveRealDft(channels[static_cast<size_t>(c)]));
            EXPECT_LT(error.relativeRms, kRelativeRmsTolerance) << "channel " << c << ", worst " << error.worst;
            EXPECT_EQ(got.front().imag(), 0.0f);
            EXPECT_EQ(got.back().imag(), 0.0f);
        }
    }
}

// For {3, 5}: X0 = 3 + 5 = 8 and X1 = 3 - 5 = -2. The unscaled inverse then gives 2 * {3, 5} = {6,
// 10}.
TEST(RealFftTest, TwoSampleFrameGivesSumAndDifference)
{
    RealFft fft;
    const auto spectra = fft.forward(framesFrom({{3.0, 5.0}}));
    EXPECT_EQ(rowOf(spectra, 0), (std::vector<std::complex<float>>{{8.0f, 0.0f}, {-2.0f, 0.0f}}));
    const auto frames = fft.inverse(spectra);
    EXPECT_EQ(rowOf(frames, 0), (std::vector<float>{6.0f, 10.0f}));
}

TEST(RealFftTest, InverseOfForwardIsNTimesTheFrameForEveryChannel)
{
    constexpr int32_t kChannels = 3;
    for (const int32_t n : {2, 4, 8, 32, 256, 1024, 4096})
    {
        SCOPED_TRACE(testing::Message() << "N = " << n);
        std::vector<std::vector<double>> channels;
        for (int32_t c = 0; c < kChannels; ++c)
            channels.push_back(test::randomSamples(static_cast<size_t>(n), 50u + static_cast<unsigned>(c)));
        RealFft fft;
        const auto frames = fft.inverse(fft.forward(framesFrom(channels)));
        ASSERT_EQ(frames.getNumChannels(), kChannels);
        ASSERT_EQ(frames.getNumSamples(), n);
        for (int32_t c = 0; c < kChannels; ++c)
        {
            // The reference is scaled by N because the inverse does not divide by N.
            std::vector<double> want(channels[static_cast<size_t>(c)]);
            for (auto& v : want)
                v *= n;
            const auto error = test::relativeRmsError(rowOf(frames, c), want);
            // Two float transforms, each within eps * log2 N of the N-scaled result.
            EXPECT_LT(error.relativeRms, kRelativeRmsTolerance) << "channel " << c << ", worst " << error.worst;
        }
    }
}

// The naive reference drops the imaginary parts of bins 0 and N/2. Setting them to 123 and -77
// must then leave the output bit-identical.
TEST(RealFftTest, InverseMatchesNaiveInverseAndIgnoresEdgeImaginaryParts)
{
    for (const int32_t n : {2, 4, 16, 512, 2048})
    {
        SCOPED_TRACE(testing::Message() << "N = " << n);
        const int32_t bins = n / 2 + 1;
        auto spectra = randomSpectra(2, bins, 7u);
        RealFft fft;
        const auto frames = fft.inverse(spectra);
        for (int32_t c = 0; c < 2; ++c)
        {
            const auto half = rowOf(spectra, c);
            const auto want = test::naiveHalfSpectrumInverse(std::vector<ComplexDouble>(half.begin(), half.end()));
            const auto error = test::relativeRmsError(rowOf(frames, c), want);
            EXPECT_LT(error.relativeRms, kRelativeRmsTolerance) << "channel " << c << ", worst " << error.worst;
        }

        // The edited copy goes through the inverse separately; `frames` was already computed from
        // the unedited spectra.
        auto changed = spectra;
        for (int32_t c = 0; c < 2; ++c)
        {
            auto* row = changed.getWritePointer(c);
            row[0].imag(123.0f);
            row[bins - 1].imag(-77.0f);
        }
        const auto framesAfter = fft.inverse(changed);
        for (int32_t c = 0; c < 2; ++c)
            EXPECT_EQ(rowOf(framesAfter, c), rowOf(frames, c)) << "channel " << c;
    }
}

// Plan count trace: forward at 512 makes 1. The inverse of 257 bins, forwardInto and inverseInto
// all keep 1. Forward at 64 makes 2, and the inverse of 257 bins goes back to 512 and makes 3.
// After release, forward makes 4.
TEST(RealFftTest, PlansOncePerLength)
{
    RealFft fft;
    EXPECT_FALSE(fft.hasPlan());
    EXPECT_EQ(fft.getLength(), 0);

    const Signal<float> frames(2, 512, 0.25f);
    auto spectra = fft.forward(frames);
    EXPECT_TRUE(fft.hasPlan());
    EXPECT_EQ(fft.getLength(), 512);
    EXPECT_EQ(fft.getPlanCount(), 1);

    // The inverse of the N/2 + 1 bins and further transforms of the same length reuse it.
    fft.inverse(spectra);
    fft.forwardInto(frames, spectra);
    Signal<float> out(2, 512);
    fft.inverseInto(spectra, out);
    EXPECT_EQ(fft.getPlanCount(), 1);
    EXPECT_EQ(fft.getLength(), 512);

    // Another length in either direction plans again.
    fft.forward(Signal<float>(1, 64, 1.0f));
    EXPECT_EQ(fft.getPlanCount(), 2);
    EXPECT_EQ(fft.getLength(), 64);
    fft.inverse(spectra);
    EXPECT_EQ(fft.getPlanCount(), 3);
    EXPECT_EQ(fft.getLength(), 512);

    fft.release();
    EXPECT_FALSE(fft.hasPlan());
    EXPECT_EQ(fft.getLength(), 0);
    const auto again = fft.forward(frames);
    EXPECT_EQ(fft.getPlanCount(), 4);
    EXPECT_TRUE(fft.hasPlan());
    // The re-planned transform is still right: a constant frame has only a DC bin.
    EXPECT_EQ(rowOf(again, 1)[0], std::complex<float>(128.0f, 0.0f));
    EXPECT_EQ(rowOf(again, 1)[1], std::complex<float>(0.0f, 0.0f));
}

// For each cap, the planned set never goes above the cap, equals the cap exactly when this CPU
// supports it, and is itself supported. The inverse plans again after release and reaches the same
// set, so the cap outlives release.
TEST(RealFftTest, CappedObjectPlansEveryLengthOnTheCappedPath)
{
    for (const InstructionSet cap : {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512})
    {
        SCOPED_TRACE(testing::Message() << "cap " << static_cast<int>(cap));
        RealFft fft(cap);
        EXPECT_EQ(fft.getInstructionSetCap(), cap);
        // Before any plan exists, getInstructionSet reports portable.
        EXPECT_EQ(fft.getInstructionSet(), InstructionSet::portable); // no plan yet
        // Long enough for every wide path; the cap holds across the plans that a change of
        // length makes, in either direction.
        for (const int32_t n : {1024, 4096, 2048})
        {
            SCOPED_TRACE(testing::Message() << "N = " << n);
            const std::vector<std::vector<double>> channels{test::randomSamples(static_cast<size_t>(n), 8u)};
            const auto spectra = fft.forward(framesFrom(channels));
            const InstructionSet planned = fft.getInstructionSet();
            // Instruction sets are compared by their enum order, with portable lowest.
            EXPECT_LE(static_cast<int>(planned), static_cast<int>(cap));
            EXPECT_EQ(planned == cap, instructionSetSupported(cap));
            EXPECT_TRUE(instructionSetSupported(planned));
            const auto error = test::relativeRmsError(rowOf(spectra, 0), test::naiveRealDft(channels[0]));
            EXPECT_LT(error.relativeRms, kRelativeRmsTolerance) << "worst " << error.worst;
            fft.release();
            fft.inverse(spectra);
            EXPECT_EQ(fft.getInstructionSet(), planned);
        }
    }

    // The uncapped object runs the widest set here; init with a cap narrows it from then on.
    RealFft fft;
    fft.init(1024);
    EXPECT_EQ(fft.getInstructionSet(), widestInstructionSet());
    // init with a cap replaces the stored cap, and later plans made by forward at a new length
    // keep it.
    fft.init(1024, InstructionSet::portable);
    EXPECT_EQ(fft.getInstructionSet(), InstructionSet::portable);
    EXPECT_EQ(fft.getInstructionSetCap(), InstructionSet::portable);
    fft.forward(Signal<float>(1, 512, 1.0f));
    EXPECT_EQ(fft.getLength(), 512);
    EXPECT_EQ(fft.getInstructionSet(), InstructionSet::portable);
    // A refused length leaves the cap and the plan as they were.
    EXPECT_THROW(fft.init(6, InstructionSet::avx512), std::invalid_argument);
    EXPECT_EQ(fft.getInstructionSetCap(), InstructionSet::portable);
    EXPECT_EQ(fft.getLength(), 512);
}

// Only powers of two from 2 upward are accepted. 1 << 25 is a power of two yet is refused, so
// there is an upper bound as well.
TEST(RealFftTest, RefusesLengthsItCannotTransformExactly)
{
    for (const int32_t n : {-4, 0, 1, 3, 6, 12, 1000, 1 << 25, INT32_MAX})
    {
        SCOPED_TRACE(testing::Message() << "N = " << n);
        RealFft fft;
        fft.init(16);
        EXPECT_THROW(fft.init(n), std::invalid_argument);
        // The refused call leaves the previous plan in place.
        EXPECT_TRUE(fft.hasPlan());
        EXPECT_EQ(fft.getLength(), 16);
        EXPECT_EQ(fft.getPlanCount(), 1);
    }

    RealFft fft;
    // An empty Signal is refused, just like the 6- and 1-sample frames.
    EXPECT_THROW(fft.forward(Signal<float>(1, 6, 1.0f)), std::invalid_argument);
    EXPECT_THROW(fft.forward(Signal<float>(1, 1, 1.0f)), std::invalid_argument);
    EXPECT_THROW(fft.forward(Signal<float>()), std::invalid_argument);
    // 4 bins would be a 6-sample frame; 1 bin a 0-sample frame.
    for (const int32_t bins : {0, 1, 4, 6})
    {
        SCOPED_TRACE(testing::Message() << "bins = " << bins);
        // b bins imply N = 2(b - 1), so 0 bins would be -2 samples and 6 bins would be 10 samples;
        // neither is an accepted length.
        EXPECT_THROW(fft.inverse(Signal<std::complex<float>>(1, bins)), std::invalid_argument);
    }
    // Refused calls never leave a plan behind.
    EXPECT_FALSE(fft.hasPlan());
}

TEST(RealFftTest, IntoVariantsWriteTheGivenStorageAndRefuseShortDestinations)
{
    RealFft fft;
    const Signal<float> frames(2, 16, 1.0f);

    Signal<std::complex<float>> spectra(2, 9);
    const auto* storage = spectra.getReadPointer(0);
    // forwardInto writes into the destination's existing storage; the row pointer must not change.
    fft.forwardInto(frames, spectra);
    EXPECT_EQ(spectra.getReadPointer(0), storage);
    // Sixteen ones sum to a DC bin of 16.
    EXPECT_EQ(spectra.getReadPointer(1)[0], std::complex<float>(16.0f, 0.0f));

    // Written through a shared handle, the other holder keeps its values.
    const auto kept = spectra;
    // Writing through `spectra` leaves the copy in `kept` at 16, while `spectra` gets 2 * 16 = 32.
    fft.forwardInto(Signal<float>(2, 16, 2.0f), spectra);
    EXPECT_EQ(kept.getReadPointer(0)[0], std::complex<float>(16.0f, 0.0f));
    EXPECT_EQ(spectra.getReadPointer(0)[0], std::complex<float>(32.0f, 0.0f));

    Signal<float> out(2, 16, 0.0f);
    const auto keptOut = out;
    fft.inverseInto(spectra, out);
    // An unscaled inverse of a spectrum with only a DC bin of 32 gives 32 in every sample.
    EXPECT_THAT(rowOf(out, 1), testing::Each(32.0f));
    EXPECT_THAT(rowOf(keptOut, 1), testing::Each(0.0f));

    Signal<std::complex<float>> fewRows(1, 9);
    Signal<std::complex<float>> fewBins(2, 8);
    // Destinations with fewer rows than the frames, or fewer than N/2 + 1 bins (here 9), are
    // refused; the same holds for inverse outputs short of N samples or rows.
    EXPECT_THROW(fft.forwardInto(frames, fewRows), std::invalid_argument);
    EXPECT_THROW(fft.forwardInto(frames, fewBins), std::invalid_argument);
    Signal<float> shortRows(2, 15);
    Signal<float> oneRow(1, 16);
    EXPECT_THROW(fft.inverseInto(spectra, shortRows), std::invalid_argument);
    EXPECT_THROW(fft.inverseInto(spectra, oneRow), std::invalid_argument);
}

// ---- Windows ----------------------------------------------------------------------

// The listed values are rounded to 7 decimals.
constexpr float kListedValueTolerance = 1e-7f;

// The Hann window here is sin^2(pi (i + 0.5) / n), with no zero endpoints. For n = 4 and i = 0
// that is sin^2(pi/8) = 0.1464466.
TEST(WindowTest, HannWindowHasTheListedValues)
{
    struct Row
    {
        int32_t n;
        std::vector<float> values;
    };
    const Row rows[] = {
        {4, {0.1464466f, 0.8535534f, 0.8535534f, 0.1464466f}},
        {8, {0.0380602f, 0.3086583f, 0.6913417f, 0.9619398f, 0.9619398f, 0.6913417f, 0.3086583f, 0.0380602f}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "n = " << row.n);
        const auto window = makeHannWindow(row.n);
        ASSERT_EQ(window.getNumChannels(), 1);
        EXPECT_THAT(rowOf(window, 0), Pointwise(FloatNear(kListedValueTolerance), row.values));
    }
}

// Each row is sin(pi (i + 0.5) / n), for example sin(pi/8) = 0.3826834 at n = 4, and every row is
// identical.
TEST(WindowTest, SqrtHannWindowHasEqualRowsWithTheListedValues)
{
    const auto window = makeSqrtHannWindow(2, 4);
    ASSERT_EQ(window.getNumChannels(), 2);
    ASSERT_EQ(window.getNumSamples(), 4);
    const std::vector<float> listed{0.3826834f, 0.9238795f, 0.9238795f, 0.3826834f};
    EXPECT_THAT(rowOf(window, 0), Pointwise(FloatNear(kListedValueTolerance), listed));
    EXPECT_EQ(rowOf(window, 1), rowOf(window, 0));
}

TEST(WindowTest, WindowsFollowTheFormulaAndOverlapToOne)
{
    for (const int32_t n : {2, 6, 64, 480, 1024})
    {
        SCOPED_TRACE(testing::Message() << "n = " << n);
        const auto hann = rowOf(makeHannWindow(n), 0);
        const auto sqrtHann = makeSqrtHannWindow(3, n);
        std::vector<float> want(static_cast<size_t>(n));
        std::vector<float> wantSqrt(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
        {
            // The half-sample offset keeps every value above zero and makes the window symmetric
            // about its centre.
            const double s = std::sin(std::numbers::pi * (i + 0.5) / n);
            want[static_cast<size_t>(i)] = static_cast<float>(s * s);
            wantSqrt[static_cast<size_t>(i)] = static_cast<float>(std::abs(s));
        }
        // Both sides are one float rounding of nearly the same double.
        constexpr float kOneRounding = 1.2e-7f;
        EXPECT_THAT(hann, Pointwise(FloatNear(kOneRounding), want));
        for (int32_t r = 0; r < 3; ++r)
            EXPECT_THAT(rowOf(sqrtHann, r), Pointwise(FloatNear(kOneRounding), wantSqrt)) << "row " << r;

        const auto root = rowOf(sqrtHann, 0);
        for (int32_t i = 0; i < n; ++i)
        {
            const auto a = static_cast<size_t>(i);
            const auto mirror = static_cast<size_t>(n - 1 - i);
            EXPECT_NEAR(hann[a], hann[mirror], kOneRounding) << "i = " << i;
            EXPECT_GT(hann[a], 0.0f) << "i = " << i;
            // i pairs with i + n/2: sin^2(a) + sin^2(a + pi/2) = sin^2(a) + cos^2(a) = 1. So Hann
            // windows at a hop of n/2 sum to one, and so do the squares of the root window.
            if (i < n / 2)
            {
                const auto half = static_cast<size_t>(i + n / 2);
                // Two roundings each, and a square for the root window.
                EXPECT_NEAR(hann[a] + hann[half], 1.0f, 2.5e-7f) << "i = " << i;
                EXPECT_NEAR(root[a] * root[a] + root[half] * root[half], 1.0f, 5e-7f) << "i = " << i;
            }
        }
    }
}

TEST(WindowTest, EmptyLengthsAndRowCounts)
{
    EXPECT_EQ(makeHannWindow(0).getNumSamples(), 0);
    EXPECT_EQ(makeSqrtHannWindow(2, 0).getNumChannels(), 2);
    // A zero-length window still has its rows but no storage block.
    EXPECT_FALSE(makeSqrtHannWindow(2, 0).hasBlock());
    EXPECT_THROW(makeSqrtHannWindow(0, 8), std::invalid_argument);
    EXPECT_THROW(makeSqrtHannWindow(-1, 8), std::invalid_argument);
}

// ---- Numeric helpers --------------------------------------------------------------

TEST(NumericHelpersTest, FloorLog2)
{
    struct Row
    {
        int32_t n;
        int32_t expected;
    };
    // Zero and negative inputs give 0. 767 gives 9 because 512 <= 767 < 1024, and INT32_MAX gives
    // 30.
    const Row rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {767, 9}, {768, 9},
                        {1024, 10}, {INT32_MAX, 30}, {-1, 0}, {INT32_MIN, 0}};
    for (const auto& row : rows)
        EXPECT_EQ(floorLog2(row.n), row.expected) << "n = " << row.n;
}

TEST(NumericHelpersTest, DecibelsToGain)
{
    // The gain is 10^(dB / 20), so 0 dB gives exactly 1 and 20 dB gives exactly 10.
    EXPECT_EQ(decibelsToGain(0.0f), 1.0f);
    EXPECT_EQ(decibelsToGain(20.0f), 10.0f);
    EXPECT_NEAR(decibelsToGain(-6.0f), 0.5011872f, kListedValueTolerance);
    // 7 decimals of a value near 2.
    EXPECT_NEAR(decibelsToGain(6.0f), 1.9952624f, 2e-7f);
}

} // namespace
} // namespace tovel

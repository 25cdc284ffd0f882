/*
 * Checks a sample rate converter that turns blocks of float channels into blocks at another rate
 * by filtering through a bank of 64 windowed-sinc positions. Helpers copy per-channel vectors into
 * Signal blocks, push them through process in chosen block sizes and gather what comes back per
 * channel. The groups cover the filter design, equal-rate delay, independence from block sizes,
 * reset, accuracy on sines and stopband suppression, refused formats and blocks, and the
 * raw-pointer overload of process. Further groups check exact results of the portable path,
 * agreement of wider instruction sets, and steady running without heap calls. A converter only
 * gives output after configure; before that it just queues blocks.
 */
#include "engine/SampleRateConversion.h"

// Replaces the program's allocation functions with counting ones (only this file of the
// engine tests includes it).
#include "support/HeapCallCounter.h"

#include "support/ElementsNear.h"
#include "support/InstructionSetSkip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovel
{
namespace
{

using Rows = std::vector<std::vector<float>>;

// Used for the sine phases and the windowed-sinc reference, so both sides of each comparison work
// with the same double.
constexpr double kPi = std::numbers::pi;

// Builds the format that configure takes from a channel count and a rate. The tests always give
// input and output the same channel count unless they are checking the refusal.
AudioFormat makeFormat(int32_t channels, double rate)
{
    AudioFormat format;
    format.setChannelCount(channels);
    format.sampleRate = rate;
    return format;
}

// Fails the test when configure refuses the pair. ASSERT_TRUE can only be used in a function
// returning void, which is why this helper returns nothing.
void configureOrFail(SampleRateConversion& converter, int32_t channels, double inRate, double outRate)
{
    ASSERT_TRUE(converter.configure(makeFormat(channels, inRate), makeFormat(channels, outRate)));
}

// Copies samples [start, start + length) of every row into a new Signal with one channel per row.
// Each row must hold at least start + length samples.
Signal<float> toSignal(const Rows& rows, size_t start, size_t length)
{
    Signal<float> s(static_cast<int32_t>(rows.size()), static_cast<int32_t>(length));
    for (size_t c = 0; c < rows.size(); ++c)
    {
        float* dst = s.getWritePointer(static_cast<int32_t>(c));
        for (size_t i = 0; i < length; ++i)
            dst[i] = rows[c][start + i];
    }
    return s;
}

// Appends each channel of a returned block to the matching row. It grows `collected` first, so an
// empty Rows can take the first block. A block with zero channels adds nothing.
void append(Rows& collected, const Signal<float>& block)
{
    if (collected.size() < static_cast<size_t>(block.getNumChannels()))
        collected.resize(static_cast<size_t>(block.getNumChannels()));
    for (int32_t c = 0; c < block.getNumChannels(); ++c)
    {
        const float* src = block.getReadPointer(c);
        collected[static_cast<size_t>(c)].insert(collected[static_cast<size_t>(c)].end(), src,
                                                 src + block.getNumSamples());
    }
}

// Pushes `rows` through the converter in blocks of the given sizes (the last size repeats)
// and returns everything it gave back, per channel.
Rows runInBlocks(SampleRateConversion& converter, const Rows& rows, const std::vector<size_t>& sizes)
{
    // One row per input channel, so channels stay in place even when every block comes back empty.
    Rows collected(rows.size());
    // All rows are taken to have the first row's length, and `rows` must not be empty.
    const size_t total = rows.front().size();
    size_t start = 0;
    for (size_t k = 0; start < total; ++k)
    {
        // With sizes {500} every block is 500 long. With {500, 333, 1024} the blocks are 500, 333
        // and then 1024 until the end. The last block is cut to what is left.
        const size_t length = std::min(sizes[std::min(k, sizes.size() - 1)], total - start);
        append(collected, converter.process(toSignal(rows, start, length)));
        start += length;
    }
    return collected;
}

// Each channel gets the same sine shifted by 0.3 rad per channel index, so a mixed-up channel
// would show. The quality test rebuilds the ideal output with the same shift.
Rows sineRows(int32_t channels, size_t length, double frequency, double rate, double amplitude)
{
    Rows rows(static_cast<size_t>(channels), std::vector<float>(length));
    for (size_t c = 0; c < rows.size(); ++c)
        for (size_t n = 0; n < length; ++n)
        {
            // Here n counts samples at `rate`, so the phase advances 2 pi frequency / rate per
            // sample.
            const double phase = 2.0 * kPi * frequency * static_cast<double>(n) / rate + 0.3 * static_cast<double>(c);
            rows[c][n] = static_cast<float>(amplitude * std::sin(phase));
        }
    return rows;
}

// ---- Filter design --------------------------------------------------------------------

struct DesignRow
{
    double inRate;
    double outRate;
    // Expected tap count. The rows show it follows the input rate, not the output rate: 48 kHz in
    // gives 72 taps both to 16 kHz and to 48 kHz.
    int32_t taps;
    // Expected latency. In every row it equals taps / 2 + 1, for example 72 / 2 + 1 = 37 and 4 / 2
    // + 1 = 3.
    int32_t latency;
    float cutoff; // the float the design should reach, written out
};

// GoogleTest finds this overload by argument lookup and uses it to name the parameter in failure
// messages.
void PrintTo(const DesignRow& row, std::ostream* os)
{
    *os << row.inRate << " Hz -> " << row.outRate << " Hz";
}

class SampleRateDesign : public testing::TestWithParam<DesignRow>
{
};

TEST_P(SampleRateDesign, TapsLatencyAndCutoffFollowTheRates)
{
    const DesignRow row = GetParam();
    SampleRateConversion converter;
    // Mono is enough here, since the design depends only on the two rates.
    configureOrFail(converter, 1, row.inRate, row.outRate);
    EXPECT_EQ(converter.getNumTaps(), row.taps);
    // The test expects -1 here for every row, equal rates included.
    EXPECT_EQ(converter.getLatency(), row.latency);
    EXPECT_EQ(converter.getIdentityPhase(), -1) << "a 95 % cutoff never gives a pure delay";
    // The centre tap of position 0 is the cutoff itself (sinc 1, window 1).
    const Signal<double>& bank = converter.getFilterBank();
    ASSERT_EQ(bank.getNumChannels(), 64);
    ASSERT_EQ(bank.getNumSamples(), row.taps);
    // In position 0 the centre tap sits at time 0, where sinc and window are both 1, so the tap
    // equals the cutoff exactly. For 48 to 16 kHz that is float(16000 / 48000) * 0.95f, written as
    // 0.31666666f. Upsampling rows keep 0.95.
    EXPECT_EQ(bank.getReadPointer(0)[row.taps / 2], static_cast<double>(row.cutoff));
    // With 72 taps, 36 zeros wait in the queue before any input arrives. The latency of 37 is one
    // more than that.
    EXPECT_EQ(converter.getQueuedSamples(), row.taps / 2) << "the queue is primed with numTaps / 2 zeros";
}

// The 3000 Hz row has only 4 taps, which checks the small end of the design.
INSTANTIATE_TEST_SUITE_P(Rates, SampleRateDesign,
                         testing::Values(DesignRow{48000, 16000, 72, 37, 0.31666666f},
                                         DesignRow{16000, 48000, 24, 13, 0.95f},
                                         DesignRow{44100, 48000, 66, 34, 0.95f},
                                         DesignRow{48000, 48000, 72, 37, 0.95f},
                                         DesignRow{3000, 3000, 4, 3, 0.95f}));

// Recomputes every tap of every position at 44.1 to 48 kHz from the formula: a Gaussian of sigma
// 0.1 * taps times cutoff times sinc(pi cutoff t).
TEST(SampleRateDesign, BankMatchesTheWindowedSincFormula)
{
    SampleRateConversion converter;
    configureOrFail(converter, 1, 44100, 32000);
    const int32_t taps = converter.getNumTaps();
    ASSERT_EQ(taps, 66);
    const Signal<double>& bank = converter.getFilterBank();
    // The cutoff is formed in float, out/in rounded to float and then times 0.95f, and only then
    // widened to double, the same way the design test expects it.
    const double cutoff = static_cast<double>(static_cast<float>(32000.0 / 44100.0) * 0.95f);
    // 0.1f * 66.0f is computed in float, giving a sigma of about 6.6 taps.
    const double sigma = static_cast<double>(0.1f * 66.0f);
    for (int32_t p = 0; p < 64; ++p)
    {
        for (int32_t j = 0; j < taps; ++j)
        {
            // Tap j of position p sits at time j - taps / 2 - p / 64, in input samples. For
            // example, p = 32 and j = 33 give t = -0.5.
            const double t = (j - taps / 2) - p / 64.0;
            const double x = kPi * cutoff * t;
            const double reference =
                std::exp(-t * t / (2.0 * sigma * sigma)) * cutoff * (x == 0.0 ? 1.0 : std::sin(x) / x);
            // Same formula, different evaluation order: a few ulps of a value below 1.
            ASSERT_NEAR(bank.getReadPointer(p)[j], reference, 1e-15) << "position " << p << " tap " << j;
        }
    }
}

// Checks two facts of the bank at 48 to 16 kHz: its positions mirror each other, and each position
// adds up to about 1.
TEST(SampleRateDesign, PositionsMirrorEachOtherAndEachHasUnitGain)
{
    SampleRateConversion converter;
    configureOrFail(converter, 1, 48000, 16000);
    const int32_t taps = converter.getNumTaps();
    const Signal<double>& bank = converter.getFilterBank();
    // Position 0 is skipped because its mirror would be position 64, which the bank does not hold.
    for (int32_t p = 1; p < 64; ++p)
    {
        SCOPED_TRACE(p);
        // Position p at tap j sits at the mirrored time of position 64 - p at tap N + 1 - j.
        for (int32_t j = 2; j < taps; ++j)
            ASSERT_NEAR(bank.getReadPointer(p)[j], bank.getReadPointer(64 - p)[taps + 1 - j], 1e-15) << "tap " << j;
    }
    // The sum of a position's taps is its gain for a constant input.
    for (int32_t p = 0; p < 64; ++p)
    {
        double sum = 0.0;
        for (int32_t j = 0; j < taps; ++j)
            sum += bank.getReadPointer(p)[j];
        // The taps are not normalised; the Gaussian window's smoothing keeps the DC gain
        // within 1e-4 of one (measured: well inside).
        EXPECT_NEAR(sum, 1.0, 1e-4) << "position " << p;
    }
}

// ---- Equal rates -----------------------------------------------------------------------

TEST(SampleRateEqualRates, OutputIsTheInputAfterTheLatency)
{
    // Stereo at equal rates: the outputs are expected to be the input samples unchanged, only
    // delayed.
    SampleRateConversion converter;
    configureOrFail(converter, 2, 48000, 48000);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    Rows input(2, std::vector<float>(400));
    for (auto& row : input)
        for (float& v : row)
            v = any(rng);

    // 100 samples in: 100 - 37 out.
    const Signal<float> first = converter.process(toSignal(input, 0, 100));
    // The first call gives queued - taps - 1 outputs: 36 primed zeros + 100 inputs - 72 - 1 = 63.
    EXPECT_EQ(first.getNumSamples(), 63);
    // Every later block returns as many as it brings.
    Rows collected;
    append(collected, first);
    // Five blocks of 60 (starting at 100, 160, 220, 280 and 340) add 300 samples to the first 63.
    for (size_t start = 100; start < 400; start += 60)
    {
        const Signal<float> block = converter.process(toSignal(input, start, 60));
        EXPECT_EQ(block.getNumSamples(), 60);
        append(collected, block);
    }
    for (size_t c = 0; c < 2; ++c)
    {
        // 63 + 5 * 60 = 363 outputs, matching the first 363 inputs exactly, with no tolerance.
        ASSERT_EQ(collected[c].size(), 363u);
        EXPECT_THAT(collected[c], testing::ElementsAreArray(input[c].data(), 363)) << "channel " << c;
    }
}

// Mono ramp 1, 2, 3, …, so any lost or repeated sample shows as a wrong value.
TEST(SampleRateEqualRates, ShortFirstBlockReturnsNothingAndTheNextCatchesUp)
{
    SampleRateConversion converter;
    configureOrFail(converter, 1, 48000, 48000);
    Rows input(1, std::vector<float>(60));
    for (size_t n = 0; n < 60; ++n)
        input[0][n] = static_cast<float>(n) + 1.0f;
    const Signal<float> first = converter.process(toSignal(input, 0, 30));
    // A 30-sample block leaves 36 + 30 = 66 queued, which is fewer than taps + 1 = 73, so no
    // output can be formed yet.
    EXPECT_EQ(first.getNumSamples(), 0);
    EXPECT_EQ(converter.getQueuedSamples(), 36 + 30);
    const Signal<float> second = converter.process(toSignal(input, 30, 30));
    // After the second block 96 are queued, so the total output count is 96 - 73 = 23 = 60 - 37.
    // All 23 come in this one call.
    ASSERT_EQ(second.getNumSamples(), 60 - 37);
    for (int32_t i = 0; i < second.getNumSamples(); ++i)
        EXPECT_EQ(second.getReadPointer(0)[i], input[0][static_cast<size_t>(i)]);
}

// ---- Streaming -------------------------------------------------------------------------

struct RatePair
{
    double inRate;
    double outRate;
};

void PrintTo(const RatePair& row, std::ostream* os)
{
    *os << row.inRate << " Hz -> " << row.outRate << " Hz";
}

// Names the instances as "48000to16000" and the like. The rates are cut to int, so fractional
// rates would share a name.
std::string rateName(const testing::TestParamInfo<RatePair>& info)
{
    return std::to_string(static_cast<int>(info.param.inRate)) + "to" +
           std::to_string(static_cast<int>(info.param.outRate));
}

class SampleRateStreaming : public testing::TestWithParam<RatePair>
{
};

// The same 6000-sample stereo noise goes through one converter in a single block and through
// another in random blocks of 1 to 700 samples. The two output sequences must match.
TEST_P(SampleRateStreaming, BlockSizesDoNotChangeTheOutputSequence)
{
    const RatePair rates = GetParam();
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    Rows input(2, std::vector<float>(6000));
    for (auto& row : input)
        for (float& v : row)
            v = any(rng);

    SampleRateConversion whole;
    configureOrFail(whole, 2, rates.inRate, rates.outRate);
    // A single block covering the whole input serves as the reference.
    const Rows reference = runInBlocks(whole, input, {input[0].size()});

    // The 200 random sizes average about 350, which covers the 6000 samples, and runInBlocks
    // repeats the last size if needed.
    std::uniform_int_distribution<size_t> blockSize(1, 700);
    std::vector<size_t> sizes;
    for (int k = 0; k < 200; ++k)
        sizes.push_back(blockSize(rng));
    SampleRateConversion split;
    configureOrFail(split, 2, rates.inRate, rates.outRate);
    const Rows pieces = runInBlocks(split, input, sizes);

    for (size_t c = 0; c < 2; ++c)
    {
        SCOPED_TRACE(c);
        // The count rule does not look at the read position's fraction, so the last call
        // may stop up to one input sample (1 / step outputs) earlier or later; the rest
        // would come with the next block.
        const size_t common = std::min(reference[c].size(), pieces[c].size());
        // For 16 to 48 kHz the allowed length difference is ceil(3) + 1 = 4 outputs. For 48 to 16
        // kHz it is ceil(0.33) + 1 = 2.
        const auto slack = static_cast<size_t>(std::ceil(rates.outRate / rates.inRate)) + 1;
        EXPECT_LE(std::max(reference[c].size(), pieces[c].size()) - common, slack);
        // Makes sure the comparison covers a real stretch of output and not an almost empty one.
        ASSERT_GT(common, 1000u);
        // Rounding of the read position may move the float-rounded phase fraction by one
        // float ulp: at most about 1e-7 of the difference between neighbouring positions.
        EXPECT_THAT(std::vector<float>(pieces[c].begin(), pieces[c].begin() + static_cast<long>(common)),
                    testing::Pointwise(testing::FloatNear(1e-6f),
                                       std::vector<float>(reference[c].begin(),
                                                          reference[c].begin() + static_cast<long>(common))));
    }
}

// A reset converter must repeat its earlier output exactly, in the same blocks of 257.
TEST_P(SampleRateStreaming, ResetReturnsToTheConfiguredState)
{
    const RatePair rates = GetParam();
    const Rows input = sineRows(1, 3000, 440.0, rates.inRate, 0.5);
    SampleRateConversion converter;
    configureOrFail(converter, 1, rates.inRate, rates.outRate);
    const Rows first = runInBlocks(converter, input, {257});
    // After reset the queue holds only the primed zeros, and the read position is back at 0.
    converter.reset();
    EXPECT_EQ(converter.getQueuedSamples(), converter.getNumTaps() / 2);
    EXPECT_EQ(converter.getReadPosition(), 0.0);
    const Rows second = runInBlocks(converter, input, {257});
    // Exact equality of the Rows, float for float, in every channel.
    EXPECT_EQ(first, second);
}

// Covers three downsampling cases, one upsampling case and two ratios near 1.
INSTANTIATE_TEST_SUITE_P(Rates, SampleRateStreaming,
                         testing::Values(RatePair{48000, 16000}, RatePair{16000, 48000}, RatePair{44100, 48000},
                                         RatePair{48000, 44100}),
                         rateName);

// ---- Quality on sines ------------------------------------------------------------------

struct SineRow
{
    double inRate;
    double outRate;
    double frequency;
    double bound; // largest error against the ideal sine, relative to the amplitude
};

void PrintTo(const SineRow& row, std::ostream* os)
{
    *os << row.frequency << " Hz sine, " << row.inRate << " Hz -> " << row.outRate << " Hz";
}

class SampleRateQuality : public testing::TestWithParam<SineRow>
{
};

// A 1 kHz sine goes through the converter. Each output is compared with the exact sine at the time
// that output stands for, and the worst error, relative to the amplitude, must stay within the
// row's bound.
TEST_P(SampleRateQuality, OutputFollowsTheIdealSineAtTheOutputRate)
{
    const SineRow row = GetParam();
    const double amplitude = 0.5;
    // For example, 48000 / 2 = 24000 input samples, 12000 of them ahead of each amplitude peak.
    const size_t length = static_cast<size_t>(row.inRate / 2); // half a second
    const Rows input = sineRows(2, length, row.frequency, row.inRate, amplitude);
    SampleRateConversion converter;
    configureOrFail(converter, 2, row.inRate, row.outRate);
    const Rows output = runInBlocks(converter, input, {512});
    // Input samples per output: 3 for 48 to 16 kHz, 1/3 for 16 to 48 kHz, and 0.91875 for 44.1 to
    // 48 kHz.
    const double step = row.inRate / row.outRate;
    const double taps = converter.getNumTaps();

    for (size_t c = 0; c < 2; ++c)
    {
        SCOPED_TRACE(c);
        double worst = 0.0;
        size_t worstIndex = 0;
        size_t checked = 0;
        for (size_t i = 0; i < output[c].size(); ++i)
        {
            // Output i is the input at time i * step; it has settled once the filter no
            // longer reaches the primed zeros (numTaps / 2 back from that time).
            const double time = static_cast<double>(i) * step;
            // Skips the outputs whose filter still reaches the primed zeros. With 72 taps at step
            // 3, outputs 0 to 23 are skipped.
            if (time < taps)
                continue;
            const double ideal =
                amplitude * std::sin(2.0 * kPi * row.frequency * time / row.inRate + 0.3 * static_cast<double>(c));
            const double error = std::fabs(static_cast<double>(output[c][i]) - ideal);
            if (error > worst)
                worst = error, worstIndex = i;
            ++checked;
        }
        // At least a quarter second of settled output must have been checked, so a bound met on a
        // handful of samples cannot pass.
        ASSERT_GT(checked, static_cast<size_t>(row.outRate / 4));
        EXPECT_LE(worst / amplitude, row.bound) << "worst at output index " << worstIndex;
        // Stores the measured error in the test's XML result, one property per channel.
        RecordProperty("worstRelativeError" + std::to_string(c), testing::PrintToString(worst / amplitude));
    }
}

// Measured worst errors relative to the amplitude: 3.6e-8 (48 to 16 kHz, every output on
// position 0, so only float rounding), 4.2e-6 (16 to 48 kHz, linear interpolation between
// positions 1/64 of an input sample apart: (2 pi 1000 / (64 * 16000))^2 / 8 = 4.7e-6) and
// 6.3e-7 (44.1 to 48 kHz: the same error, 2.76^2 times smaller). Bounds leave a factor of
// about 3; a timing error of one 1/64 position would already give 2e-3.
INSTANTIATE_TEST_SUITE_P(Rates, SampleRateQuality,
                         testing::Values(SineRow{48000, 16000, 1000, 1.5e-7}, SineRow{16000, 48000, 1000, 1.2e-5},
                                         SineRow{44100, 48000, 1000, 2e-6}),
                         [](const testing::TestParamInfo<SineRow>& row) {
                             return std::to_string(static_cast<int>(row.param.inRate)) + "to" +
                                    std::to_string(static_cast<int>(row.param.outRate));
                         });

// A 20 kHz tone at 48 kHz lies above the 8 kHz Nyquist of the 16 kHz output. Its remaining RMS is
// measured in dB against the input's RMS.
TEST(SampleRateQuality, ToneAboveTheOutputNyquistIsSuppressed)
{
    const double amplitude = 0.5;
    // 24000 samples is half a second.
    const Rows input = sineRows(1, 24000, 20000.0, 48000.0, amplitude);
    SampleRateConversion converter;
    configureOrFail(converter, 1, 48000, 16000);
    const Rows output = runInBlocks(converter, input, {480});
    double sumSquares = 0.0;
    size_t n = 0;
    // At step 3, output 40 reads from input time 120, beyond the 72 taps.
    for (size_t i = 40; i < output[0].size(); ++i) // settled: 3 * 40 input samples > 72 taps
    {
        sumSquares += static_cast<double>(output[0][i]) * static_cast<double>(output[0][i]);
        ++n;
    }
    // Half a second at 16 kHz gives about 8000 outputs. More than 7000 must remain after the first
    // 40 are skipped.
    ASSERT_GT(n, 7000u);
    const double rmsOut = std::sqrt(sumSquares / static_cast<double>(n));
    // amplitude / sqrt(2) is the RMS of the input sine, so 0 dB would mean the tone passed
    // unchanged.
    const double attenuationDb = 20.0 * std::log10(rmsOut / (amplitude / std::sqrt(2.0)));
    RecordProperty("attenuationDb", testing::PrintToString(attenuationDb));
    // 20 kHz lies 12.4 kHz above the 7.6 kHz cutoff; measured -154 dB, the float rounding
    // floor. -130 dB keeps margin; a missing or misplaced cutoff would pass the tone near 0 dB.
    EXPECT_LT(attenuationDb, -130.0);
}

// Checks that outputs beyond the float range come out clamped to ±FLT_MAX rather than as
// infinities.
TEST(SampleRateQuality, ValuesBeyondTheFloatRangeSaturate)
{
    // A full-scale square wave at the float limit overshoots it in the filter (the sinc's
    // negative lobes), so the double result exceeds FLT_MAX before narrowing.
    Rows input(1, std::vector<float>(4000));
    for (size_t n = 0; n < input[0].size(); ++n)
        input[0][n] = (n / 40) % 2 == 0 ? FLT_MAX : -FLT_MAX;
    SampleRateConversion converter;
    configureOrFail(converter, 1, 48000, 16000);
    const Rows output = runInBlocks(converter, input, {4000});
    ASSERT_FALSE(output[0].empty());
    for (float v : output[0])
        ASSERT_TRUE(std::isfinite(v));
    // Both limits must actually be reached, so the overshoot did happen and was clamped.
    EXPECT_EQ(*std::max_element(output[0].begin(), output[0].end()), FLT_MAX);
    EXPECT_EQ(*std::min_element(output[0].begin(), output[0].end()), -FLT_MAX);
}

// ---- Refusals and degenerate set-ups -----------------------------------------------------

TEST(SampleRateConfigure, DifferentChannelCountsAreRefusedAndChangeNothing)
{
    // Starts from a working 44.1 to 48 kHz mono set-up whose values the checks below compare
    // against.
    SampleRateConversion converter;
    configureOrFail(converter, 1, 44100, 48000);
    // The input has 2 channels and the output 1. The refusal shows as false rather than an
    // exception.
    EXPECT_FALSE(converter.configure(makeFormat(2, 48000), makeFormat(1, 16000)));
    EXPECT_EQ(converter.getInputFormat().getChannelCount(), 1);
    EXPECT_EQ(converter.getInputFormat().sampleRate, 44100.0);
    EXPECT_EQ(converter.getOutputFormat().sampleRate, 48000.0);
    EXPECT_EQ(converter.getNumTaps(), 66);
    EXPECT_EQ(converter.getLatency(), 34);
    // Still the primed 66 / 2 zeros of the old design.
    EXPECT_EQ(converter.getQueuedSamples(), 33);
}

// Unlike a channel mismatch, this rate makes configure throw std::invalid_argument. The earlier 48
// to 16 kHz design must still be in place afterwards.
TEST(SampleRateConfigure, InputRateTooHighForTheBankIsRefusedAndChangesNothing)
{
    SampleRateConversion converter;
    configureOrFail(converter, 1, 48000, 16000);
    EXPECT_THROW(converter.configure(makeFormat(1, 1e13), makeFormat(1, 48000)), std::invalid_argument);
    EXPECT_EQ(converter.getInputFormat().sampleRate, 48000.0);
    EXPECT_EQ(converter.getNumTaps(), 72);
}

// A mono block sent to a stereo converter in the middle of a stream must throw. The queue and read
// position must stay untouched, so the rest of the stream matches an undisturbed run.
TEST(SampleRateProcess, BlockWithOtherChannelCountIsRefusedAndLeavesTheQueue)
{
    const Rows stereo = sineRows(2, 2000, 300.0, 48000.0, 0.5);
    SampleRateConversion reference;
    configureOrFail(reference, 2, 48000, 16000);
    // The reference converter receives the same four stereo blocks of 500 samples with nothing in
    // between.
    const Rows expected = runInBlocks(reference, stereo, {500});

    SampleRateConversion converter;
    configureOrFail(converter, 2, 48000, 16000);
    Rows collected;
    append(collected, converter.process(toSignal(stereo, 0, 500)));
    // Queue length and read position are recorded just before the refused call, to show it changed
    // neither.
    const int64_t queued = converter.getQueuedSamples();
    const double position = converter.getReadPosition();
    const Rows mono = sineRows(1, 100, 300.0, 48000.0, 0.5);
    EXPECT_THROW(converter.process(toSignal(mono, 0, 100)), std::invalid_argument);
    EXPECT_EQ(converter.getQueuedSamples(), queued);
    EXPECT_EQ(converter.getReadPosition(), position);
    for (size_t start = 500; start < 2000; start += 500)
        append(collected, converter.process(toSignal(stereo, start, 500)));
    // Exact equality of every sample collected, first block included.
    EXPECT_EQ(collected, expected) << "the refused block must not disturb the stream";
}

// Both a default Signal and one with 2 channels but no samples count as empty.
TEST(SampleRateProcess, EmptyBlockReturnsEmptyAndQueuesNothing)
{
    SampleRateConversion converter;
    configureOrFail(converter, 2, 48000, 16000);
    for (const Signal<float>& empty : {Signal<float>(), Signal<float>(2, 0)})
    {
        const Signal<float> out = converter.process(empty);
        EXPECT_EQ(out.getNumChannels(), 0);
        EXPECT_EQ(out.getNumSamples(), 0);
        // The queue stays at the 36 primed zeros of the 72-tap design.
        EXPECT_EQ(converter.getQueuedSamples(), 36);
    }
}

// Before configure, the converter only queues what it receives and never returns samples.
TEST(SampleRateProcess, UnconfiguredConverterQueuesBlocksAndReturnsNothing)
{
    SampleRateConversion converter;
    EXPECT_EQ(converter.getNumTaps(), 0);
    // With no taps the latency reads 0 / 2 + 1 = 1.
    EXPECT_EQ(converter.getLatency(), 1);
    EXPECT_EQ(converter.process(Signal<float>()).getNumSamples(), 0);
    struct Row
    {
        int32_t channels;
        int32_t samples;
        int64_t queued; // after the block
    };
    // The queue keeps one channel count: a block with another one replaces it.
    const Row rows[] = {{1, 64, 64}, {1, 100, 164}, {2, 10, 10}, {2, 5, 15}};
    // 64 then 100 mono samples add up to 164. The first stereo block replaces the queue with its
    // 10 samples, and the next adds 5 for 15.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.channels) + " x " + std::to_string(row.samples));
        const Signal<float> out = converter.process(Signal<float>(row.channels, row.samples, 0.5f));
        EXPECT_EQ(out.getNumChannels(), 0);
        EXPECT_EQ(out.getNumSamples(), 0);
        EXPECT_EQ(converter.getQueuedSamples(), row.queued);
    }

    // Configuring starts from the primed queue, and the channel check applies from then on.
    configureOrFail(converter, 1, 48000, 16000);
    // The 15 queued samples from before are gone, and only the 36 primed zeros of the 48 kHz
    // design remain.
    EXPECT_EQ(converter.getQueuedSamples(), 36);
    // Two channels against a mono configuration must throw and leave the queue at 36.
    EXPECT_THROW(converter.process(Signal<float>(2, 8, 0.5f)), std::invalid_argument);
    EXPECT_EQ(converter.getQueuedSamples(), 36);
}

// The same stream through process(rows, channels, frames) and through Signals, in blocks
// of changing sizes: the outputs are the same floats, block for block.
TEST(SampleRateRows, GiveTheResultsOfTheSameBlocksAsSignals)
{
    // Covers ratios above and below 1, a whole-number ratio and equal rates.
    const std::pair<double, double> rates[] = {{44100, 48000}, {48000, 44100}, {48000, 16000}, {48000, 48000}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    Rows input(2, std::vector<float>(9000));
    for (auto& row : input)
        for (float& v : row)
            v = any(rng);
    std::uniform_int_distribution<size_t> blockSize(1, 1500);
    std::vector<size_t> sizes;
    for (int k = 0; k < 40; ++k)
        sizes.push_back(blockSize(rng));
    // The portable set and the widest one available both have to give the same floats through
    // either overload.
    for (InstructionSet set : {InstructionSet::portable, widestInstructionSet()})
        for (const auto& [inRate, outRate] : rates)
        {
            SCOPED_TRACE(std::to_string(inRate) + " -> " + std::to_string(outRate) + ", set " +
                         std::to_string(static_cast<int>(set)));
            // Two converters with identical set-ups, fed the same blocks one through each
            // overload, so any difference comes from the overload.
            SampleRateConversion throughSignals(set);
            configureOrFail(throughSignals, 2, inRate, outRate);
            SampleRateConversion throughRows(set);
            configureOrFail(throughRows, 2, inRate, outRate);
            size_t start = 0;
            for (size_t k = 0; start < input[0].size(); ++k)
            {
                const size_t length = std::min(sizes[k % sizes.size()], input[0].size() - start);
                const Signal<float> expected = throughSignals.process(toSignal(input, start, length));
                // The pointers point straight into the input vectors at `start`, with no copy as a
                // Signal.
                const float* rows[] = {input[0].data() + start, input[1].data() + start};
                const Signal<float> got = throughRows.process(rows, 2, static_cast<int32_t>(length));
                ASSERT_EQ(got.getNumSamples(), expected.getNumSamples()) << "block " << k;
                // An empty result has no channel pointers worth reading, so the comparison stops
                // there.
                for (int32_t c = 0; c < 2 && got.getNumSamples() > 0; ++c)
                    ASSERT_TRUE(std::equal(got.getReadPointer(c), got.getReadPointer(c) + got.getNumSamples(),
                                           expected.getReadPointer(c)))
                        << "block " << k << ", channel " << c;
                start += length;
            }
        }
}

// The raw-pointer overload returns an empty block and leaves the queue at the 36 primed zeros when
// the row array is null, the channel count is 0 or negative, or the frame count is 0 or negative.
TEST(SampleRateRows, EmptyOrMismatchedBlocksQueueNothing)
{
    SampleRateConversion converter;
    configureOrFail(converter, 2, 48000, 16000);
    const std::vector<float> samples(100, 0.5f);
    const float* stereo[] = {samples.data(), samples.data()};
    struct Row
    {
        const float* const* rows;
        int32_t channels;
        int32_t frames;
    };
    const Row empty[] = {{nullptr, 2, 100}, {stereo, 0, 100}, {stereo, -1, 100}, {stereo, 2, 0}, {stereo, 2, -5}};
    for (const Row& row : empty)
    {
        SCOPED_TRACE(std::to_string(row.channels) + " x " + std::to_string(row.frames));
        const Signal<float> out = converter.process(row.rows, row.channels, row.frames);
        EXPECT_EQ(out.getNumChannels(), 0);
        EXPECT_EQ(out.getNumSamples(), 0);
        EXPECT_EQ(converter.getQueuedSamples(), 36);
    }
    // A real block with 1 channel against a stereo configuration throws, like a mismatched Signal
    // does.
    EXPECT_THROW(converter.process(stereo, 1, 100), std::invalid_argument);
    EXPECT_EQ(converter.getQueuedSamples(), 36);
}

// The steps in / out for these rows are NaN, infinite, zero, negative and NaN. Configure still
// accepts every one, and process must return no samples, call after call.
TEST(SampleRateProcess, RatesWithoutAFiniteStepQueueAndReturnNothing)
{
    struct Row
    {
        double inRate;
        double outRate;
    };
    const Row rows[] = {{0, 0}, {48000, 0}, {0, 48000}, {-48000, 16000},
                        {std::numeric_limits<double>::quiet_NaN(), 16000}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::to_string(row.inRate) + " -> " + std::to_string(row.outRate));
        SampleRateConversion converter;
        // configureOrFail checks that configure accepts these rates.
        configureOrFail(converter, 1, row.inRate, row.outRate);
        for (int k = 0; k < 3; ++k)
        {
            const Signal<float> out = converter.process(Signal<float>(1, 1000, 0.25f));
            EXPECT_EQ(out.getNumSamples(), 0);
        }
    }
}

// ---- Instruction sets and results kept ---------------------------------------------------

// Two channels of uniform noise in [-1, 1), 12 blocks of 500 samples, drawn block by block
// and channel by channel from one generator seeded 2024.
Rows pinnedInput()
{
    // The fixed seed and drawing order make the input the same on every run, which the exact
    // values in kPinned depend on.
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    Rows rows(2);
    for (int block = 0; block < 12; ++block)
        for (auto& row : rows)
            for (int n = 0; n < 500; ++n)
                row.push_back(any(rng));
    return rows;
}

// One exact expected output pair, left and right, at output `index` for one rate pair.
struct PinnedRow
{
    double inRate;
    double outRate;
    size_t index;
    float left;
    float right;
};

void PrintTo(const PinnedRow& row, std::ostream* os)
{
    *os << row.inRate << " Hz -> " << row.outRate << " Hz, output " << row.index;
}

// Outputs of the converter as it was before its queue and outputs were kept between calls
// and its filter work batched: the portable path must still give these floats exactly.
constexpr PinnedRow kPinned[] = {
    {44100, 48000, 40, -0x1.4b5a2cp-7f, -0x1.2cc794p-2f},  {44100, 48000, 333, 0x1.d25ed6p-3f, -0x1.13cadep-2f},
    {44100, 48000, 1001, 0x1.0a30d4p-1f, -0x1.1763b4p-1f}, {44100, 48000, 2500, 0x1.310618p-3f, -0x1.d2459p-1f},
    {16000, 48000, 40, 0x1.d4398ap-2f, 0x1.9f184p-2f},     {16000, 48000, 333, 0x1.e8a64p-1f, 0x1.485bp-3f},
    {16000, 48000, 1001, 0x1.8c5b2cp-1f, 0x1.d1d7aap-2f},  {16000, 48000, 2500, 0x1.ee063p-5f, 0x1.e6dec6p-3f},
    {48000, 16000, 40, 0x1.070236p-1f, 0x1.12c3a4p-2f},    {48000, 16000, 333, 0x1.dc86a8p-3f, -0x1.5820b6p-5f},
    {48000, 16000, 1001, -0x1.0ebbfep-1f, 0x1.7e557ap-1f}, {48000, 44100, 40, 0x1.19073ep+0f, 0x1.8d12d8p-2f},
    {48000, 44100, 333, 0x1.343162p-2f, 0x1.355fd8p-4f},   {48000, 44100, 1001, 0x1.d5c892p-2f, -0x1.e52bd8p-6f},
    {48000, 44100, 2500, 0x1.b1befap-1f, 0x1.e44026p-3f},
};

TEST(SampleRatePortablePath, KeepsTheOutputsOfThePreviousImplementation)
{
    const Rows input = pinnedInput();
    // Each row starts a fresh portable converter, runs the whole pinned input in blocks of 500,
    // and compares the two floats at the row's index exactly.
    for (const PinnedRow& row : kPinned)
    {
        SCOPED_TRACE(testing::PrintToString(row));
        SampleRateConversion converter(InstructionSet::portable);
        configureOrFail(converter, 2, row.inRate, row.outRate);
        // The fixed size of 500 matches the blocks in which pinnedInput draws its numbers.
        const Rows output = runInBlocks(converter, input, {500});
        ASSERT_GT(output[0].size(), row.index);
        EXPECT_EQ(output[0][row.index], row.left);
        EXPECT_EQ(output[1][row.index], row.right);
    }
}

// The direct formula for one call on the whole input: queue = numTaps / 2 zeros, then the
// input; output i reads at r_i = step added i times to 0; x = 64 r_i, position = floor(x),
// f = x - position rounded to float, a and b the dot products (dotProductDouble, the
// portable reference) of the taps of positions `position` and `position + 1` with the
// queue, and the output (b - a) f + a narrowed to float.
std::vector<float> directFormula(const SampleRateConversion& converter, const std::vector<float>& input,
                                 double step)
{
    // Rebuilds the queue of one channel in double: taps / 2 zeros followed by the whole input.
    const int32_t taps = converter.getNumTaps();
    std::vector<double> queue(static_cast<size_t>(taps / 2), 0.0);
    queue.insert(queue.end(), input.begin(), input.end());
    const auto queued = static_cast<int32_t>(queue.size());
    // Same count rule as process: (queued - taps - 1) / step, cut toward zero. For 44.1 to 48 kHz
    // with 6000 inputs: (6033 - 67) / 0.91875 = 6493.6, so 6493 outputs.
    const auto count = static_cast<int32_t>((static_cast<double>(queued) - taps - 1) / step);
    const Signal<double>& bank = converter.getFilterBank();
    // Position p means queue offset p / 64 and bank row p % 64. For p = 64 that is offset 1, row
    // 0.
    const auto filter = [&](int64_t position) {
        double result = 0.0;
        // The status of each dot product is checked inside the loop as well, so a failed product
        // shows up as a separate failure.
        EXPECT_EQ(dotProductDouble(queue.data() + position / 64, bank.getReadPointer(static_cast<int32_t>(position % 64)),
                                   taps, &result),
                  status::ok);
        return result;
    };
    std::vector<float> out;
    double r = 0.0;
    for (int32_t i = 0; i < count; ++i)
    {
        // For example, at i = 1 for 44.1 to 48 kHz, r = 0.91875 and x = 58.8, so the two positions
        // are 58 and 59 on queue offset 0.
        const double x = 64 * r;
        const auto position = static_cast<int64_t>(x);
        // The fraction is rounded to float before use, as in the converter, which is needed for
        // bit equality.
        const auto f = static_cast<double>(static_cast<float>(x - static_cast<double>(position)));
        const double a = filter(position);
        // When position % 64 is 63, position + 1 moves to the next queue sample and row 0.
        const double b = filter(position + 1);
        out.push_back(static_cast<float>((b - a) * f + a));
        // The read position is summed step by step rather than computed as i * step, because the
        // two can differ in the last bits.
        r += step;
    }
    return out;
}

// Runs the whole pinned input as one block through the portable path and expects exactly the
// floats of directFormula. The list also covers 22050 to 48 kHz.
TEST(SampleRatePortablePath, OneBlockMatchesTheDirectFormulaBitForBit)
{
    const Rows input = pinnedInput();
    const RatePair pairs[] = {{44100, 48000}, {16000, 48000}, {48000, 16000}, {48000, 44100}, {22050, 48000}};
    for (const RatePair& rates : pairs)
    {
        SCOPED_TRACE(testing::PrintToString(rates));
        SampleRateConversion converter(InstructionSet::portable);
        configureOrFail(converter, 2, rates.inRate, rates.outRate);
        // A single block means a single count computation, which is what directFormula does.
        const Rows output = runInBlocks(converter, input, {input[0].size()});
        for (size_t c = 0; c < 2; ++c)
        {
            const std::vector<float> expected = directFormula(converter, input[c], rates.inRate / rates.outRate);
            ASSERT_EQ(output[c].size(), expected.size());
            // Exact: the same operations in the same order.
            EXPECT_TRUE(test::elementsNear(expected.size(), output[c], expected, [](size_t) { return 0.0; },
                                           "channel " + std::to_string(c) + " output"));
        }
    }
}

class SampleRateWidePath : public testing::TestWithParam<InstructionSet>
{
};

// Runs the same streams through the portable path and through the set in question. Both run in
// blocks of 500, 333 and then 1024, and they must agree to 1.2e-7 per sample.
TEST_P(SampleRateWidePath, FollowsThePortablePath)
{
    // Skips the test on machines whose processor lacks the set.
    TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(GetParam());
    const Rows input = pinnedInput();
    const RatePair pairs[] = {{44100, 48000}, {16000, 48000}, {48000, 16000}, {48000, 44100}};
    for (const RatePair& rates : pairs)
    {
        SCOPED_TRACE(testing::PrintToString(rates));
        SampleRateConversion portable(InstructionSet::portable);
        configureOrFail(portable, 2, rates.inRate, rates.outRate);
        SampleRateConversion wide(GetParam());
        configureOrFail(wide, 2, rates.inRate, rates.outRate);
        // The converter must keep the set it was asked for and not fall back to another.
        EXPECT_EQ(wide.getInstructionSet(), GetParam());
        const Rows expected = runInBlocks(portable, input, {500, 333, 1024});
        const Rows output = runInBlocks(wide, input, {500, 333, 1024});
        for (size_t c = 0; c < 2; ++c)
        {
            ASSERT_EQ(output[c].size(), expected[c].size());
            // The double sums differ by about 1e-14 (72 terms below 2 in another order with
            // fused multiply-adds), which can move the float rounding by one ulp: 1.2e-7
            // for the values below 2 that this input gives.
            EXPECT_TRUE(test::elementsNear(expected[c].size(), output[c], expected[c], [](size_t) { return 1.2e-7; },
                                           "channel " + std::to_string(c) + " output"));
        }
    }
}

// Names the two instances "Avx2" and "Avx512".
INSTANTIATE_TEST_SUITE_P(Sets, SampleRateWidePath, testing::Values(InstructionSet::avx2, InstructionSet::avx512),
                         [](const testing::TestParamInfo<InstructionSet>& row) {
                             return row.param == InstructionSet::avx2 ? std::string("Avx2") : std::string("Avx512");
                         });

// ---- Heap calls and the blocks handed out ---------------------------------------------

struct SteadyRow
{
    double inRate;
    double outRate;
    int32_t channels;
    int32_t block;
};

// After a warm-up, 200 calls alternating between the Signal and raw-pointer overloads must make no
// heap call. This holds for the portable and widest sets alike, across several rates, channel
// counts and block sizes.
TEST(SampleRateSteadyState, MakesNoHeapCallOnceRunning)
{
    const SteadyRow rows[] = {{44100, 48000, 2, 441}, {48000, 44100, 2, 480}, {16000, 48000, 1, 160},
                              {48000, 16000, 1, 480}, {48000, 48000, 2, 256}, {44100, 48000, 1, 1000}};
    for (InstructionSet set : {InstructionSet::portable, widestInstructionSet()})
        for (const SteadyRow& row : rows)
        {
            SCOPED_TRACE(std::to_string(row.inRate) + " -> " + std::to_string(row.outRate) + ", " +
                         std::to_string(row.channels) + " channel(s), blocks of " + std::to_string(row.block) +
                         ", set " + std::to_string(static_cast<int>(set)));
            SampleRateConversion converter(set);
            configureOrFail(converter, row.channels, row.inRate, row.outRate);
            const Rows input = sineRows(row.channels, static_cast<size_t>(row.block), 300.0, row.inRate, 0.5);
            const Signal<float> block = toSignal(input, 0, static_cast<size_t>(row.block));
            // Warm-up: the queue and the output blocks reach their steady sizes.
            for (int k = 0; k < 20; ++k)
                converter.process(block);
            std::vector<const float*> rowPointers;
            for (const auto& channel : input)
                rowPointers.push_back(channel.data());
            int64_t produced = 0;
            // Counts the allocation calls made only within the lambda, using the replaced
            // allocation functions.
            const long calls = countHeapCalls([&] {
                for (int k = 0; k < 200; ++k)
                    produced += k % 2 == 0 ? converter.process(block).getNumSamples()
                                           : converter.process(rowPointers.data(), row.channels, row.block).getNumSamples();
            });
            // Even a single allocation or release inside the loop fails the test.
            EXPECT_EQ(calls, 0);
            // The loop did the work: 200 blocks' worth of output, give or take one sample.
            EXPECT_NEAR(static_cast<double>(produced), 200.0 * row.block * row.outRate / row.inRate, 1.0);
        }
}

// A block returned by process and still held by the caller must keep its samples while later calls
// hand out other blocks.
TEST(SampleRateSteadyState, BlockTheCallerHoldsIsNeverWritten)
{
    SampleRateConversion converter;
    configureOrFail(converter, 1, 44100, 48000);
    const Rows input = sineRows(1, 441 * 12, 1000.0, 44100.0, 0.5);
    for (int k = 0; k < 4; ++k)
        converter.process(toSignal(input, static_cast<size_t>(k) * 441, 441));
    // The fifth 441-sample block: the converter has run long enough to give output, and `held`
    // keeps it alive.
    const Signal<float> held = converter.process(toSignal(input, 4 * 441, 441));
    ASSERT_GT(held.getNumSamples(), 0);
    // A copy made now serves as the reference for the held block's contents at the end.
    const std::vector<float> copy(held.getReadPointer(0), held.getReadPointer(0) + held.getNumSamples());
    for (int k = 5; k < 12; ++k)
    {
        const Signal<float> later = converter.process(toSignal(input, static_cast<size_t>(k) * 441, 441));
        ASSERT_GT(later.getNumSamples(), 0);
        // Each later block must lie elsewhere in memory than the held one.
        EXPECT_NE(later.getReadPointer(0), held.getReadPointer(0));
    }
    // After seven more calls the held samples must still equal the copy made right after they were
    // returned.
    EXPECT_THAT(std::vector<float>(held.getReadPointer(0), held.getReadPointer(0) + held.getNumSamples()),
                testing::ElementsAreArray(copy));
}

} // namespace
} // namespace tovel

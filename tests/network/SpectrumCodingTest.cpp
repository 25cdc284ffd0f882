#include "network/NeuralModel.h"

#include "signal/CpuFeatures.h"
#include "support/FloatModes.h"
#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"
#include "support/MemoryStream.h"
#include "support/ModelFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace tovel
{
namespace
{

using Spectrum = Signal<std::complex<float>>;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::FloatNear;
using ::testing::Pointwise;

// A model that codes N complex bins and M bins in all (M - N magnitudes) on C channels,
// and hands its input frames straight back; its coding runs on `set`.
NeuralModel codingModel(int16_t complexBins, int16_t allBins, int8_t channels = 1,
                        InstructionSet set = InstructionSet::portable)
{
    const test::ModelFile file = complexBins > 0 ? test::passThroughModel(2, complexBins, int16_t(allBins - complexBins), channels)
                                                 : test::passThroughModel(0, 0, allBins, channels);
    NeuralModel model(set);
    EXPECT_TRUE(model.loadFromStream(test::makeStream(file.bytes()))) << "fixture failed to load";
    return model;
}

Spectrum spectrumFrom(const std::vector<std::vector<std::complex<float>>>& channels)
{
    const auto bins = static_cast<int32_t>(channels.front().size());
    Spectrum s(static_cast<int32_t>(channels.size()), bins);
    for (size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), s.getWritePointer(static_cast<int32_t>(c)));
    return s;
}

Spectrum randomSpectrum(int32_t channels, int32_t bins, uint32_t seed)
{
    test::WeightSource w(seed);
    Spectrum s(channels, bins);
    for (int32_t c = 0; c < channels; ++c)
        for (int32_t k = 0; k < bins; ++k)
            s.getWritePointer(c)[k] = {8.0f * w.next(), 8.0f * w.next()};
    return s;
}

// Features of channel c of frame i, in feature order.
std::vector<float> featuresOf(const Tensor& t, int32_t i, int32_t c)
{
    const int32_t features = t.dim(1);
    const int32_t channels = t.dim(2);
    std::vector<float> v;
    for (int32_t f = 0; f < features; ++f)
        v.push_back(t.values()[(i * features + f) * channels + c]);
    return v;
}

std::vector<std::complex<float>> binsOf(const Spectrum& s, int32_t c)
{
    const std::complex<float>* row = s.getReadPointer(c);
    return {row, row + s.getNumSamples()};
}

// The feature layout written out directly: complex bin k at 4k .. 4k+3 as the positive
// parts of Re, Im, -Re, -Im; magnitude bin k at 4N + (k - N); bins the spectrum lacks
// code as zeros.
std::vector<float> referenceFeatures(const std::vector<std::complex<float>>& x, int32_t n, int32_t m)
{
    std::vector<float> v(static_cast<size_t>(3 * n + m), 0.0f);
    const auto bins = static_cast<int32_t>(x.size());
    for (int32_t k = 0; k < std::min(n, bins); ++k)
    {
        const double re = x[static_cast<size_t>(k)].real();
        const double im = x[static_cast<size_t>(k)].imag();
        v[static_cast<size_t>(4 * k + 0)] = static_cast<float>(re > 0 ? re : 0);
        v[static_cast<size_t>(4 * k + 1)] = static_cast<float>(im > 0 ? im : 0);
        v[static_cast<size_t>(4 * k + 2)] = static_cast<float>(re < 0 ? -re : 0);
        v[static_cast<size_t>(4 * k + 3)] = static_cast<float>(im < 0 ? -im : 0);
    }
    for (int32_t k = n; k < std::min(m, bins); ++k)
    {
        const double re = x[static_cast<size_t>(k)].real();
        const double im = x[static_cast<size_t>(k)].imag();
        v[static_cast<size_t>(4 * n + k - n)] = static_cast<float>(std::sqrt(re * re + im * im));
    }
    return v;
}

// Gains from one channel's features: differences of the complex quadruples, the magnitude
// features as real gains, and above them the running value s = |g| 0.02 + s 0.98 in float.
std::vector<std::complex<float>> referenceGains(const std::vector<float>& v, int32_t n, int32_t m, int32_t bins)
{
    std::vector<std::complex<float>> g;
    float s = 0.0f;
    for (int32_t k = 0; k < bins; ++k)
    {
        std::complex<float> gain;
        if (k < n)
            gain = {v[static_cast<size_t>(4 * k)] - v[static_cast<size_t>(4 * k + 2)],
                    v[static_cast<size_t>(4 * k + 1)] - v[static_cast<size_t>(4 * k + 3)]};
        else if (k < m)
            gain = {v[static_cast<size_t>(4 * n + k - n)], 0.0f};
        else
            gain = {s, 0.0f};
        g.push_back(gain);
        const double magnitude = std::sqrt(double{gain.real()} * gain.real() + double{gain.imag()} * gain.imag());
        s = static_cast<float>(magnitude) * 0.02f + s * 0.98f;
    }
    return g;
}

std::vector<float> flatten(const std::vector<std::complex<float>>& z)
{
    std::vector<float> v;
    for (const auto& c : z)
    {
        v.push_back(c.real());
        v.push_back(c.imag());
    }
    return v;
}

// ---- the worked examples ----

TEST(SpectrumCodingTest, CodesComplexBinsAsClippedPartsAndTheRestAsMagnitudes)
{
    NeuralModel model = codingModel(2, 3);
    ASSERT_EQ(model.getNumFeatures(), 9);
    const Tensor coded = model.encodeInput({spectrumFrom({{{3, -4}, {-1, 2}, {3, 4}}})});
    EXPECT_THAT(coded.getShape(), ElementsAre(1, 9, 1));
    EXPECT_THAT(featuresOf(coded, 0, 0), ElementsAre(3, 0, 0, 4, 0, 2, 1, 0, 5));
}

TEST(SpectrumCodingTest, DecodesQuadruplesAndMagnitudes)
{
    NeuralModel model = codingModel(1, 2);
    Tensor output({1, 5, 1});
    const float values[] = {3, 0, 0, 4, 0.5f};
    std::copy(std::begin(values), std::end(values), output.values());
    const auto gains = model.decodeOutput(output, 2);
    ASSERT_EQ(gains.size(), 1u);
    EXPECT_THAT(binsOf(gains[0], 0), ElementsAre(std::complex<float>(3, -4), std::complex<float>(0.5f, 0)));
}

TEST(SpectrumCodingTest, BinsAboveTheCodedOnesTakeTheRunningMagnitude)
{
    NeuralModel model = codingModel(0, 2);
    Tensor output({1, 2, 1});
    output.values()[0] = 1.0f;
    output.values()[1] = 1.0f;
    const auto gains = model.decodeOutput(output, 4);
    ASSERT_EQ(gains.size(), 1u);
    // s = 0.02 after bin 0, 0.02 x 0.98 + 0.02 = 0.0396 after bin 1; bins 2 and 3 keep it.
    // Tolerance: the products round to float.
    const std::vector<float> expected = {1, 0, 1, 0, 0.0396f, 0, 0.0396f, 0};
    EXPECT_THAT(flatten(binsOf(gains[0], 0)), Pointwise(FloatNear(1e-7f), expected));
}

TEST(SpectrumCodingTest, ChannelsInterleaveWithChannelFastest)
{
    NeuralModel model = codingModel(1, 2, 2);
    const Spectrum s = spectrumFrom({{{1, -2}, {3, 4}}, {{-5, 6}, {0, 7}}});
    const Tensor coded = model.encodeInput({s});
    ASSERT_THAT(coded.getShape(), ElementsAre(1, 5, 2));
    const std::vector<float> all(coded.values(), coded.values() + 10);
    EXPECT_THAT(all, ElementsAre(1, 0, 0, 6, 0, 5, 2, 0, 5, 7));
}

TEST(SpectrumCodingTest, MissingBinsCodeAsZerosAndGainsKeepTheSpectrumsBins)
{
    {
        NeuralModel model = codingModel(0, 4);
        const Spectrum s = spectrumFrom({{{3, 4}, {0, -2}}});
        EXPECT_THAT(featuresOf(model.encodeInput({s}), 0, 0), ElementsAre(5, 2, 0, 0));
        const auto gains = model.process(s);
        ASSERT_EQ(gains.size(), 1u);
        EXPECT_EQ(gains[0].getNumSamples(), 2);
        EXPECT_THAT(binsOf(gains[0], 0), ElementsAre(std::complex<float>(5, 0), std::complex<float>(2, 0)));
    }
    {
        // Inside the complex range, a missing bin is four zeros.
        NeuralModel model = codingModel(2, 3);
        EXPECT_THAT(featuresOf(model.encodeInput({spectrumFrom({{{-1, 1}}})}), 0, 0),
                    ElementsAre(0, 1, 1, 0, 0, 0, 0, 0, 0));
    }
}

TEST(SpectrumCodingTest, EachOutputFrameDecodesFromItsOwnPositions)
{
    NeuralModel model = codingModel(1, 2, 2);
    Tensor output({2, 5, 2});
    for (int32_t i = 0; i < 20; ++i)
        output.values()[i] = static_cast<float>(i);
    const auto gains = model.decodeOutput(output, 2);
    ASSERT_EQ(gains.size(), 2u);
    for (int32_t frame = 0; frame < 2; ++frame)
        for (int32_t c = 0; c < 2; ++c)
        {
            SCOPED_TRACE(::testing::Message() << "frame " << frame << " channel " << c);
            // v(p) = element (frame, p, c) = (frame x 5 + p) x 2 + c.
            auto v = [&](int32_t p) { return static_cast<float>((frame * 5 + p) * 2 + c); };
            EXPECT_THAT(binsOf(gains[static_cast<size_t>(frame)], c),
                        ElementsAre(std::complex<float>(v(0) - v(2), v(1) - v(3)), std::complex<float>(v(4), 0)));
        }
}

TEST(SpectrumCodingTest, EmptyInputsGiveEmptyResults)
{
    NeuralModel model = codingModel(1, 2);
    const Tensor none = model.encodeInput({});
    EXPECT_EQ(none.rank(), 0);
    EXPECT_FALSE(none.hasStorage());
    EXPECT_TRUE(model.decodeOutput(Tensor(), 4).empty());
    EXPECT_TRUE(model.decodeOutput(Tensor({0, 5, 1}), 4).empty());
    EXPECT_TRUE(model.decodeOutput(Tensor({1, 5, 0}), 4).empty());
}

// ---- value details ----

TEST(SpectrumCodingTest, ClippingPassesNaNAndNegativeZero)
{
    NeuralModel model = codingModel(1, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor coded = model.encodeInput({spectrumFrom({{{-0.0f, nan}}})});
    const std::vector<float> v = featuresOf(coded, 0, 0);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_TRUE(std::signbit(v[0])) << "max(-0, 0) keeps the negative zero";
    EXPECT_FALSE(std::signbit(v[2])) << "-(-0) is +0";
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_TRUE(std::isnan(v[3]));
}

TEST(SpectrumCodingTest, MagnitudesDoNotOverflowInBetween)
{
    NeuralModel model = codingModel(0, 1);
    // 3e30 squared is beyond float; the magnitude itself is not.
    const Tensor coded = model.encodeInput({spectrumFrom({{{3e30f, 4e30f}}})});
    EXPECT_FLOAT_EQ(coded.values()[0], 5e30f);
}

// The coded features of `bins` (complex bins first) on one channel, each against its
// formula: the clipped parts bit for bit, the magnitudes within one rounding.
void checkSpecialValues(const std::vector<std::complex<float>>& bins, int32_t complexBins,
                        const std::vector<float>& coded)
{
    const auto allBins = static_cast<int32_t>(bins.size());
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();
    for (int32_t k = 0; k < complexBins; ++k)
    {
        SCOPED_TRACE(::testing::Message() << "complex bin " << k);
        // max(v, 0) written as the rule states it: v unless below 0, bit for bit (NaN signs too).
        const auto clipped = [](float v) { return v < 0.0f ? 0.0f : v; };
        const std::complex<float> x = bins[static_cast<size_t>(k)];
        const float expected[] = {clipped(x.real()), clipped(x.imag()), clipped(-x.real()), clipped(-x.imag())};
        for (int32_t part = 0; part < 4; ++part)
            EXPECT_EQ(std::memcmp(&coded[static_cast<size_t>(4 * k + part)], &expected[part], sizeof(float)), 0)
                << "part " << part << ": " << coded[static_cast<size_t>(4 * k + part)] << " vs " << expected[part];
    }
    for (int32_t k = complexBins; k < allBins; ++k)
    {
        SCOPED_TRACE(::testing::Message() << "magnitude bin " << k);
        const std::complex<float> x = bins[static_cast<size_t>(k)];
        const float magnitude = coded[static_cast<size_t>(4 * complexBins + k - complexBins)];
        if (std::isinf(x.real()) || std::isinf(x.imag()))
            EXPECT_EQ(magnitude, inf) << "an infinite part makes the magnitude infinite, also beside a NaN";
        else if (std::isnan(x.real()) || std::isnan(x.imag()))
            EXPECT_TRUE(std::isnan(magnitude));
        else
        {
            // Squares of floats are exact in double and cannot overflow or underflow there.
            const double re = x.real();
            const double im = x.imag();
            const double reference = std::sqrt(re * re + im * im);
            if (reference > big)
                EXPECT_EQ(magnitude, inf);
            else
                // Tolerance: one float rounding of the root, relative (and the smallest
                // subnormal step where the root is that small).
                EXPECT_NEAR(magnitude, reference, std::max(reference * 0x1p-23, double{tiny}));
        }
    }
}

// The tests below run on every path this processor has: the wide paths vectorise
// one-channel frames, and of frames of several channels the magnitudes only. They run in
// both floating-point modes, since their inputs hold subnormals: each reference is
// computed in the test's own mode.
class SpectrumCodingPaths : public ::testing::TestWithParam<std::tuple<InstructionSet, test::FloatMode>>
{
protected:
    void SetUp() override
    {
        TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(set());
        mode.emplace(std::get<1>(GetParam()));
    }
    void TearDown() override { mode.reset(); }
    InstructionSet set() const { return std::get<0>(GetParam()); }

private:
    std::optional<test::ScopedFloatMode> mode;
};

INSTANTIATE_TEST_SUITE_P(Paths, SpectrumCodingPaths,
                         ::testing::Combine(::testing::ValuesIn(test::kInstructionSets),
                                            ::testing::ValuesIn(test::kFloatModes)));

TEST_P(SpectrumCodingPaths, RandomSpectraMatchTheLayoutAndTheGainsFormula)
{
    const struct
    {
        int16_t complexBins;
        int16_t allBins;
        int8_t channels;
        int32_t bins;
    } rows[] = {
        {0, 7, 1, 9},  // bins above the coded ones
        {3, 7, 2, 9},  // both ranges and the running value
        {3, 7, 2, 5},  // the spectrum ends in the magnitude range
        {4, 6, 3, 2},  // and inside the complex range
        {5, 5, 1, 12}, // complex only
        // One channel, counts around the vectors' four and eight bins.
        {13, 37, 1, 45}, // vectors with tails in every range, and the running value
        {16, 48, 1, 48}, // whole vectors only
        {9, 30, 1, 21},  // the spectrum ends inside the magnitude range
        {0, 19, 1, 19},  // magnitudes only
        // Two channels: features a stride of two apart.
        {13, 37, 2, 45},
        {0, 19, 2, 19},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(::testing::Message() << row.complexBins << " " << row.allBins << " " << int{row.channels} << " "
                                          << row.bins);
        NeuralModel model = codingModel(row.complexBins, row.allBins, row.channels, set());
        std::vector<Spectrum> spectra;
        for (uint32_t i = 0; i < 3; ++i)
            spectra.push_back(randomSpectrum(row.channels, row.bins, 17 * i + 3));

        const Tensor coded = model.encodeInput(spectra);
        ASSERT_THAT(coded.getShape(), ElementsAre(3, 3 * row.complexBins + row.allBins, row.channels));
        for (int32_t i = 0; i < 3; ++i)
            for (int32_t c = 0; c < row.channels; ++c)
            {
                SCOPED_TRACE(::testing::Message() << "frame " << i << " channel " << c);
                const std::vector<float> reference =
                    referenceFeatures(binsOf(spectra[static_cast<size_t>(i)], c), row.complexBins, row.allBins);
                // Tolerance: float hypot against a double root, a few ulps of values below 12.
                EXPECT_THAT(featuresOf(coded, i, c), Pointwise(FloatNear(4e-6f), reference));
            }

        // The model hands its input back, so one step decodes the spectrum's own coding.
        for (const Spectrum& s : spectra)
        {
            const auto gains = model.process(s);
            ASSERT_EQ(gains.size(), 1u);
            ASSERT_EQ(gains[0].getNumChannels(), row.channels);
            for (int32_t c = 0; c < row.channels; ++c)
            {
                const auto features = referenceFeatures(binsOf(s, c), row.complexBins, row.allBins);
                const auto expected = referenceGains(features, row.complexBins, row.allBins, row.bins);
                // Tolerance: as above, carried through the running value.
                EXPECT_THAT(flatten(binsOf(gains[0], c)), Pointwise(FloatNear(4e-6f), flatten(expected)));
            }
        }
    }
}

TEST_P(SpectrumCodingPaths, SpecialValuesCodeAsTheirFormulasSay)
{
    // Complex bins 0 .. 10 and magnitude bins 11 .. 32 get the same values, so that both
    // ranges meet each of them inside a vector and in a tail.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float big = std::numeric_limits<float>::max();
    const std::vector<std::complex<float>> values = {
        {-0.0f, 0.0f}, {0.0f, -0.0f}, {nan, 1.0f},   {-2.0f, nan},  {inf, nan},     {nan, -inf},
        {-inf, 3.0f},  {tiny, tiny},  {-tiny, 0.0f}, {big, big},    {-3e30f, 4e30f}, {1e-30f, -1e-30f},
        {-1.0f, 0.0f}, {0.0f, 2.5f},  {5e-39f, 0.0f}, {-7.0f, 24.0f}, {nan, nan},    {1.0f, 1.0f},
    };
    const int16_t complexBins = 11;
    const int16_t allBins = 33;
    std::vector<std::complex<float>> bins;
    for (int32_t k = 0; k < allBins; ++k)
        bins.push_back(values[static_cast<size_t>(k < complexBins ? k : k - complexBins) % values.size()]);

    // One channel, and two whose features lie a stride of two apart: the second channel
    // gets the values in reverse, so that each meets them at other places in the vectors.
    std::vector<std::complex<float>> reversed(bins.rbegin(), bins.rend());
    NeuralModel mono = codingModel(complexBins, allBins, 1, set());
    NeuralModel stereo = codingModel(complexBins, allBins, 2, set());
    const Tensor monoCoded = mono.encodeInput({spectrumFrom({bins})});
    const Tensor stereoCoded = stereo.encodeInput({spectrumFrom({bins, reversed})});
    checkSpecialValues(bins, complexBins, featuresOf(monoCoded, 0, 0));
    {
        SCOPED_TRACE("two channels, the first");
        checkSpecialValues(bins, complexBins, featuresOf(stereoCoded, 0, 0));
    }
    {
        SCOPED_TRACE("two channels, the second");
        checkSpecialValues(reversed, complexBins, featuresOf(stereoCoded, 0, 1));
    }
}

TEST_P(SpectrumCodingPaths, DecodingGivesThePortableBits)
{
    // The gains are differences of features, the features themselves, and the running
    // value, which every path computes with the same scalar chain: the same bits.
    const int16_t complexBins = 13;
    const int16_t allBins = 37;
    for (const int8_t channels : {int8_t{1}, int8_t{2}})
    {
        SCOPED_TRACE(::testing::Message() << int{channels} << " channels");
        const int32_t features = 3 * complexBins + allBins;
        Tensor output({2, features, channels});
        test::WeightSource w(31);
        for (int32_t i = 0; i < output.elementCount(); ++i)
            output.values()[i] = 4.0f * w.next();
        output.values()[7] = std::numeric_limits<float>::quiet_NaN();

        NeuralModel portable = codingModel(complexBins, allBins, channels);
        NeuralModel model = codingModel(complexBins, allBins, channels, set());
        for (const int32_t binCount : {11, 37, 45})
        {
            SCOPED_TRACE(::testing::Message() << binCount << " bins");
            const auto expected = portable.decodeOutput(output, binCount);
            const auto gains = model.decodeOutput(output, binCount);
            ASSERT_EQ(gains.size(), expected.size());
            for (size_t i = 0; i < gains.size(); ++i)
                for (int32_t c = 0; c < channels; ++c)
                    EXPECT_EQ(std::memcmp(gains[i].getReadPointer(c), expected[i].getReadPointer(c),
                                          sizeof(std::complex<float>) * static_cast<size_t>(binCount)),
                              0)
                        << "frame " << i << " channel " << c;
        }
    }
}

TEST_P(SpectrumCodingPaths, RunningValueRoundsTheRuntimesHypotenuseAtEveryBin)
{
    // Gains from N = 2 complex bins and M = 5 bins, decoded to 8 bins, against the chain
    // written out with the C runtime's hypot: bit for bit, since the decoder promises
    // exactly those float operations in that order. Each frame puts other values into the
    // features; a NaN or an infinity, once in the chain, stays there to the end.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<std::vector<float>> frames = {
        {3, 0, 0, 4, 0, 2, 1, 0, -0.5f, 7, -0.0f},  // negative and negative-zero magnitudes
        {1, 2, 3, 4, 5, 6, 7, 8, tiny, -tiny, 1e30f}, // subnormals and a large magnitude
        {1, 0, 0, 1, 0, 0, 0, 0, 2, -inf, 3},         // an infinite magnitude
        {1, 0, 0, 1, 0, 0, 0, 0, 2, -nan, 3},         // a NaN magnitude, its sign bit set
        {nan, 0, 0, 1, 0, 0, 0, 0, 2, 1, 3},          // a NaN in a complex bin
    };
    constexpr int16_t complexBins = 2;
    constexpr int16_t allBins = 5;
    constexpr int32_t binCount = 8;
    const auto features = static_cast<int32_t>(frames.front().size());
    ASSERT_EQ(features, 3 * complexBins + allBins);

    for (const int8_t channels : {int8_t{1}, int8_t{2}})
    {
        SCOPED_TRACE(::testing::Message() << int{channels} << " channels");
        // Channel c of frame i holds frame i's values, scaled by c + 1.
        Tensor output({static_cast<int32_t>(frames.size()), features, channels});
        for (size_t i = 0; i < frames.size(); ++i)
            for (int32_t f = 0; f < features; ++f)
                for (int32_t c = 0; c < channels; ++c)
                    output.values()[(static_cast<int32_t>(i) * features + f) * channels + c] =
                        frames[i][static_cast<size_t>(f)] * static_cast<float>(c + 1);

        NeuralModel model = codingModel(complexBins, allBins, channels, set());
        const auto gains = model.decodeOutput(output, binCount);
        ASSERT_EQ(gains.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            for (int32_t c = 0; c < channels; ++c)
            {
                SCOPED_TRACE(::testing::Message() << "frame " << i << " channel " << c);
                const auto v = [&](int32_t f) { return frames[i][static_cast<size_t>(f)] * static_cast<float>(c + 1); };
                float s = 0.0f;
                for (int32_t k = 0; k < binCount; ++k)
                {
                    std::complex<float> expected;
                    if (k < complexBins)
                        expected = {v(4 * k) - v(4 * k + 2), v(4 * k + 1) - v(4 * k + 3)};
                    else if (k < allBins)
                        expected = {v(4 * complexBins + k - complexBins), 0.0f};
                    else
                        expected = {s, 0.0f};
                    const std::complex<float> got = gains[i].getReadPointer(c)[k];
                    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                        << "bin " << k << ": " << got << " vs " << expected;
                    // Read through a volatile, so that the compiler cannot fold hypot(x, 0).
                    const volatile float imaginary = expected.imag();
                    s = std::hypot(expected.real(), imaginary) * 0.02f + s * 0.98f;
                }
            }
    }
}

TEST(SpectrumCodingTest, ComplexBinsComeBackAsThemselves)
{
    // Re+ - Re- is Re exactly, whatever the sign.
    NeuralModel model = codingModel(4, 4);
    const Spectrum s = randomSpectrum(1, 4, 99);
    const auto gains = model.process(s);
    ASSERT_EQ(gains.size(), 1u);
    EXPECT_THAT(flatten(binsOf(gains[0], 0)), Pointwise(FloatEq(), flatten(binsOf(s, 0))));
}

// ---- shapes outside the coding ----

TEST(SpectrumCodingTest, ShapesOutsideTheCodingAreRefused)
{
    NeuralModel model = codingModel(1, 2, 2);
    EXPECT_THROW(model.decodeOutput(Tensor({1, 4, 2}), 2), std::invalid_argument) << "fewer features than F";
    EXPECT_THROW(model.decodeOutput(Tensor({5, 2}), 2), std::invalid_argument) << "not rank 3";
    EXPECT_THROW(model.encodeInput({randomSpectrum(2, 3, 1), randomSpectrum(2, 4, 2)}), std::invalid_argument);
    EXPECT_THROW(model.encodeInput({randomSpectrum(2, 3, 1), randomSpectrum(1, 3, 2)}), std::invalid_argument);
    // The graph was checked for two channels of five features.
    EXPECT_THROW(model.process(randomSpectrum(1, 3, 1)), std::invalid_argument);
    EXPECT_THROW(model.processTensor(Tensor({1, 4, 2})), std::invalid_argument);
    EXPECT_EQ(model.processTensor(Tensor({2, 5, 2})).dim(0), 2);
}

} // namespace
} // namespace tovel

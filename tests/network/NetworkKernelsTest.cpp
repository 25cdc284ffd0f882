#include "network/NetworkKernels.h"

#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"
#include "support/RandomValues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace tovel
{
namespace
{


// Channels 1 .. 2 x 16 + 1: one and two full vectors of the widest set, a tail on each
// side of them, and every narrower width (AVX2's eight lanes included).
constexpr int32_t kMostChannels = 2 * 16 + 1;
// Sentinel around every output: a kernel must not write past its outputs.
constexpr float kGuard = -12345.5f;
constexpr size_t kGuardCount = 16;
constexpr double kFloatEpsilon = 0x1p-24; // unit roundoff of float

// Error bound of the table's exponential over [-87, 88], in ulp of the exact value. Checked
// once over every float of the range: 0.94 ulp at worst for the wide polynomial (at
// x = 26.688921), 0.5 for the C runtime's expf; ExponentialSweep keeps checking a sample.
constexpr double kExponentialUlps = 1.0;

// `count` values placed one float past a 64-byte boundary (so that no vector access is
// aligned), with guards on both sides.
class GuardedValues
{
public:
    explicit GuardedValues(size_t n, float fill = 0.0f) : storage(n + 2 * kGuardCount + 1, kGuard), count(n)
    {
        std::fill(data(), data() + n, fill);
    }
    GuardedValues(const std::vector<float>& values) : GuardedValues(values.size())
    {
        std::copy(values.begin(), values.end(), data());
    }
    float* data() { return storage.data() + kGuardCount + 1; }
    const float* data() const { return storage.data() + kGuardCount + 1; }
    float operator[](size_t i) const { return data()[i]; }
    size_t size() const { return count; }
    bool guardsIntact() const
    {
        for (size_t i = 0; i < kGuardCount; ++i)
            if (storage[i] != kGuard || storage[storage.size() - 1 - i] != kGuard)
                return false;
        return storage[kGuardCount] == kGuard;
    }

private:
    std::vector<float> storage;
    size_t count;
};

// A sum of K float products computed in any order (and with fused or separate roundings)
// lies within K x u x (the sum of the terms' magnitudes) of the exact sum, u = 2^-24,
// to first order; two such sums lie within twice that of each other. The extra 1e-30
// covers sums that cancel to nothing.
struct SumBound
{
    std::vector<double> magnitude; // the sum of |term| for each output
    double terms;                  // K: the most terms (and additions) per output
    double at(size_t i) const { return 2.0 * terms * kFloatEpsilon * magnitude[i] + 1e-30; }
};

::testing::AssertionResult matches(const GuardedValues& actual, const GuardedValues& expected,
                                   const SumBound& bound)
{
    if (!actual.guardsIntact())
        return ::testing::AssertionFailure() << "a guard around the outputs was overwritten";
    for (size_t i = 0; i < actual.size(); ++i)
        if (!(std::abs(static_cast<double>(actual[i]) - expected[i]) <= bound.at(i)))
            return ::testing::AssertionFailure() << "output " << i << ": got " << actual[i] << ", portable gives "
                                                 << expected[i] << " (tolerance " << bound.at(i) << ")";
    return ::testing::AssertionSuccess();
}

// The portable entries against the exact sums (double), within half the bound.
::testing::AssertionResult nearExact(const GuardedValues& actual, const std::vector<double>& exact,
                                     const SumBound& bound)
{
    for (size_t i = 0; i < exact.size(); ++i)
        if (!(std::abs(actual[i] - exact[i]) <= bound.at(i) / 2.0))
            return ::testing::AssertionFailure() << "output " << i << ": portable gives " << actual[i]
                                                 << ", exact " << exact[i];
    return ::testing::AssertionSuccess();
}

class NetworkKernelTables : public ::testing::TestWithParam<InstructionSet>
{
protected:
    void SetUp() override
    {
        TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(GetParam());
        table = &networkKernels(GetParam());
        if (table->set != GetParam())
            GTEST_SKIP() << "this build has no code for the instruction set";
    }

    const NetworkKernels* table = nullptr;
    const NetworkKernels& portable = networkKernels(InstructionSet::portable);
};

INSTANTIATE_TEST_SUITE_P(Sets, NetworkKernelTables, ::testing::ValuesIn(test::kInstructionSets));

TEST_P(NetworkKernelTables, EveryEntryIsFilled)
{
    EXPECT_EQ(table->set, GetParam());
    EXPECT_NE(table->convolveFeature, nullptr);
    EXPECT_NE(table->convolveFeatureRun, nullptr);
    EXPECT_NE(table->scatterRun, nullptr);
    EXPECT_NE(table->denseFrame, nullptr);
    EXPECT_NE(table->addChannelBias, nullptr);
    EXPECT_NE(table->elu, nullptr);
    EXPECT_NE(table->sigmoid, nullptr);
    EXPECT_NE(table->exponential, nullptr);
    EXPECT_NE(table->separableFrame, nullptr);
}

// ---- Convolution ---------------------------------------------------------------------

struct ConvGeometry
{
    int32_t kernelTime;
    int32_t kernelFeature;
    int64_t dilation;
    int64_t kmin; // feature taps used
    int64_t kmax;
};

// Time and feature taps, dilated or not, all taps or those an edge leaves, and none.
constexpr ConvGeometry kConvGeometries[] = {
    {1, 1, 1, 0, 0}, {2, 3, 1, 0, 2}, {3, 2, 2, 0, 1}, {2, 3, 1, 1, 2}, {1, 4, 3, 0, 2}, {2, 2, 1, 1, 0},
};

std::string describe(const ConvGeometry& g)
{
    return "time taps " + std::to_string(g.kernelTime) + ", feature taps " + std::to_string(g.kernelFeature) +
           " (" + std::to_string(g.kmin) + ".." + std::to_string(g.kmax) + "), dilation " +
           std::to_string(g.dilation);
}

// Input rows, kernel and bias of one convolution case.
struct ConvCase
{
    ConvCase(const ConvGeometry& g, int32_t inputChannels, int32_t outputChannels, int32_t features, uint32_t seed)
        : geometry(g), a(inputChannels), b(outputChannels),
          kernel(test::randomValues(static_cast<size_t>(g.kernelTime) * g.kernelFeature * a * b, seed)),
          bias(test::randomValues(static_cast<size_t>(b), seed + 1))
    {
        for (int32_t t = 0; t < g.kernelTime; ++t)
            rowValues.push_back(test::randomValues(static_cast<size_t>(features) * a + 1, seed + 2 + t));
        // Each row starts one float past its vector's start.
        for (auto& row : rowValues)
            rows.push_back(row.data() + 1);
    }

    size_t tapStride() const { return static_cast<size_t>(geometry.kernelFeature) * a * b; }

    // Output feature at `position`: the exact sum and the sum of the terms' magnitudes.
    void reference(int64_t position, bool withBias, double* exact, double* magnitude) const
    {
        for (int32_t co = 0; co < b; ++co)
        {
            double sum = withBias ? bias[static_cast<size_t>(co)] : 0.0;
            double size = std::abs(sum);
            for (int32_t t = 0; t < geometry.kernelTime; ++t)
                for (int64_t k = geometry.kmin; k <= geometry.kmax; ++k)
                    for (int32_t ci = 0; ci < a; ++ci)
                    {
                        const double w = kernel[t * tapStride() + static_cast<size_t>(k) * a * b +
                                                static_cast<size_t>(ci) * b + co];
                        const double x = rows[static_cast<size_t>(t)][(position + k * geometry.dilation) * a + ci];
                        sum += w * x;
                        size += std::abs(w * x);
                    }
            exact[co] = sum;
            magnitude[co] = size;
        }
    }

    double termCount() const
    {
        return static_cast<double>(geometry.kernelTime) * static_cast<double>(geometry.kmax - geometry.kmin + 1) * a +
               1;
    }

    ConvGeometry geometry;
    int32_t a;
    int32_t b;
    std::vector<float> kernel;
    std::vector<float> bias;
    std::vector<std::vector<float>> rowValues;
    std::vector<const float*> rows;
};

constexpr int32_t kConvInputChannels[] = {1, 2, 5, 17};

TEST_P(NetworkKernelTables, ConvolveFeatureMatchesThePortableEntry)
{
    constexpr int32_t kFeatures = 16;
    constexpr int64_t kPosition = 2;
    uint32_t seed = 100;
    for (const ConvGeometry& g : kConvGeometries)
        for (int32_t a : kConvInputChannels)
            for (int32_t b = 1; b <= kMostChannels; ++b)
                for (bool withBias : {false, true})
                {
                    SCOPED_TRACE(describe(g) + ", " + std::to_string(a) + " in, " + std::to_string(b) + " out" +
                                 (withBias ? ", bias" : ""));
                    const ConvCase c(g, a, b, kFeatures, ++seed);
                    const FeatureTaps taps{kPosition, g.kmin, g.kmax, g.dilation};
                    const float* bias = withBias ? c.bias.data() : nullptr;
                    GuardedValues expected(static_cast<size_t>(b), 7.0f);
                    GuardedValues actual(static_cast<size_t>(b), 7.0f);
                    portable.convolveFeature(c.rows.data(), g.kernelTime, c.kernel.data(), c.tapStride(), taps, a,
                                             b, bias, expected.data());
                    table->convolveFeature(c.rows.data(), g.kernelTime, c.kernel.data(), c.tapStride(), taps, a, b,
                                           bias, actual.data());
                    SumBound bound{std::vector<double>(static_cast<size_t>(b)), c.termCount()};
                    std::vector<double> exact(static_cast<size_t>(b));
                    c.reference(kPosition, withBias, exact.data(), bound.magnitude.data());
                    ASSERT_TRUE(nearExact(expected, exact, bound));
                    ASSERT_TRUE(matches(actual, expected, bound));
                }
}

TEST_P(NetworkKernelTables, ConvolveFeatureRunMatchesThePortableEntry)
{
    constexpr int64_t kPosition = 1;
    constexpr int32_t kCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 17};
    uint32_t seed = 5000;
    for (const ConvGeometry& g : kConvGeometries)
        for (int32_t a : {1, 3, 17})
            for (int32_t b = 1; b <= kMostChannels; ++b)
                for (int32_t count : kCounts)
                    for (int64_t step : {1, 2})
                    {
                        const bool withBias = (b + count) % 2 == 0;
                        SCOPED_TRACE(describe(g) + ", " + std::to_string(a) + " in, " + std::to_string(b) +
                                     " out, " + std::to_string(count) + " features " + std::to_string(step) +
                                     " apart" + (withBias ? ", bias" : ""));
                        const int32_t features =
                            static_cast<int32_t>(kPosition + (count - 1) * step + (g.kernelFeature - 1) * g.dilation + 1);
                        const ConvCase c(g, a, b, features, ++seed);
                        const FeatureTaps taps{kPosition, g.kmin, g.kmax, g.dilation};
                        const float* bias = withBias ? c.bias.data() : nullptr;
                        const size_t n = static_cast<size_t>(count) * b;
                        GuardedValues expected(n, 7.0f);
                        GuardedValues actual(n, 7.0f);
                        portable.convolveFeatureRun(c.rows.data(), g.kernelTime, c.kernel.data(), c.tapStride(),
                                                    taps, step, count, a, b, bias, expected.data());
                        table->convolveFeatureRun(c.rows.data(), g.kernelTime, c.kernel.data(), c.tapStride(), taps,
                                                  step, count, a, b, bias, actual.data());
                        SumBound bound{std::vector<double>(n), c.termCount()};
                        std::vector<double> exact(n);
                        for (int32_t i = 0; i < count; ++i)
                            c.reference(kPosition + i * step, withBias, exact.data() + static_cast<size_t>(i) * b,
                                        bound.magnitude.data() + static_cast<size_t>(i) * b);
                        ASSERT_TRUE(nearExact(expected, exact, bound));
                        ASSERT_TRUE(matches(actual, expected, bound));
                    }
}

// ---- Transposed convolution ------------------------------------------------------------

// Output rows of their own (row stride B) and inside a wider frame (B + 3, as when the
// layer writes into a concatenation's output): the floats between rows keep their values.
TEST_P(NetworkKernelTables, ScatterRunMatchesThePortableEntry)
{
    uint32_t seed = 20000;
    for (int32_t a : {1, 2, 8, 9, 17})
        for (int32_t b = 1; b <= kMostChannels; ++b)
            for (int64_t tapCount : {1, 2, 3, 4})
                for (int64_t features : {1, 2, 3, 5, 6})
                    for (int64_t featureStep : {1, 2})
                        for (int32_t gap : {0, 3})
                        {
                            const int32_t rowStride = b + gap;
                            SCOPED_TRACE(std::to_string(a) + " in, " + std::to_string(b) + " out, " +
                                         std::to_string(tapCount) + " taps, " + std::to_string(features) +
                                         " features " + std::to_string(featureStep) + " apart, rows " +
                                         std::to_string(rowStride) + " apart");
                            const auto block = static_cast<size_t>(a) * b;
                            const std::vector<float> taps = test::randomValues(static_cast<size_t>(tapCount) * block, ++seed);
                            const std::vector<float> xValues = test::randomValues(static_cast<size_t>(features) * a + 1, ++seed);
                            const float* x = xValues.data() + 1;
                            const int64_t outFeatures = (features - 1) * featureStep + tapCount;
                            const size_t n = static_cast<size_t>(outFeatures) * rowStride;
                            // The kernel adds to what the outputs hold.
                            const std::vector<float> start = test::randomValues(n, ++seed);
                            GuardedValues expected(start);
                            GuardedValues actual(start);
                            portable.scatterRun(taps.data(), tapCount, x, features, featureStep, a, b, rowStride,
                                                expected.data());
                            table->scatterRun(taps.data(), tapCount, x, features, featureStep, a, b, rowStride,
                                              actual.data());

                            std::vector<double> exact(start.begin(), start.end());
                            SumBound bound{std::vector<double>(n), 0.0};
                            for (size_t i = 0; i < n; ++i)
                                bound.magnitude[i] = std::abs(exact[i]);
                            for (int64_t r = 0; r < features; ++r)
                                for (int64_t i = 0; i < tapCount; ++i)
                                    for (int32_t co = 0; co < b; ++co)
                                    {
                                        const size_t o = static_cast<size_t>((r * featureStep + i) * rowStride + co);
                                        for (int32_t ci = 0; ci < a; ++ci)
                                        {
                                            const double term = static_cast<double>(taps[static_cast<size_t>(i) * block +
                                                                                         static_cast<size_t>(ci) * b + co]) *
                                                                x[r * a + ci];
                                            exact[o] += term;
                                            bound.magnitude[o] += std::abs(term);
                                        }
                                    }
                            // Each output meets at most tapCount (feature, tap) pairs of A products,
                            // and one addition per pair.
                            bound.terms = static_cast<double>(tapCount) * (a + 1) + 1;
                            ASSERT_TRUE(nearExact(expected, exact, bound));
                            ASSERT_TRUE(matches(actual, expected, bound));
                        }
}

// ---- Channel bias ------------------------------------------------------------------------

// One float addition per value, so every table must give the portable results bit for bit;
// the values include zeros of both signs, infinities and a NaN.
TEST_P(NetworkKernelTables, AddChannelBiasMatchesThePortableEntryBitForBit)
{
    uint32_t seed = 40000;
    for (int32_t c = 1; c <= kMostChannels; ++c)
        for (int32_t features : {1, 3, 16, 37})
            for (int32_t gap : {0, 3})
            {
                // Rows of their own, and rows inside a wider frame whose other floats stay.
                const int32_t rowStride = c + gap;
                SCOPED_TRACE(std::to_string(features) + " features of " + std::to_string(c) + " channels, rows " +
                             std::to_string(rowStride) + " apart");
                const size_t n = static_cast<size_t>(features) * rowStride;
                std::vector<float> start = test::randomValues(n, ++seed);
                std::vector<float> bias = test::randomValues(static_cast<size_t>(c), ++seed);
                start[0] = -0.0f;
                bias[0] = 0.0f;
                if (n > 2)
                {
                    start[1] = std::numeric_limits<float>::infinity();
                    start[2] = std::numeric_limits<float>::quiet_NaN();
                }
                GuardedValues expected(start);
                GuardedValues actual(start);
                portable.addChannelBias(bias.data(), features, c, rowStride, expected.data());
                table->addChannelBias(bias.data(), features, c, rowStride, actual.data());
                ASSERT_TRUE(actual.guardsIntact());
                for (size_t i = 0; i < n; ++i)
                {
                    const size_t channel = i % static_cast<size_t>(rowStride);
                    const float exact = channel < static_cast<size_t>(c) ? bias[channel] + start[i] : start[i];
                    ASSERT_EQ(std::memcmp(&expected.data()[i], &exact, sizeof exact), 0) << "value " << i;
                    ASSERT_EQ(std::memcmp(&actual.data()[i], &exact, sizeof exact), 0) << "value " << i;
                }
            }
}

// ---- Dense -------------------------------------------------------------------------------

TEST_P(NetworkKernelTables, DenseFrameMatchesThePortableEntry)
{
    uint32_t seed = 40000;
    for (int32_t features : {1, 3, 4, 5, 9})
        for (int32_t channels = 1; channels <= kMostChannels; ++channels)
            for (int32_t gap : {0, 3})
            {
                // Output rows of their own, and rows inside a wider frame: the floats between
                // them keep their 7.
                const int32_t rowStride = channels + gap;
                SCOPED_TRACE(std::to_string(features) + " features, " + std::to_string(channels) + " channels, rows " +
                             std::to_string(rowStride) + " apart");
                const size_t n = static_cast<size_t>(features) * channels;
                const size_t outputs = static_cast<size_t>(features) * rowStride;
                const GuardedValues in(test::randomValues(n, ++seed));
                const std::vector<float> weights = test::randomValues(n * features, ++seed);
                GuardedValues expected(outputs, 7.0f);
                GuardedValues actual(outputs, 7.0f);
                portable.denseFrame(in.data(), weights.data(), features, channels, rowStride, expected.data());
                table->denseFrame(in.data(), weights.data(), features, channels, rowStride, actual.data());

                std::vector<double> exact(outputs, 7.0);
                for (int32_t fo = 0; fo < features; ++fo)
                    for (int32_t c = 0; c < channels; ++c)
                        exact[static_cast<size_t>(fo) * rowStride + c] = 0.0;
                SumBound bound{std::vector<double>(outputs, 0.0), static_cast<double>(features)};
                for (int32_t fo = 0; fo < features; ++fo)
                    for (int32_t fi = 0; fi < features; ++fi)
                        for (int32_t c = 0; c < channels; ++c)
                        {
                            const size_t o = static_cast<size_t>(fo) * rowStride + c;
                            const double term = static_cast<double>(in[static_cast<size_t>(fi) * channels + c]) *
                                                weights[(static_cast<size_t>(fo) * features + fi) * channels + c];
                            exact[o] += term;
                            bound.magnitude[o] += std::abs(term);
                        }
                ASSERT_TRUE(nearExact(expected, exact, bound));
                ASSERT_TRUE(matches(actual, expected, bound));
            }
}

// ---- Separable convolution ---------------------------------------------------------------

TEST_P(NetworkKernelTables, SeparableFrameMatchesThePortableEntry)
{
    uint32_t seed = 60000;
    for (int32_t timeTaps : {1, 2, 3})
        for (int32_t featureTaps : {1, 2, 3, 5})
            for (int32_t features : {1, 2, 3, 7})
                for (int32_t channels = 1; channels <= kMostChannels; ++channels)
                {
                    SCOPED_TRACE(std::to_string(timeTaps) + " time taps, " + std::to_string(featureTaps) +
                                 " feature taps, " + std::to_string(features) + " features, " +
                                 std::to_string(channels) + " channels");
                    const size_t n = static_cast<size_t>(features) * channels;
                    std::vector<GuardedValues> rowValues;
                    std::vector<const float*> rows;
                    for (int32_t t = 0; t < timeTaps; ++t)
                        rowValues.emplace_back(test::randomValues(n, ++seed));
                    for (const auto& row : rowValues)
                        rows.push_back(row.data());
                    const std::vector<float> timeKernel = test::randomValues(static_cast<size_t>(timeTaps), ++seed);
                    const std::vector<float> featureKernel =
                        test::randomValues(static_cast<size_t>(featureTaps), ++seed);
                    GuardedValues expectedFiltered(n, 7.0f);
                    GuardedValues actualFiltered(n, 7.0f);
                    GuardedValues expected(n, 7.0f);
                    GuardedValues actual(n, 7.0f);
                    portable.separableFrame(rows.data(), timeKernel.data(), timeTaps, featureKernel.data(),
                                            featureTaps, features, channels, expectedFiltered.data(),
                                            expected.data());
                    table->separableFrame(rows.data(), timeKernel.data(), timeTaps, featureKernel.data(),
                                          featureTaps, features, channels, actualFiltered.data(), actual.data());

                    // out[f][c] = sum over j, t of featureKernel[j] timeKernel[t] rows[t][f + h - j][c].
                    const int32_t h = (featureTaps - 1) / 2;
                    std::vector<double> exact(n, 0.0);
                    SumBound bound{std::vector<double>(n, 0.0), static_cast<double>(timeTaps + featureTaps)};
                    for (int32_t f = 0; f < features; ++f)
                        for (int32_t c = 0; c < channels; ++c)
                            for (int32_t j = 0; j < featureTaps; ++j)
                            {
                                const int32_t source = f + h - j;
                                if (source < 0 || source >= features)
                                    continue;
                                for (int32_t t = 0; t < timeTaps; ++t)
                                {
                                    const double term = static_cast<double>(featureKernel[static_cast<size_t>(j)]) *
                                                        timeKernel[static_cast<size_t>(t)] *
                                                        rows[static_cast<size_t>(t)][source * channels + c];
                                    exact[static_cast<size_t>(f) * channels + c] += term;
                                    bound.magnitude[static_cast<size_t>(f) * channels + c] += std::abs(term);
                                }
                            }
                    ASSERT_TRUE(actualFiltered.guardsIntact());
                    ASSERT_TRUE(expectedFiltered.guardsIntact());
                    ASSERT_TRUE(nearExact(expected, exact, bound));
                    ASSERT_TRUE(matches(actual, expected, bound));
                }
}

// ---- Activations -----------------------------------------------------------------------

// Lengths 0, 1, around each vector width, and long; inputs over the range where the
// activations bend, with NaN, infinities and zeros of both signs among them.
constexpr int32_t kElementCounts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 1000};

std::vector<float> activationInputs(size_t count, uint32_t seed)
{
    std::vector<float> v = test::randomValues(count, -12.0f, 12.0f, seed);
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, -100.0f, 100.0f};
    for (size_t i = 0; i < count && i < std::size(specials); ++i)
        v[(i * 7) % count] = specials[i];
    return v;
}

// The elementwise entries against the portable entry, out of place and in place.
// `bound(expected)` is the distance allowed from the portable value.
template <typename Bound>
void checkElementwise(ElementwiseFn wide, ElementwiseFn reference, Bound bound)
{
    uint32_t seed = 80000;
    for (int32_t count : kElementCounts)
    {
        SCOPED_TRACE(std::to_string(count) + " values");
        const GuardedValues in(activationInputs(static_cast<size_t>(count), ++seed));
        GuardedValues expected(static_cast<size_t>(count), 7.0f);
        GuardedValues actual(static_cast<size_t>(count), 7.0f);
        GuardedValues inPlace = in;
        reference(in.data(), expected.data(), count);
        wide(in.data(), actual.data(), count);
        wide(inPlace.data(), inPlace.data(), count);
        ASSERT_TRUE(actual.guardsIntact());
        ASSERT_TRUE(inPlace.guardsIntact());
        for (size_t i = 0; i < static_cast<size_t>(count); ++i)
        {
            SCOPED_TRACE("input " + std::to_string(in[i]));
            ASSERT_EQ(std::memcmp(&actual.data()[i], &inPlace.data()[i], sizeof(float)), 0) << "in place differs";
            if (std::isnan(expected[i]))
            {
                EXPECT_TRUE(std::isnan(actual[i]));
                continue;
            }
            if (std::isinf(expected[i]))
            {
                EXPECT_EQ(actual[i], expected[i]);
                continue;
            }
            EXPECT_NEAR(actual[i], expected[i], bound(expected[i]));
        }
    }
}

// Per ulp of the wide exponential (kExponentialUlps) and of the C runtime's expf (under
// one) the two exponentials differ by kExponentialUlps + 1 ulp of exp(min(x, 0)) <= 1,
// that is 2^-24 each; the subtraction of 1 adds half an ulp of the result.
TEST_P(NetworkKernelTables, EluMatchesThePortableEntry)
{
    checkElementwise(table->elu, portable.elu,
                     [](float) { return (kExponentialUlps + 1.0) * kFloatEpsilon + 0x1p-25; });
}

// e / (e + 1) carries e's relative error, scaled by 1 / (e + 1) <= 1, plus the roundings
// of the addition and the division: (kExponentialUlps + 1 + 2) ulp of the result.
TEST_P(NetworkKernelTables, SigmoidMatchesThePortableEntry)
{
    checkElementwise(table->sigmoid, portable.sigmoid,
                     [](float expected) { return (kExponentialUlps + 3.0) * 2.0 * kFloatEpsilon * expected; });
}

// The exponential over its whole input range, against exp in double: the error in ulp of
// the exact value (the spacing of floats at it). Every 509th float of [-87, 88] by bit
// pattern, the worst input of the exhaustive check, and the floats at and next to the
// integers and halves between the ends, where n switches.
TEST_P(NetworkKernelTables, ExponentialSweep)
{
    std::vector<float> inputs;
    const auto bitsOf = [](float x) {
        uint32_t b = 0;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    const auto fromBits = [](uint32_t b) {
        float x = 0.0f;
        std::memcpy(&x, &b, sizeof x);
        return x;
    };
    for (uint32_t b = 0; b <= bitsOf(88.0f); b += 509)
        inputs.push_back(fromBits(b));
    for (uint32_t b = 0x80000000u; b <= bitsOf(-87.0f); b += 509)
        inputs.push_back(fromBits(b));
    inputs.push_back(26.688921f); // the wide polynomial's worst case over the whole range
    for (float x = -87.0f; x <= 88.0f; x += 0.5f)
        for (float nudge : {-1.0f, 0.0f, 1.0f})
            inputs.push_back(std::clamp(std::nextafter(x, x + nudge), -87.0f, 88.0f));

    std::vector<float> out(inputs.size());
    table->exponential(inputs.data(), out.data(), static_cast<int32_t>(inputs.size()));
    double worst = 0.0;
    float worstInput = 0.0f;
    for (size_t i = 0; i < inputs.size(); ++i)
    {
        const double exact = std::exp(static_cast<double>(inputs[i]));
        // The spacing of floats at the exact value.
        const double ulp = std::ldexp(1.0, std::ilogb(exact) - 23);
        const double error = std::abs(out[i] - exact) / ulp;
        if (error > worst)
        {
            worst = error;
            worstInput = inputs[i];
        }
    }
    RecordProperty("worst_ulp", std::to_string(worst));
    EXPECT_LE(worst, kExponentialUlps) << "worst at x = " << worstInput;
    EXPECT_EQ(out[std::find(inputs.begin(), inputs.end(), 0.0f) - inputs.begin()], 1.0f) << "exp(0) must be 1";
}

} // namespace
} // namespace tovel

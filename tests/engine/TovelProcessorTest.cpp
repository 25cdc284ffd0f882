#include "engine/TovelProcessor.h"

#include "support/ElementsNear.h"
#include "support/FloatModes.h"
#include "support/ReferenceModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using ComplexSignal = Signal<std::complex<float>>;
using test::ModelDirectory;
using test::ModelShape;
using ::testing::FloatNear;
using ::testing::Pointwise;

constexpr double kPi = 3.14159265358979323846;

// Opens the frame engine's state to the tests.
class ProcessorProbe : public TovelProcessor
{
public:
    using TovelProcessor::processSpectrum;
    int32_t getExtraFrames() const { return extraFrames; }
    int32_t getOverlapFrames() const { return overlapFrames; }
    const Signal<float>& getAnalysisWindow() const { return analysisWindow; }
    const Signal<float>& getSynthesisWindow() const { return synthesisWindow; }
    size_t pendingSpectra() const { return pendingInputSpectra.size(); }
    size_t pendingOutputs() const { return pendingModelOutputs.size(); }
};

AudioFormat formatOf(int32_t channels, double rate)
{
    AudioFormat format;
    format.setChannelCount(channels);
    format.sampleRate = rate;
    return format;
}

std::vector<float> rowOf(const Signal<float>& s, int32_t c)
{
    return std::vector<float>(s.getReadPointer(c), s.getReadPointer(c) + s.getNumSamples());
}

std::vector<std::complex<float>> rowOf(const ComplexSignal& s, int32_t c)
{
    return std::vector<std::complex<float>>(s.getReadPointer(c), s.getReadPointer(c) + s.getNumSamples());
}

ComplexSignal randomSpectrum(int32_t channels, int32_t bins, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    ComplexSignal s(channels, bins);
    for (int32_t c = 0; c < channels; ++c)
    {
        std::complex<float>* row = s.getWritePointer(c);
        for (int32_t k = 0; k < bins; ++k)
            row[k] = {value(rng), value(rng)};
    }
    return s;
}

// Index and values of the first pair of complex rows that differ by more than tol.
::testing::AssertionResult complexRowsNear(const std::vector<std::complex<float>>& actual,
                                           const std::vector<std::complex<double>>& expected, double tol)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size();
    return test::elementsNear(actual.size(), actual, expected, test::absoluteBound(tol), "bin");
}

class TovelProcessorTest : public ::testing::Test
{
protected:
    // Loads the model and configures mono or multichannel at `rate`; fails the test if
    // either step refuses.
    void loadAndConfigure(ProcessorProbe& processor, const test::ModelFile& model, int32_t channels, double rate)
    {
        ASSERT_TRUE(processor.loadModel(directory.write("model", model)));
        ASSERT_TRUE(processor.configure(formatOf(channels, rate), formatOf(channels, rate)));
    }

    ModelDirectory directory;
};

// ---- frame sizes ----

TEST(TovelProcessorSizes, RateExponentOfA48kHzModel)
{
    struct Row
    {
        double rate;
        int32_t exponent;
    };
    const Row rows[] = {{8000, -2},  {16000, -1}, {22050, -1}, {24000, -1}, {32000, 0}, {44100, 0},
                        {48000, 0},  {88200, 1},  {96000, 1},  {192000, 2}, {48001, 1}, {47999, 0}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.rate);
        EXPECT_EQ(TovelProcessor::rateExponent(row.rate, 48000.0), row.exponent);
    }
}

// A subnormal rate reads as 0 in the shipped mode and as itself otherwise: the exponent
// stays clamped either way.
TEST(TovelProcessorSizes, ExtremeRatesKeepTheExponentInRange)
{
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double huge = std::numeric_limits<double>::max();
    for (test::FloatMode mode : test::kFloatModes)
    {
        SCOPED_TRACE(testing::PrintToString(mode));
        test::ScopedFloatMode scoped(mode);
        EXPECT_EQ(TovelProcessor::rateExponent(huge, tiny), 4096);
        EXPECT_EQ(TovelProcessor::rateExponent(tiny, huge), -4096);
        EXPECT_EQ(TovelProcessor::scaleSize(512, 4096), std::numeric_limits<double>::infinity());
        EXPECT_EQ(TovelProcessor::scaleSize(512, -4096), 0.0);
    }
}

TEST(TovelProcessorSizes, ScaledSizesRoundTiesToEven)
{
    struct Row
    {
        int32_t size;
        int32_t exponent;
        double scaled;
    };
    const Row rows[] = {{125, -1, 62.0}, {125, -2, 31.0}, {63, -1, 32.0}, {5, -1, 2.0}, {3, -1, 2.0},
                        {7, -2, 2.0},    {250, -3, 31.0}, {512, 1, 1024.0}, {1, -1, 0.0}, {1, -2, 0.0}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(::testing::Message() << row.size << " x 2^" << row.exponent);
        EXPECT_EQ(TovelProcessor::scaleSize(row.size, row.exponent), row.scaled);
    }
}

TEST_F(TovelProcessorTest, ConfigureScalesFrameAndHopByThePowerOfTwo)
{
    struct Row
    {
        double rate;
        int32_t frame;
        int32_t hop;
    };
    const Row rows[] = {{8000, 128, 64},   {22050, 256, 128}, {44100, 512, 256},
                        {48000, 512, 256}, {96000, 1024, 512}, {192000, 2048, 1024}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.rate);
        ProcessorProbe processor;
        loadAndConfigure(processor, test::identityMaskModel({512, 256, 257}), 1, row.rate);
        EXPECT_EQ(processor.getFrameSize(), row.frame);
        EXPECT_EQ(processor.getHopSize(), row.hop);
    }
}

TEST_F(TovelProcessorTest, ConfigureRefusesWhatCannotBeServed)
{
    struct Row
    {
        const char* what;
        ModelShape model;
        int32_t channels;
        double inRate;
        double outRate;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {"input and output rates differ", {512, 256, 257}, 1, 48000, 44100},
        {"NaN rate", {512, 256, 257}, 1, nan, nan},
        {"infinite rate", {512, 256, 257}, 1, inf, inf},
        {"zero rate", {512, 256, 257}, 1, 0.0, 0.0},
        {"negative rate", {512, 256, 257}, 1, -48000, -48000},
        {"no channels", {512, 256, 257}, 0, 48000, 48000},
        {"too many channels", {512, 256, 257}, TovelProcessor::kMaxChannels + 1, 48000, 48000},
        {"frame of eight hops", {1024, 128, 513}, 1, 48000, 48000},
        {"frame of one hop", {512, 512, 257}, 1, 48000, 48000},
        {"frame of three hops", {768, 256, 385}, 1, 48000, 48000},
        {"frame not a power of two", {500, 250, 251}, 1, 48000, 48000},
        {"frame scaled below 2", {8, 4, 5}, 1, 1.0, 1.0},
        {"frame scaled beyond the limit", {16384, 8192, 8193}, 1, 48000.0 * 128, 48000.0 * 128},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ProcessorProbe processor;
        ASSERT_TRUE(processor.loadModel(directory.write("model", test::identityMaskModel(row.model))));
        EXPECT_FALSE(processor.configure(formatOf(row.channels, row.inRate), formatOf(row.channels, row.outRate)));
    }
}

TEST_F(TovelProcessorTest, ConfigureWithoutAModelIsRefused)
{
    ProcessorProbe processor;
    EXPECT_FALSE(processor.configure(formatOf(1, 48000), formatOf(1, 48000)));
    EXPECT_FALSE(processor.loadModel(directory.getPath().string() + "/missing.model"));
    EXPECT_FALSE(processor.configure(formatOf(1, 48000), formatOf(1, 48000)));
}

TEST_F(TovelProcessorTest, LoadingAnotherModelRescalesAConfiguredProcessor)
{
    ProcessorProbe processor;
    loadAndConfigure(processor, test::identityMaskModel({512, 256, 513}), 1, 96000);
    EXPECT_EQ(processor.getFrameSize(), 1024);
    ASSERT_TRUE(processor.loadModel(directory.write("other", test::identityMaskModel({256, 64, 257}))));
    EXPECT_EQ(processor.getFrameSize(), 512);
    EXPECT_EQ(processor.getHopSize(), 128);
    EXPECT_EQ(processor.getExtraFrames(), 1);
    // A model whose sizes cannot be served at the configured rate is reported.
    EXPECT_FALSE(processor.loadModel(directory.write("bad", test::identityMaskModel({1024, 128, 513}))));
}

// ---- windows and latency ----

TEST_F(TovelProcessorTest, SquareRootSchemeBelowThreeHops)
{
    for (int8_t latency : {int8_t{0}, int8_t{2}})
    {
        SCOPED_TRACE(static_cast<int>(latency));
        ProcessorProbe processor;
        loadAndConfigure(processor, test::identityMaskModel({512, 256, 257}, latency), 2, 48000);
        EXPECT_EQ(processor.getExtraFrames(), 0);
        EXPECT_EQ(processor.getOverlapFrames(), 2);
        EXPECT_EQ(processor.getLatency(), (3 + latency) * 256);

        constexpr int32_t n = 512;
        std::vector<float> analysis(n);
        std::vector<float> synthesis(n);
        for (int32_t i = 0; i < n; ++i)
        {
            analysis[static_cast<size_t>(i)] = static_cast<float>(std::sin(kPi * (i + 0.5) / n));
            synthesis[static_cast<size_t>(i)] = analysis[static_cast<size_t>(i)] / n;
        }
        // One row each for the two channels: the frame engine applies it to every channel.
        ASSERT_EQ(processor.getAnalysisWindow().getNumChannels(), 1);
        ASSERT_EQ(processor.getSynthesisWindow().getNumChannels(), 1);
        // One float rounding of a sine (and of the 1/N product).
        EXPECT_THAT(rowOf(processor.getAnalysisWindow(), 0), Pointwise(FloatNear(1e-6f), analysis));
        EXPECT_THAT(rowOf(processor.getSynthesisWindow(), 0), Pointwise(FloatNear(1e-8f), synthesis));
    }
}

TEST_F(TovelProcessorTest, CentredSchemeFromThreeHops)
{
    for (int8_t latency : {int8_t{0}, int8_t{3}})
    {
        SCOPED_TRACE(static_cast<int>(latency));
        ProcessorProbe processor;
        loadAndConfigure(processor, test::identityMaskModel({1024, 256, 513}, latency), 1, 48000);
        EXPECT_EQ(processor.getExtraFrames(), 1);
        EXPECT_EQ(processor.getOverlapFrames(), 2);
        EXPECT_EQ(processor.getLatency(), (4 + latency) * 256);

        constexpr int32_t n = 1024;
        constexpr int32_t h = 256;
        const std::vector<float> analysis = rowOf(processor.getAnalysisWindow(), 0);
        const std::vector<float> synthesis = rowOf(processor.getSynthesisWindow(), 0);
        ASSERT_EQ(analysis.size(), static_cast<size_t>(n));
        std::vector<float> hann(n);
        std::vector<float> product(n);
        for (int32_t i = 0; i < n; ++i)
        {
            hann[static_cast<size_t>(i)] = static_cast<float>(std::pow(std::sin(kPi * (i + 0.5) / n), 2));
            const bool centre = i >= h && i < 3 * h;
            product[static_cast<size_t>(i)] =
                centre ? static_cast<float>(std::pow(std::sin(kPi * (i - h + 0.5) / (2 * h)), 2)) : 0.0f;
        }
        // One float rounding of a squared sine.
        EXPECT_THAT(analysis, Pointwise(FloatNear(1e-6f), hann));
        std::vector<float> windowed(n);
        for (int32_t i = 0; i < n; ++i)
        {
            windowed[static_cast<size_t>(i)] = analysis[static_cast<size_t>(i)] * synthesis[static_cast<size_t>(i)] * n;
            if (i < h || i >= 3 * h)
            {
                EXPECT_EQ(synthesis[static_cast<size_t>(i)], 0.0f) << "sample " << i;
            }
        }
        // Division and product of float windows: a few roundings of values up to 1.
        EXPECT_THAT(windowed, Pointwise(FloatNear(1e-5f), product));
    }
}

// ---- spectrum pairing and output modes ----

TEST_F(TovelProcessorTest, WithheldOutputsPairWithTheOldestSpectra)
{
    ProcessorProbe processor;
    loadAndConfigure(processor, test::identityMaskModel({16, 8, 9}, 2), 1, 48000);
    const ComplexSignal s0 = randomSpectrum(1, 9, 1);
    const ComplexSignal s1 = randomSpectrum(1, 9, 2);
    const ComplexSignal s2 = randomSpectrum(1, 9, 3);
    const ComplexSignal s3 = randomSpectrum(1, 9, 4);

    EXPECT_TRUE(processor.processSpectrum(s0).empty());
    EXPECT_TRUE(processor.processSpectrum(s1).empty());
    auto third = processor.processSpectrum(s2);
    ASSERT_EQ(third.size(), 1u);
    // A mask of exactly 1 + 0j: the product is exact.
    EXPECT_EQ(rowOf(third.front(), 0), rowOf(s0, 0));
    EXPECT_EQ(processor.pendingSpectra(), 2u);
    EXPECT_EQ(processor.pendingOutputs(), 0u);

    auto fourth = processor.processSpectrum(s3);
    ASSERT_EQ(fourth.size(), 1u);
    EXPECT_EQ(rowOf(fourth.front(), 0), rowOf(s1, 0));

    // After a reset the queues start empty and the model withholds its first outputs again,
    // so the next output pairs with the next spectrum, not with s2 or s3.
    processor.reset();
    EXPECT_EQ(processor.pendingSpectra(), 0u);
    EXPECT_TRUE(processor.processSpectrum(s3).empty());
    EXPECT_TRUE(processor.processSpectrum(s1).empty());
    auto afterReset = processor.processSpectrum(s0);
    ASSERT_EQ(afterReset.size(), 1u);
    EXPECT_EQ(rowOf(afterReset.front(), 0), rowOf(s3, 0));
}

// Fails one call of processSpectrum, once: either before the processor's own step runs
// (as a failed analysis would) or after it (as a failed inverse transform would, once the
// model has advanced and the spectrum has been queued).
class FailingProcessor : public ProcessorProbe
{
public:
    enum class Failure
    {
        BeforeTheStep,
        AfterTheStep
    };

    FailingProcessor(Failure failureIn, int64_t failingCallIn) : failure(failureIn), failingCall(failingCallIn) {}

protected:
    SpectrumList processSpectrum(const ComplexSignal& spectrum) override
    {
        const bool fail = calls++ == failingCall;
        if (fail && failure == Failure::BeforeTheStep)
            throw std::runtime_error("injected failure before the step");
        SpectrumList result = TovelProcessor::processSpectrum(spectrum);
        if (fail)
            throw std::runtime_error("injected failure after the step");
        return result;
    }

private:
    Failure failure;
    int64_t failingCall;
    int64_t calls = 0;
};

// Pushes `input` in blocks of `block` samples and appends channel 0 of every result to
// `out`, up to the first push that raises; returns how many samples were pushed, that
// push included.
size_t pushUntilFailure(TovelProcessor& processor, const std::vector<float>& input, int32_t block,
                        std::vector<float>& out)
{
    for (size_t start = 0; start < input.size(); start += static_cast<size_t>(block))
    {
        const auto count = static_cast<int32_t>(std::min(input.size() - start, static_cast<size_t>(block)));
        Signal<float> s(1, count);
        float* row = s.getWritePointer(0);
        for (int32_t i = 0; i < count; ++i)
            row[i] = input[start + static_cast<size_t>(i)];
        try
        {
            const Signal<float> result = processor.process(s);
            out.insert(out.end(), result.getReadPointer(0), result.getReadPointer(0) + result.getNumSamples());
        }
        catch (const std::runtime_error&)
        {
            return start + static_cast<size_t>(count);
        }
    }
    return input.size();
}

std::vector<float> noiseSamples(size_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> samples(count);
    for (float& x : samples)
        x = value(rng);
    return samples;
}

// A failure inside processing must not leave a spectrum queued twice: with a model that
// withholds one output, a retried spectrum step would pair every later mask with the
// spectrum before its own, and the output would trail the input by a hop. A failure
// before the step is retried by the next call and loses nothing; after it, the owner's
// reset (the processor handle resets after every failure) must leave no spectrum or
// output behind, so the next push starts a sound stream.
TEST_F(TovelProcessorTest, FailedSpectrumStepsLeaveThePairingIntact)
{
    // A float FFT round trip of 512 points with two window products, samples below 0.5.
    constexpr float kTolerance = 1e-5f;
    for (const auto failure : {FailingProcessor::Failure::BeforeTheStep, FailingProcessor::Failure::AfterTheStep})
    {
        const bool afterTheStep = failure == FailingProcessor::Failure::AfterTheStep;
        SCOPED_TRACE(afterTheStep ? "after the step" : "before the step");
        FailingProcessor processor(failure, 6);
        loadAndConfigure(processor, test::identityMaskModel({512, 256, 257}, 1), 1, 48000);
        const std::vector<float> flush(static_cast<size_t>(processor.getLatency()), 0.0f);

        const std::vector<float> input = noiseSamples(4000, 31);
        std::vector<float> out;
        const size_t failedAt = pushUntilFailure(processor, input, 300, out);
        ASSERT_LT(failedAt, input.size()) << "the injected failure did not happen";

        std::vector<float> rest;
        for (size_t i = failedAt; i < input.size(); ++i)
            rest.push_back(input[i]);
        std::vector<float> expected = input;
        if (afterTheStep)
        {
            // The owner resets after the failure: what came out before it is the input's
            // start, nothing is left queued, and the next push starts a new stream.
            processor.reset();
            EXPECT_EQ(processor.pendingSpectra(), 0u);
            EXPECT_EQ(processor.pendingOutputs(), 0u);
            ASSERT_LE(out.size(), failedAt);
            EXPECT_THAT(out, Pointwise(FloatNear(kTolerance),
                                       std::vector<float>(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(out.size()))));
            out.clear();
            expected = rest;
        }
        // Before the step nothing had changed: the failed frame is retried and nothing is lost.
        ASSERT_EQ(pushUntilFailure(processor, rest, 300, out), rest.size());
        ASSERT_EQ(pushUntilFailure(processor, flush, 700, out), flush.size());
        ASSERT_GE(out.size(), expected.size());
        out.resize(expected.size());
        EXPECT_THAT(out, Pointwise(FloatNear(kTolerance), expected));
    }
}

TEST_F(TovelProcessorTest, ComplexMaskMultipliesEveryBinWithoutConjugation)
{
    const std::vector<std::complex<float>> gains = {{0.5f, -1.5f}, {2.0f, 0.25f}, {-1.0f, 0.0f},
                                                    {0.0f, 1.0f},  {-0.75f, -0.5f}};
    for (int8_t channels : {int8_t{1}, int8_t{2}})
    {
        SCOPED_TRACE(static_cast<int>(channels));
        ProcessorProbe processor;
        ModelShape shape{8, 4, 5, channels};
        loadAndConfigure(processor, test::constantGainModel(shape, gains, 0), channels, 48000);
        const ComplexSignal s = randomSpectrum(channels, 5, 11);
        auto out = processor.processSpectrum(s);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out.front().getNumChannels(), channels);
        for (int32_t c = 0; c < channels; ++c)
        {
            std::vector<std::complex<double>> expected;
            for (size_t k = 0; k < gains.size(); ++k)
            {
                const std::complex<float> x = s.getReadPointer(c)[k];
                expected.push_back(std::complex<double>(gains[k].real(), gains[k].imag()) *
                                   std::complex<double>(x.real(), x.imag()));
            }
            // One complex float product of values below 4 in magnitude.
            EXPECT_TRUE(complexRowsNear(rowOf(out.front(), c), expected, 1e-5));
        }
    }
}

TEST_F(TovelProcessorTest, MagnitudeModeKeepsThePhaseOfTheSpectrum)
{
    const std::vector<std::complex<float>> gains = {{0.5f, -1.5f}, {2.0f, 0.25f}, {-1.0f, 0.0f},
                                                    {0.0f, 1.0f},  {-0.75f, -0.5f}};
    ProcessorProbe processor;
    loadAndConfigure(processor, test::constantGainModel({8, 4, 5}, gains, 1), 1, 48000);
    const ComplexSignal s = randomSpectrum(1, 5, 12);
    auto out = processor.processSpectrum(s);
    ASSERT_EQ(out.size(), 1u);
    std::vector<std::complex<double>> expected;
    for (size_t k = 0; k < gains.size(); ++k)
    {
        const std::complex<float> x = s.getReadPointer(0)[k];
        expected.push_back(std::polar(std::abs(std::complex<double>(gains[k].real(), gains[k].imag())),
                                      std::arg(std::complex<double>(x.real(), x.imag()))));
    }
    // Float magnitude, phase and polar conversion of values up to about 2.
    EXPECT_TRUE(complexRowsNear(rowOf(out.front(), 0), expected, 1e-5));
}

TEST_F(TovelProcessorTest, OnlyTheTwoOutputModesLoad)
{
    // Any other mode would consume audio and never return any, so such a model is refused.
    const struct
    {
        int8_t mode;
        bool loads;
    } rows[] = {{0, true}, {1, true}, {2, false}, {-1, false}, {100, false}, {-128, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(static_cast<int>(row.mode));
        ProcessorProbe processor;
        EXPECT_EQ(processor.loadModel(directory.write("model", test::identityMaskModel({16, 8, 9}, 0, row.mode))),
                  row.loads);
    }
}

TEST_F(TovelProcessorTest, HostAndModelChannelsMeetThroughMeanAndReplication)
{
    // A stereo host with a mono model: the model sees the mean, and its mono mask (here
    // 1 + 0j) is applied to both channels unchanged.
    ProcessorProbe processor;
    loadAndConfigure(processor, test::identityMaskModel({16, 8, 9, 1}), 2, 48000);
    const ComplexSignal s = randomSpectrum(2, 9, 5);
    auto out = processor.processSpectrum(s);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out.front().getNumChannels(), 2);
    EXPECT_EQ(rowOf(out.front(), 0), rowOf(s, 0));
    EXPECT_EQ(rowOf(out.front(), 1), rowOf(s, 1));
}

// ---- channel adaptation ----

TEST(TovelProcessorChannels, ThreeToTwoIsTheMeanOnBothChannels)
{
    const ComplexSignal s = randomSpectrum(3, 7, 9);
    const ComplexSignal out = TovelProcessor::adaptChannels(s, 2);
    ASSERT_EQ(out.getNumChannels(), 2);
    std::vector<std::complex<double>> mean;
    for (int32_t k = 0; k < 7; ++k)
    {
        std::complex<double> sum;
        for (int32_t c = 0; c < 3; ++c)
            sum += std::complex<double>(s.getReadPointer(c)[k].real(), s.getReadPointer(c)[k].imag());
        mean.push_back(sum / 3.0);
    }
    // Two float additions and one product with 1/3 rounded to float.
    EXPECT_TRUE(complexRowsNear(rowOf(out, 0), mean, 1e-6));
    EXPECT_TRUE(complexRowsNear(rowOf(out, 1), mean, 1e-6));
}

TEST(TovelProcessorChannels, ToOneChannelIsTheMeanAndFromOneAReplica)
{
    const ComplexSignal stereo = randomSpectrum(2, 5, 3);
    const ComplexSignal mono = TovelProcessor::adaptChannels(stereo, 1);
    ASSERT_EQ(mono.getNumChannels(), 1);
    for (int32_t k = 0; k < 5; ++k)
    {
        const std::complex<float> expected = (stereo.getReadPointer(0)[k] + stereo.getReadPointer(1)[k]) * 0.5f;
        // The sum is exact to one rounding and halving is exact.
        EXPECT_EQ(mono.getReadPointer(0)[k], expected) << "bin " << k;
    }

    const ComplexSignal single = randomSpectrum(1, 5, 4);
    const ComplexSignal four = TovelProcessor::adaptChannels(single, 4);
    ASSERT_EQ(four.getNumChannels(), 4);
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_EQ(rowOf(four, c), rowOf(single, 0)) << "channel " << c;
}

TEST(TovelProcessorChannels, MatchingCountsShareTheSignal)
{
    const ComplexSignal s = randomSpectrum(2, 5, 6);
    const ComplexSignal out = TovelProcessor::adaptChannels(s, 2);
    EXPECT_EQ(out.getData(), s.getData());
}

TEST(TovelProcessorChannels, NothingToReplicateIsRefused)
{
    EXPECT_THROW(TovelProcessor::adaptChannels(ComplexSignal(), 2), std::invalid_argument);
}

// ---- bounds at the host's settings ----

// A model of one channel and `features` magnitude bins whose convolutions (1 x 1, weight
// 1) start `delay` frames late in total.
test::ModelFile delayedModel(int32_t delay, int16_t frameSize, int16_t features = 8)
{
    test::ModelFile file;
    file.header.numMagnitudeBins = features;
    file.header.outputBins2 = features;
    file.header.frameSize = frameSize;
    file.header.hopSize = static_cast<int16_t>(frameSize / 2);
    std::string source = "input";
    for (int32_t left = delay, i = 0; left > 0 || i == 0; ++i)
    {
        test::ConvParams p;
        p.weightShape = {1, 1, 1, 1};
        p.weights = {1.0f};
        p.startOffset = static_cast<int8_t>(std::min(left, 127));
        left -= p.startOffset;
        const std::string name = "late" + std::to_string(i);
        file.add(name, LayerType::Conv, test::convBody(source, p));
        source = name;
    }
    file.output = source;
    return file;
}

// The processor holds every spectrum until the model's output for it arrives. Below, a
// delay whose spectra, frame-engine rows and working spectra stay under the limit on 48
// channels; above, one whose held spectra alone are over it.
TEST_F(TovelProcessorTest, SpectraHeldForTheDelayAreLimitedOnBothSides)
{
    constexpr int32_t kChannels = 48;
    constexpr int16_t kFrame = 16384;
    const double spectrumBytes = kChannels * (kFrame / 2 + 1) * 8.0;
    const double engineRows = kChannels * (14.0 * kFrame + 4.0 * kFrame / 2) * 4.0;
    const struct
    {
        int32_t delay;
        bool loads;
    } rows[] = {{100, true}, {180, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.delay);
        if (row.loads)
        {
            ASSERT_LT((row.delay + 16) * spectrumBytes + engineRows, TovelProcessor::kMaxHeldBytes);
        }
        else
        {
            ASSERT_GT(row.delay * spectrumBytes, TovelProcessor::kMaxHeldBytes);
        }
        ProcessorProbe processor;
        ASSERT_TRUE(processor.loadModel(directory.write("model", delayedModel(row.delay, kFrame))));
        EXPECT_EQ(processor.getModel().getFirstOutputDelay(), row.delay);
        EXPECT_EQ(processor.configure(formatOf(kChannels, 48000.0), formatOf(kChannels, 48000.0)), row.loads);
        EXPECT_GE(TovelProcessor::heldBytes(processor.getModel(), kFrame, kFrame / 2, kChannels),
                  (row.delay + 1) * spectrumBytes);
    }
}

// The frame engine's rows grow with the host's channels and rate: a model of 1024-sample
// frames at 48000 x 1024 Hz runs with frames of 2^20 samples. Two channels fit; on 64 or
// 256, three rows of a frame per channel (both windows and the frame) are already over.
TEST_F(TovelProcessorTest, FrameEngineBuffersAreLimitedAtTheHostsChannelsAndRate)
{
    constexpr double kRate = 48000.0 * 1024.0;
    constexpr double kFrame = 1 << 20;
    const struct
    {
        int32_t channels;
        bool loads;
    } rows[] = {{2, true}, {64, false}, {256, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.channels);
        if (!row.loads)
        {
            ASSERT_GT(3.0 * kFrame * row.channels * sizeof(float), TovelProcessor::kMaxHeldBytes);
        }
        ProcessorProbe processor;
        ASSERT_TRUE(processor.loadModel(directory.write("model", delayedModel(0, 1024))));
        EXPECT_EQ(processor.configure(formatOf(row.channels, kRate), formatOf(row.channels, kRate)), row.loads);
        if (row.loads)
        {
            EXPECT_EQ(processor.getFrameSize(), 1 << 20);
        }
        EXPECT_GE(TovelProcessor::engineBufferBytes(1 << 20, 1 << 19, row.channels),
                  3.0 * kFrame * row.channels * sizeof(float));
    }
}

// The work limit is per second of audio: a model that fits with a 512-sample hop is
// refused with a 2-sample hop, which runs 256 times as many frames. Below and above the
// limit at 24,000 frames per second: per frame, a multiply-add and a tap visit for each
// of kernelTime x 64 taps, and the coding and calls on top.
TEST_F(TovelProcessorTest, WorkPerSecondOfAudioIsLimitedOnBothSides)
{
    constexpr int16_t kFeatures = 64;
    const auto convModel = [](int32_t kernelTime, int16_t frameSize) {
        test::ModelFile file = delayedModel(0, frameSize, kFeatures);
        test::ConvParams p;
        p.weightShape = {kernelTime, 1, 1, 1};
        p.weights.assign(static_cast<size_t>(kernelTime), 0.001f);
        file.records.clear();
        file.add("conv", LayerType::Conv, test::convBody("input", p));
        file.output = "conv";
        return file;
    };
    const struct
    {
        int32_t kernelTime;
        int16_t frameSize;
        bool loads;
    } rows[] = {{1800, 4, true}, {2100, 4, false}, {2100, 1024, true}, {62500, 1024, true}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(::testing::Message() << row.kernelTime << " taps, frame " << row.frameSize);
        const double framesPerSecond = 48000.0 / (row.frameSize / 2);
        const double products = double{kFeatures} * row.kernelTime * (1.0 + layerCostWeights::kTapVisit);
        if (row.loads)
        {
            // The products, a generous share for the coding, calls and transforms.
            ASSERT_LT((products + 4096.0 + 16.0 * row.frameSize * 20) * framesPerSecond,
                      TovelProcessor::kMaxMultiplyAddsPerSecond);
        }
        else
        {
            ASSERT_GT(products * framesPerSecond, TovelProcessor::kMaxMultiplyAddsPerSecond);
        }
        ProcessorProbe processor;
        ASSERT_TRUE(processor.loadModel(directory.write("model", convModel(row.kernelTime, row.frameSize))));
        EXPECT_EQ(processor.configure(formatOf(1, 48000.0), formatOf(1, 48000.0)), row.loads);
        EXPECT_GE(TovelProcessor::multiplyAddsPerSecond(processor.getModel(), row.frameSize, row.frameSize / 2, 1, 48000.0),
                  products * framesPerSecond);
    }
}

// The reference network is far below both limits on a stereo host.
TEST_F(TovelProcessorTest, TheReferenceModelIsFarBelowTheHostLimits)
{
    ProcessorProbe processor;
    loadAndConfigure(processor, test::referenceModel(), 2, 48000.0);
    const NeuralModel& model = processor.getModel();
    EXPECT_LE(100 * TovelProcessor::heldBytes(model, 1024, 512, 2), TovelProcessor::kMaxHeldBytes);
    EXPECT_LE(100 * TovelProcessor::multiplyAddsPerSecond(model, 1024, 512, 2, 48000.0),
              TovelProcessor::kMaxMultiplyAddsPerSecond);
}

} // namespace
} // namespace tovel

/*
 * Checks that the noise-gate file in the source tree holds exactly the bytes the generator writes.
 * Where the model header is present, it also loads generated models and runs them. spectrumOf
 * turns chosen magnitudes into a one-channel complex spectrum. Each such spectrum goes through
 * NeuralModel::process, and referenceGate computes the gains expected for the same frame history.
 * The gate's gains must match that reference bin by bin, and the identity model must give exactly
 * 1 in every bin.
 */
#include "ToolTestFiles.h"

#include "make-models/ModelFiles.h"
#if __has_include("network/NeuralModel.h")
#include "network/NeuralModel.h"
#include "support/MemoryStream.h"
// Only then are the tests that load and run a model compiled; the check of the shipped bytes runs
// in every build.
#define TOVEL_HAVE_MODEL 1
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

namespace tovel::tools
{
namespace
{

const std::filesystem::path kShippedGate = std::filesystem::path(TOVEL_SOURCE_DIR) / "models" / kNoiseGateFileName;

TEST(ModelFiles, ShippedNoiseGateIsWhatTheGeneratorWrites)
{
    ASSERT_TRUE(std::filesystem::exists(kShippedGate)) << kShippedGate;
    // Compared byte for byte, so any change to what makeNoiseGateModel writes fails here until the
    // file in models/ is written again.
    EXPECT_EQ(test::readBytes(kShippedGate), makeNoiseGateModel())
        << "models/" << kNoiseGateFileName << " is stale: regenerate it with make-models --gate";
}

#if defined(TOVEL_HAVE_MODEL)

using ComplexSignal = Signal<std::complex<float>>;

ComplexSignal spectrumOf(const std::vector<double>& magnitudes)
{
    // One channel holding one complex value per bin, with the bin count taken from the magnitudes.
    ComplexSignal spectrum(1, static_cast<int32_t>(magnitudes.size()));
    std::complex<float>* bins = spectrum.getWritePointer(0);
    // Alternate the phase: the coding must see magnitudes only.
    for (size_t k = 0; k < magnitudes.size(); ++k)
        bins[k] = std::polar(static_cast<float>(magnitudes[k]), static_cast<float>(k) * 0.7f);
    return spectrum;
}

// The gate as its settings define it, in double precision: per bin the sigmoid of
// s ln(max(|X|, 0.001)) - s ln T (clamped to +-10 as the sigmoid layer does), averaged
// over the current and previous frames, with zeros before the first frame.
std::vector<double> referenceGate(const NoiseGateSettings& settings, const std::vector<std::vector<double>>& frames, size_t upTo)
{
    const double s = settings.steepness;
    const double logT = std::log(static_cast<double>(thresholdMagnitude(settings)));
    // The bin count is taken from the first frame, so every frame must be at least that long.
    const size_t bins = frames.front().size();
    std::vector<double> gain(bins, 0.0);
    // Walks back from frame upTo. With smoothingFrames 3 and upTo 0, backs 1 and 2 are skipped, so
    // the first gain is one third of frame 0's sigmoid: the missing frames count as zero.
    for (int32_t back = 0; back < settings.smoothingFrames; ++back)
    {
        if (upTo < static_cast<size_t>(back))
            continue;
        const auto& frame = frames[upTo - static_cast<size_t>(back)];
        for (size_t k = 0; k < bins; ++k)
        {
            // The floor of 0.001 keeps log finite for the exact zero placed in frames[2][5]; the
            // clamp bounds the sigmoid's argument as the model does.
            const double x = std::clamp(s * std::log(std::max(frame[k], 0.001)) - s * logT, -10.0, 10.0);
            // Each frame adds its share of the mean, so a full window of equal frames gives that
            // frame's sigmoid.
            gain[k] += 1.0 / (1.0 + std::exp(-x)) / settings.smoothingFrames;
        }
    }
    return gain;
}

TEST(ModelFiles, ShippedNoiseGateLoadsWithTheHeaderTheProcessorNeeds)
{
    NeuralModel model;
    ASSERT_TRUE(model.load(kShippedGate.string()));
    EXPECT_EQ(model.getModelId(), kNoiseGateModelId);
    EXPECT_EQ(model.getSampleRate(), 48000.0);
    EXPECT_EQ(model.getInputChannels(), 1);
    EXPECT_EQ(model.getOutputChannels(), 1);
    EXPECT_EQ(model.getOutputMode(), static_cast<int32_t>(OutputMode::ComplexMask));
    EXPECT_EQ(model.getFrameSize(), 1024);
    EXPECT_EQ(model.getHopSize(), 256);
    EXPECT_EQ(model.getNumBins(), 513) << "every bin of a 1024-sample frame is coded";
    EXPECT_EQ(model.getNumComplexBins(), 0);
    EXPECT_EQ(model.getLatency(), 0);
}

TEST(ModelFiles, NoiseGateGainsFollowTheGateFormula)
{
    const NoiseGateSettings settings;
    NeuralModel model;
    ASSERT_TRUE(model.loadFromStream(test::makeStream(makeNoiseGateModel(settings))));

    // Magnitudes spread over +-60 dB around the threshold, exact zeros included.
    std::mt19937 generator(11);
    // Magnitudes run from 0.001 to 1000 times the threshold, reaching both clamped tails of the
    // sigmoid.
    std::uniform_real_distribution<double> decibels(-60.0, 60.0);
    const double threshold = thresholdMagnitude(settings);
    std::vector<std::vector<double>> frames(6, std::vector<double>(513));
    for (auto& frame : frames)
        for (auto& m : frame)
            m = threshold * std::pow(10.0, decibels(generator) / 20.0);
    // An exact zero magnitude, which reaches the 0.001 floor in both the model and the reference.
    frames[2][5] = 0.0;

    // The frames go through one model in order, so its memory of earlier frames matches the frames
    // referenceGate looks back on.
    for (size_t i = 0; i < frames.size(); ++i)
    {
        SCOPED_TRACE(i);
        const std::vector<ComplexSignal> gains = model.process(spectrumOf(frames[i]));
        ASSERT_EQ(gains.size(), 1u) << "one gain spectrum per spectrum, no delay";
        ASSERT_EQ(gains[0].getNumSamples(), 513);
        const std::vector<double> expected = referenceGate(settings, frames, i);
        const std::complex<float>* g = gains[0].getReadPointer(0);
        for (size_t k = 0; k < expected.size(); ++k)
        {
            // float log, exp and a three-term mean: a few float roundings of values <= 1.
            ASSERT_NEAR(g[k].real(), expected[k], 2e-6) << "bin " << k;
            // The mask is real: a nonzero imaginary part would turn the phase of the bin.
            ASSERT_EQ(g[k].imag(), 0.0f) << "bin " << k;
        }
    }
}

TEST(ModelFiles, NoiseGateSteadyLevelsGiveTheDocumentedGains)
{
    const NoiseGateSettings settings;
    NeuralModel model;
    ASSERT_TRUE(model.loadFromStream(test::makeStream(makeNoiseGateModel(settings))));
    const double threshold = thresholdMagnitude(settings);
    // m^2 / (1 + m^2) for m = 10^(dB / 20).
    const struct
    {
        double decibels;
        double gain;
    } rows[] = {{0.0, 0.5}, {20.0, 100.0 / 101.0}, {-20.0, 0.01 / 1.01}, {40.0, 1e4 / (1 + 1e4)}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.decibels);
        // Clears the previous row's frames, which would otherwise still sit in the averaging
        // window.
        model.reset();
        std::vector<ComplexSignal> gains;
        // smoothingFrames equal frames fill the window, so the last result is the steady gain.
        // Every bin has the same level, so bin 100 stands for all of them.
        for (int i = 0; i < settings.smoothingFrames; ++i)
            gains = model.process(spectrumOf(std::vector<double>(513, threshold * std::pow(10.0, row.decibels / 20.0))));
        ASSERT_EQ(gains.size(), 1u);
        // float rounding of the log-domain arithmetic.
        EXPECT_NEAR(gains[0].getReadPointer(0)[100].real(), row.gain, 1e-5);
    }
}

TEST(ModelFiles, IdentityModelGivesUnitGainsForAnySpectrum)
{
    NeuralModel model;
    ASSERT_TRUE(model.loadFromStream(test::makeStream(makeIdentityModel())));
    EXPECT_EQ(model.getModelId(), kIdentityModelId);
    EXPECT_EQ(model.getLatency(), 0);
    std::vector<double> magnitudes(513);
    for (size_t k = 0; k < magnitudes.size(); ++k)
        magnitudes[k] = k % 3 == 0 ? 0.0 : std::pow(10.0, static_cast<double>(k % 17) - 8.0);
    // Three frames, so that the unit gain also holds once earlier frames are remembered.
    for (int i = 0; i < 3; ++i)
    {
        const std::vector<ComplexSignal> gains = model.process(spectrumOf(magnitudes));
        ASSERT_EQ(gains.size(), 1u);
        const std::complex<float>* g = gains[0].getReadPointer(0);
        for (int32_t k = 0; k < 513; ++k)
            ASSERT_EQ(g[k], std::complex<float>(1.0f, 0.0f)) << "bin " << k;
    }
}

#endif

} // namespace
} // namespace tovel::tools

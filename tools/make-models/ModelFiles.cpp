/*
 * Builds the byte images of the two shipped models. Each is a header, a record count and then
 * layer records, all appended to one ModelWriter through chained calls. The noise gate chains four
 * records, each naming the one before it as its input: a log of the input magnitudes, a per-bin
 * scale and shift, a sigmoid, and a moving average over time. The identity model is a single
 * record that maps every magnitude to 1.
 */
#include "ModelFiles.h"

#include "ModelWriter.h"

#include <cmath>

namespace tovel::tools
{
namespace
{

// Layer type codes of the model file.
constexpr int16_t kConvLayer = 2;
constexpr int16_t kSigmoidLayer = 6;
constexpr int16_t kFixationLayer = 8;
constexpr int16_t kLogLayer = 13;

constexpr int32_t kModelVersion = 4100;
constexpr int8_t kMagnitudeCoding = 0;
constexpr int8_t kComplexMaskMode = 0;

// One channel in and out, magnitudes of every bin, complex-mask mode; then the record count.
void writeHeader(ModelWriter& w, int16_t modelId, const ModelGeometry& g, int32_t layerCount)
{
    ModelHeader header;
    header.version = kModelVersion;
    header.modelId = modelId;
    header.sampleRate = g.sampleRate;
    header.inputChannels = 1;
    header.inputCoding = kMagnitudeCoding;
    // Coding 0 writes one bin count per side, so both counts are numBins, 513 for a 1024-sample
    // frame.
    header.numMagnitudeBins = g.numBins();
    header.outputMode = kComplexMaskMode;
    header.outputChannels = 1;
    header.outputCoding = kMagnitudeCoding;
    header.outputBins2 = g.numBins();
    header.frameSize = g.frameSize;
    header.hopSize = g.hopSize;
    header.write(w);
    // The header stops at the hop size, so the record count comes straight after it and must equal
    // the number of layer() calls that follow.
    w.i32(layerCount);
}

} // namespace

// With the defaults, -50 dB gives an amplitude of 10^-2.5 ≈ 0.003162, times 1024 / 4 = 256, so T ≈
// 0.8095.
float thresholdMagnitude(const NoiseGateSettings& settings)
{
    const double amplitude = std::pow(10.0, settings.thresholdDb / 20.0);
    return static_cast<float>(amplitude * settings.geometry.frameSize / 4.0);
}

std::vector<uint8_t> makeNoiseGateModel(const NoiseGateSettings& settings)
{
    const ModelGeometry& g = settings.geometry;
    const int32_t bins = g.numBins();
    const float scale = settings.steepness;
    // The shift of -s ln T makes the level equal to s ln(|X| / T). With s = 2 and T ≈ 0.8095 that
    // is about +0.4226, and a bin at T gets level 0 and gate 0.5.
    const auto shift = static_cast<float>(-settings.steepness * std::log(static_cast<double>(thresholdMagnitude(settings))));
    const int32_t taps = settings.smoothingFrames;

    ModelWriter w;
    // The count is 4, one for each layer() call below.
    writeHeader(w, kNoiseGateModelId, g, 4);
    w.layer("logMagnitude", kLogLayer).str("input");
    // Fixation: scale then shift, one value per (bin, channel).
    w.layer("level", kFixationLayer).str("logMagnitude");
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), scale));
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), shift));
    w.layer("gate", kSigmoidLayer).str("level");
    // Conv: kernel [time, feature, in, out], no bias, strides 1, no dilation, no offset.
    w.layer("smoothing", kConvLayer).str("gate");
    // Equal weights of 1 / taps give a plain mean, 1/3 each for the default 3 frames.
    w.tensor({taps, 1, 1, 1}, std::vector<float>(static_cast<size_t>(taps), 1.0f / static_cast<float>(taps)));
    // An empty shape with no values writes only a zero rank byte, the "no tensor" record, so the
    // convolution has no bias.
    w.tensor({}, {});
    w.i8(1).i8(1).i8(1).i8(1).i8(0);
    // A closing string that repeats the last layer's name follows the final record, as it also
    // does in the identity model.
    w.str("smoothing");
    return w.bytes;
}

std::vector<uint8_t> makeIdentityModel(const ModelGeometry& geometry)
{
    const int32_t bins = geometry.numBins();
    ModelWriter w;
    writeHeader(w, kIdentityModelId, geometry, 1);
    // Every magnitude times 0, plus 1.
    w.layer("one", kFixationLayer).str("input");
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), 0.0f));
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), 1.0f));
    w.str("one");
    return w.bytes;
}

} // namespace tovel::tools

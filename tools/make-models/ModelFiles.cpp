#include "ModelFiles.h"

#include <cmath>
#include <cstring>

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

// Little-endian records of a model file.
class ModelWriter
{
public:
    template <typename T>
    ModelWriter& raw(T value)
    {
        uint8_t buffer[sizeof(T)];
        std::memcpy(buffer, &value, sizeof(T));
        // The file is little-endian; every platform this builds on is too.
        bytes.insert(bytes.end(), buffer, buffer + sizeof(T));
        return *this;
    }
    ModelWriter& i8(int8_t v) { return raw(v); }
    ModelWriter& i16(int16_t v) { return raw(v); }
    ModelWriter& i32(int32_t v) { return raw(v); }
    ModelWriter& f64(double v) { return raw(v); }

    ModelWriter& str(const std::string& text)
    {
        i32(static_cast<int32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }

    ModelWriter& tensor(const std::vector<int32_t>& shape, const std::vector<float>& values)
    {
        i8(static_cast<int8_t>(shape.size()));
        for (int32_t d : shape)
            i32(d);
        for (float v : values)
            raw(v);
        return *this;
    }

    ModelWriter& layer(const std::string& name, int16_t typeCode, const std::string& source)
    {
        return str(name).i16(typeCode).str(source);
    }

    // One channel in and out, magnitudes of every bin, complex-mask mode.
    ModelWriter& header(int16_t modelId, const ModelGeometry& g, int32_t layerCount)
    {
        str("TOVEL.model").i32(kModelVersion).i16(modelId).f64(g.sampleRate);
        i8(1).i8(kMagnitudeCoding).i16(g.numBins());
        i8(kComplexMaskMode).i8(1).i8(kMagnitudeCoding).i16(g.numBins());
        i16(g.frameSize).i16(g.hopSize);
        return i32(layerCount);
    }

    std::vector<uint8_t> bytes;
};

} // namespace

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
    const auto shift = static_cast<float>(-settings.steepness * std::log(static_cast<double>(thresholdMagnitude(settings))));
    const int32_t taps = settings.smoothingFrames;

    ModelWriter w;
    w.header(kNoiseGateModelId, g, 4);
    w.layer("logMagnitude", kLogLayer, "input");
    // Fixation: scale then shift, one value per (bin, channel).
    w.layer("level", kFixationLayer, "logMagnitude");
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), scale));
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), shift));
    w.layer("gate", kSigmoidLayer, "level");
    // Conv: kernel [time, feature, in, out], no bias, strides 1, no dilation, no offset.
    w.layer("smoothing", kConvLayer, "gate");
    w.tensor({taps, 1, 1, 1}, std::vector<float>(static_cast<size_t>(taps), 1.0f / static_cast<float>(taps)));
    w.tensor({}, {});
    w.i8(1).i8(1).i8(1).i8(1).i8(0);
    w.str("smoothing");
    return w.bytes;
}

std::vector<uint8_t> makeIdentityModel(const ModelGeometry& geometry)
{
    const int32_t bins = geometry.numBins();
    ModelWriter w;
    w.header(kIdentityModelId, geometry, 1);
    // Every magnitude times 0, plus 1.
    w.layer("one", kFixationLayer, "input");
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), 0.0f));
    w.tensor({bins, 1}, std::vector<float>(static_cast<size_t>(bins), 1.0f));
    w.str("one");
    return w.bytes;
}

} // namespace tovel::tools

#pragma once

// Whole model files for the processor and the C interface, written to a private
// temporary directory so that they are loaded by path, as a host loads them.
//
//   ModelDirectory dir;
//   std::string path = dir.write("identity", identityMaskModel({512, 256, 257}));
//
// The models:
//   - identityMaskModel: a complex mask of 1 + 0j on every coded bin (a 1 x 1 convolution
//     with zero weights and a bias of 1), optionally delayed by `latency` frames through
//     the convolution's start offset, so that the output pairs with the k-th spectrum;
//   - magnitudePassThroughModel: no layers, magnitude coding, output mode 1: every spectrum
//     gets back its own magnitudes under its own phase;
//   - referenceModel: a U-shaped network of realistic size for benchmarks.

#include "support/ModelBuilder.h"
#include "support/ModelFiles.h"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tovel::test
{

struct ModelShape
{
    int16_t frameSize = 512;
    int16_t hopSize = 256;
    // Coded bins: at least frameSize * scale / 2 + 1 for an identity at a host rate scale
    // times the model's, since bins beyond the coded ones decode to a smoothed value.
    int16_t bins = 257;
    int8_t channels = 1;
    double sampleRate = 48000.0;
};

inline ModelHeader headerFor(const ModelShape& shape)
{
    ModelHeader h;
    h.sampleRate = shape.sampleRate;
    h.inputChannels = shape.channels;
    h.outputChannels = shape.channels;
    h.inputCoding = 0;
    h.numMagnitudeBins = shape.bins;
    h.outputBins2 = shape.bins;
    h.frameSize = shape.frameSize;
    h.hopSize = shape.hopSize;
    return h;
}

// A mask of 1 + 0j on every coded bin, in output mode `outputMode`; the first output comes
// with the spectrum of index `latency`, and the model says so.
inline ModelFile identityMaskModel(const ModelShape& shape, int8_t latency = 0, int8_t outputMode = 0)
{
    ModelFile file;
    file.header = headerFor(shape);
    file.header.outputMode = outputMode;
    const int32_t c = shape.channels;
    ConvParams ones;
    ones.weightShape = {1, 1, c, c};
    ones.weights.assign(static_cast<size_t>(c * c), 0.0f);
    ones.bias.assign(static_cast<size_t>(c), 1.0f);
    ones.startOffset = latency;
    file.add("ones", LayerType::Conv, convBody("input", ones));
    file.output = "ones";
    return file;
}

// Every spectrum gets the same gain per bin, gains[k] on bin k of every channel: a fixation
// layer with scale 0 whose shift holds the complex coding of the gains (input coding 2,
// every bin complex-coded, so F = 4 x gains.size()).
inline ModelFile constantGainModel(const ModelShape& shape, const std::vector<std::complex<float>>& gains,
                                   int8_t outputMode)
{
    ModelFile file;
    file.header = headerFor(shape);
    file.header.inputCoding = 2;
    file.header.numComplexBins = static_cast<int16_t>(gains.size());
    file.header.numMagnitudeBins = 0;
    file.header.outputMode = outputMode;
    const int32_t c = shape.channels;
    const int32_t features = 4 * static_cast<int32_t>(gains.size());
    std::vector<float> shift;
    for (const std::complex<float>& g : gains)
    {
        const float coded[4] = {std::max(g.real(), 0.0f), std::max(g.imag(), 0.0f), std::max(-g.real(), 0.0f),
                                std::max(-g.imag(), 0.0f)};
        for (float value : coded)
            for (int32_t ch = 0; ch < c; ++ch)
                shift.push_back(value);
    }
    const std::vector<float> scale(static_cast<size_t>(features * c), 0.0f);
    file.add("gains", LayerType::Fixation, fixationBody("input", features, c, scale, shift));
    file.output = "gains";
    return file;
}

inline ModelFile magnitudePassThroughModel(const ModelShape& shape)
{
    ModelFile file;
    file.header = headerFor(shape);
    file.header.outputMode = 1;
    file.output = "input";
    return file;
}

// Input coding 2 with 32 complex bins and 384 further magnitude bins (416 coded bins,
// F = 3 x 32 + 416 = 512 features) at frame 1024 / hop 512 and 48 kHz, mono, output mode 0:
//
//   input > pre (PreNorm, 8 frames)
//     > c1 (conv 2x4, features / 2, 1 > 16)  > e1 (ELU)   [256 x 16]
//     > c2 (conv 2x4, features / 2, 16 > 32) > e2 (ELU)   [128 x 32]
//     > c3 (conv 2x4, features / 2, 32 > 32) > e3 (ELU)   [ 64 x 32]
//     > sep (separable 3 x 3) > dense (64 x 64 per channel)       [ 64 x 32]
//   cat3 = dense | e3  > t3 (transposed 1x4, features x 2, 64 > 32)  [128 x 32]
//   cat2 = t3 | e2     > t2 (transposed 1x4, features x 2, 64 > 16)  [256 x 16]
//   cat1 = t2 | e1     > t1 (transposed 1x4, features x 2, 32 > 1)   [512 x  1]
//     > sig (Sigmoid) > output
//
// Weights are small and deterministic; the mask they give is not meant to mean anything.
struct ReferenceModelLayout
{
    static constexpr int32_t kFeatures = 512;
    static constexpr int32_t kEncoderChannels[4] = {1, 16, 32, 32};
};

inline ModelFile referenceModel()
{
    WeightSource w(4242u);
    ModelFile file;
    file.header.sampleRate = 48000.0;
    file.header.inputChannels = 1;
    file.header.outputChannels = 1;
    file.header.inputCoding = 2;
    file.header.numComplexBins = 32;
    file.header.numMagnitudeBins = 384;
    file.header.outputCoding = 2;
    file.header.outputBins1 = 32;
    file.header.outputBins2 = 384;
    file.header.outputMode = 0;
    file.header.frameSize = 1024;
    file.header.hopSize = 512;

    auto scaled = [&w](size_t count, float scale) {
        std::vector<float> values = w.take(count);
        for (float& v : values)
            v *= scale;
        return values;
    };

    file.add("pre", LayerType::PreNorm, preNormBody("input", {0.5f, 0.05f, 0.05f, 0.05f, 0.05f, 0.1f, 0.1f, 0.1f}));

    const char* encoderIn[3] = {"pre", "e1", "e2"};
    const char* encoderConv[3] = {"c1", "c2", "c3"};
    const char* encoderAct[3] = {"e1", "e2", "e3"};
    for (int i = 0; i < 3; ++i)
    {
        const int32_t cin = ReferenceModelLayout::kEncoderChannels[i];
        const int32_t cout = ReferenceModelLayout::kEncoderChannels[i + 1];
        ConvParams conv;
        conv.weightShape = {2, 4, cin, cout};
        conv.weights = scaled(countOf(conv.weightShape), 0.5f / static_cast<float>(cin));
        conv.bias = scaled(static_cast<size_t>(cout), 0.1f);
        conv.strideFeature = 2;
        file.add(encoderConv[i], LayerType::Conv, convBody(encoderIn[i], conv));
        file.add(encoderAct[i], LayerType::ELU, sourceBody(encoderConv[i]));
    }

    constexpr int32_t kBottleneckFeatures = 64;
    constexpr int32_t kBottleneckChannels = 32;
    file.add("sep", LayerType::SeparableChannelConv, separableBody("e3", {0.25f, 0.25f, 0.5f}, {0.25f, 0.5f, 0.25f}));
    file.add("dense", LayerType::Dense,
             denseBody("sep", kBottleneckFeatures, kBottleneckChannels,
                       scaled(static_cast<size_t>(kBottleneckFeatures * kBottleneckFeatures * kBottleneckChannels),
                              1.0f / kBottleneckFeatures),
                       scaled(static_cast<size_t>(kBottleneckFeatures * kBottleneckChannels), 0.1f)));

    struct DecoderStep
    {
        const char* concat;
        const char* previous;
        const char* skip;
        const char* transposed;
        int32_t inputChannels;
        int32_t outputChannels;
    };
    const DecoderStep steps[3] = {{"cat3", "dense", "e3", "t3", 64, 32},
                                  {"cat2", "t3", "e2", "t2", 64, 16},
                                  {"cat1", "t2", "e1", "t1", 32, 1}};
    for (const DecoderStep& step : steps)
    {
        file.add(step.concat, LayerType::Concat, concatBody({step.previous, step.skip}));
        ConvParams up;
        up.weightShape = {1, 4, step.outputChannels, step.inputChannels};
        up.weights = scaled(countOf(up.weightShape), 0.5f / static_cast<float>(step.inputChannels));
        up.bias = scaled(static_cast<size_t>(step.outputChannels), 0.1f);
        up.strideFeature = 2;
        file.add(step.transposed, LayerType::TransposedConv, convBody(step.concat, up));
    }
    file.add("sig", LayerType::Sigmoid, sourceBody("t1"));
    file.output = "sig";
    return file;
}

// Multiply-adds of one frame through referenceModel's convolutions and dense layer, by
// the layer formulas (every output feature counted with the whole kernel; edge features
// use a few taps less).
inline int64_t referenceModelMultiplyAdds()
{
    int64_t total = 0;
    int32_t features = ReferenceModelLayout::kFeatures;
    for (int i = 0; i < 3; ++i)
    {
        features /= 2;
        total += int64_t{features} * 2 * 4 * ReferenceModelLayout::kEncoderChannels[i] *
                 ReferenceModelLayout::kEncoderChannels[i + 1];
    }
    total += int64_t{64} * 32 * (3 + 3); // separable: time and feature taps
    total += int64_t{64} * 64 * 32;      // dense
    total += int64_t{64} * 4 * 64 * 32;  // t3: every input feature through 4 taps
    total += int64_t{128} * 4 * 64 * 16; // t2
    total += int64_t{256} * 4 * 32 * 1;  // t1
    return total;
}

// A directory of its own under the system's temporary directory, removed with everything in
// it when the object goes. Throws when it cannot be made, so a test cannot run without its
// fixtures.
class ModelDirectory
{
public:
    ModelDirectory()
    {
        const auto base = std::filesystem::temp_directory_path();
        std::random_device entropy;
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            auto candidate = base / ("tovel-models-" + std::to_string(entropy()) + "-" + std::to_string(attempt));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error))
            {
                path = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary model directory");
    }
    ~ModelDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ModelDirectory(const ModelDirectory&) = delete;
    ModelDirectory& operator=(const ModelDirectory&) = delete;

    // Writes the bytes to <dir>/<name>.model and returns the path.
    std::string write(const std::string& name, const Bytes& bytes) const
    {
        const auto file = path / (name + ".model");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            throw std::runtime_error("cannot write model file " + file.string());
        return file.string();
    }
    std::string write(const std::string& name, const ModelFile& model) const { return write(name, model.bytes()); }

    const std::filesystem::path& getPath() const { return path; }

private:
    std::filesystem::path path;
};

} // namespace tovel::test

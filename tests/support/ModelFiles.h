#pragma once

// Whole model files for tests and fuzzing seeds: the record body of every layer class, a
// file assembled from a header, records and the output name, and a few ready models.
//
//   ModelFile file;
//   file.header.inputChannels = 2;
//   file.add("relu", LayerType::ReLU, sourceBody("input"));
//   file.output = "relu";
//   auto stream = makeStream(file.bytes());

#include "network/NeuralModel.h"
#include "support/ModelBuilder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tovel::test
{

using Bytes = std::vector<uint8_t>;

// Deterministic weights in [-0.5, 0.5): the same numbers on every platform and library.
class WeightSource
{
public:
    explicit WeightSource(uint32_t seed) : state(seed) {}

    float next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    std::vector<float> take(size_t count)
    {
        std::vector<float> values(count);
        for (float& v : values)
            v = next();
        return values;
    }

private:
    uint32_t state;
};

inline size_t countOf(const std::vector<int32_t>& shape)
{
    size_t n = 1;
    for (int32_t d : shape)
        n *= static_cast<size_t>(d);
    return n;
}

// ---- record bodies (everything after the name and the type code) ----

// The body of a layer that reads only its source: ReLU, ELU, Sigmoid, Log, Softplus.
inline Bytes sourceBody(const std::string& source)
{
    ByteWriter w;
    w.str(source);
    return w.bytes;
}

inline Bytes leakyReluBody(const std::string& source, float alpha)
{
    ByteWriter w;
    w.str(source).f32(alpha);
    return w.bytes;
}

// Convolution and transposed convolution share the layout: weights, bias, then the five
// int8 values.
struct ConvParams
{
    std::vector<int32_t> weightShape;
    std::vector<float> weights;
    std::vector<float> bias; // empty: a rank-0 record
    int8_t strideTime = 1;
    int8_t strideFeature = 1;
    int8_t dilationTime = 1;
    int8_t dilationFeature = 1;
    int8_t startOffset = 0;
};

inline Bytes convBody(const std::string& source, const ConvParams& p)
{
    ByteWriter w;
    w.str(source).tensor(p.weightShape, p.weights);
    if (p.bias.empty())
        w.emptyTensor();
    else
        w.tensor({static_cast<int32_t>(p.bias.size())}, p.bias);
    w.i8(p.strideTime).i8(p.strideFeature).i8(p.dilationTime).i8(p.dilationFeature).i8(p.startOffset);
    return w.bytes;
}

inline Bytes separableBody(const std::string& source, const std::vector<float>& timeKernel,
                           const std::vector<float>& featureKernel)
{
    ByteWriter w;
    w.str(source)
        .tensor({static_cast<int32_t>(timeKernel.size())}, timeKernel)
        .tensor({static_cast<int32_t>(featureKernel.size())}, featureKernel);
    return w.bytes;
}

// Shift [C], then scale [C].
inline Bytes normBody(const std::string& source, const std::vector<float>& shift, const std::vector<float>& scale)
{
    ByteWriter w;
    w.str(source)
        .tensor({static_cast<int32_t>(shift.size())}, shift)
        .tensor({static_cast<int32_t>(scale.size())}, scale);
    return w.bytes;
}

// Scale [F, C], then shift [F, C].
inline Bytes fixationBody(const std::string& source, int32_t features, int32_t channels,
                          const std::vector<float>& scale, const std::vector<float>& shift)
{
    ByteWriter w;
    w.str(source).tensor({features, channels}, scale).tensor({features, channels}, shift);
    return w.bytes;
}

inline Bytes preNormBody(const std::string& source, const std::vector<float>& weights)
{
    ByteWriter w;
    w.str(source).tensor({static_cast<int32_t>(weights.size())}, weights);
    return w.bytes;
}

// Weights [F, F, C], bias [F, C] (empty: no bias).
inline Bytes denseBody(const std::string& source, int32_t features, int32_t channels,
                       const std::vector<float>& weights, const std::vector<float>& bias)
{
    ByteWriter w;
    w.str(source).tensor({features, features, channels}, weights);
    if (bias.empty())
        w.emptyTensor();
    else
        w.tensor({features, channels}, bias);
    return w.bytes;
}

// Matrix [C, C], bias [F, C].
inline Bytes selfAttentionBody(const std::string& source, int32_t features, int32_t channels,
                               const std::vector<float>& matrix, const std::vector<float>& bias)
{
    ByteWriter w;
    w.str(source).tensor({channels, channels}, matrix).tensor({features, channels}, bias);
    return w.bytes;
}

inline Bytes sourceListBody(const std::vector<std::string>& sources)
{
    ByteWriter w;
    w.i16(static_cast<int16_t>(sources.size()));
    for (const std::string& s : sources)
        w.str(s);
    return w.bytes;
}

inline Bytes concatBody(const std::vector<std::string>& sources)
{
    return sourceListBody(sources);
}

inline Bytes arithmeticBody(const std::vector<std::string>& sources, int8_t operation)
{
    ByteWriter w;
    w.append(sourceListBody(sources)).i8(operation);
    return w.bytes;
}

// ---- whole files ----

struct LayerRecordSpec
{
    std::string name;
    int16_t typeCode = 0;
    Bytes body;
};

struct ModelFile
{
    ModelHeader header;
    std::vector<LayerRecordSpec> records;
    std::string output = "input";

    ModelFile& add(const std::string& name, LayerType type, Bytes body)
    {
        records.push_back({name, static_cast<int16_t>(type), std::move(body)});
        return *this;
    }

    Bytes bytes() const
    {
        ByteWriter w;
        header.write(w);
        w.i32(static_cast<int32_t>(records.size()));
        for (const LayerRecordSpec& r : records)
            w.layer(r.name, r.typeCode).append(r.body);
        w.str(output);
        return w.bytes;
    }
};

// Features per frame of a header: 3 x complex bins + all coded bins.
inline int32_t featuresOf(const ModelHeader& h)
{
    return h.inputCoding == 2 ? 4 * h.numComplexBins + h.numMagnitudeBins : h.numMagnitudeBins;
}

// No records: the output layer takes the input frames directly.
inline ModelFile passThroughModel(int8_t inputCoding, int16_t complexBins, int16_t magnitudeBins, int8_t channels = 1)
{
    ModelFile file;
    file.header.inputCoding = inputCoding;
    file.header.numComplexBins = complexBins;
    file.header.numMagnitudeBins = magnitudeBins;
    file.header.inputChannels = channels;
    file.header.outputChannels = channels;
    return file;
}

// A graph that holds every layer class once (Conv twice), on frames of F = 6 features
// (one complex bin, two magnitude bins) and two channels:
//
//   input > norm > fix > pre > dense > attn > down (conv, stride 2, offset 1)
//         > up (transposed conv, stride 2) > sep (separable, 3 time taps)
//   sep > relu, leaky, elu, sig, log, soft
//   relu, leaky > cat (concat, 4 channels) > mix (1x1 conv to 2 channels)
//   elu, sig, log, soft, mix > sum (arithmetic add) > output
//
// Its latency is 1 frame (the offset of "down"); output frames begin at input frame 1.
inline ModelFile everyLayerModel()
{
    constexpr int32_t F = 6;
    constexpr int32_t C = 2;
    WeightSource w(20240611u);

    ModelFile file;
    file.header.inputCoding = 2;
    file.header.numComplexBins = 1;
    file.header.numMagnitudeBins = 2;
    file.header.inputChannels = C;
    file.header.outputChannels = C;
    file.header.frameSize = 8;
    file.header.hopSize = 4;

    file.add("norm", LayerType::Norm, normBody("input", {0.25f, -0.125f}, {1.5f, 0.75f}));
    std::vector<float> fixScale = w.take(F * C);
    for (float& s : fixScale)
        s += 1.0f;
    file.add("fix", LayerType::Fixation, fixationBody("norm", F, C, fixScale, w.take(F * C)));
    file.add("pre", LayerType::PreNorm, preNormBody("fix", {0.5f, 0.2f, 0.3f}));
    file.add("dense", LayerType::Dense, denseBody("pre", F, C, w.take(F * F * C), w.take(F * C)));
    file.add("attn", LayerType::SelfAttention, selfAttentionBody("dense", F, C, w.take(C * C), w.take(F * C)));

    ConvParams down;
    down.weightShape = {2, 3, C, C};
    down.weights = w.take(countOf(down.weightShape));
    down.bias = w.take(C);
    down.strideTime = 2;
    down.startOffset = 1;
    file.add("down", LayerType::Conv, convBody("attn", down));

    ConvParams up;
    up.weightShape = {2, 1, C, C};
    up.weights = w.take(countOf(up.weightShape));
    up.bias = w.take(C);
    up.strideTime = 2;
    file.add("up", LayerType::TransposedConv, convBody("down", up));

    file.add("sep", LayerType::SeparableChannelConv, separableBody("up", {0.5f, -0.25f, 1.0f}, {0.25f, 1.0f, -0.5f}));

    file.add("relu", LayerType::ReLU, sourceBody("sep"));
    file.add("leaky", LayerType::LeakyReLU, leakyReluBody("sep", 0.1f));
    file.add("elu", LayerType::ELU, sourceBody("sep"));
    file.add("sig", LayerType::Sigmoid, sourceBody("sep"));
    file.add("log", LayerType::Log, sourceBody("sep"));
    file.add("soft", LayerType::Softplus, sourceBody("sep"));
    file.add("cat", LayerType::Concat, concatBody({"relu", "leaky"}));

    ConvParams mix;
    mix.weightShape = {1, 1, 2 * C, C};
    mix.weights = w.take(countOf(mix.weightShape));
    mix.bias = w.take(C);
    file.add("mix", LayerType::Conv, convBody("cat", mix));

    file.add("sum", LayerType::Arithmetic, arithmeticBody({"elu", "sig", "log", "soft", "mix"}, 2));
    file.output = "sum";
    return file;
}

// A short chain that still runs real layers, for byte-by-byte mutation: 1 channel,
// F = 4 (magnitudes only), ReLU then a dense layer.
inline ModelFile smallModel()
{
    constexpr int32_t F = 4;
    WeightSource w(7u);
    ModelFile file;
    file.header.numMagnitudeBins = F;
    file.header.outputBins2 = F;
    file.add("r", LayerType::ReLU, sourceBody("input"));
    file.add("d", LayerType::Dense, denseBody("r", F, 1, w.take(F * F), w.take(F)));
    file.output = "d";
    return file;
}

// The valid files above, as bytes: the fuzzing seeds.
inline std::vector<Bytes> seedModelFiles()
{
    return {passThroughModel(0, 0, 5).bytes(), passThroughModel(2, 2, 3, 2).bytes(), smallModel().bytes(),
            everyLayerModel().bytes()};
}

} // namespace tovel::test

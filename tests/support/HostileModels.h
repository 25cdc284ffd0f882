#pragma once

// Model files a hostile author could write to exhaust a host: small files whose graphs
// would take gigabytes or minutes if they were loaded. Each takes a count so that chains of
// the same record can be built; every file is otherwise sound (header, sources, shapes), so
// that its refusal comes from what it would cost.
//
//   - dilatedConvModel: convolution records with weights [2, 3, 127, 127] and dilation
//     127 x 127, about 387 KB each; held dilated, one kernel is [128, 255, 127, 127], and
//     however it is held, its ring spans 128 frames (over 8192 features: 532 MB);
//   - hugeTensorModel: dense records whose weights tensor declares [1, 1, 23170, 23170]
//     (2 GB of floats) in a file of a few hundred bytes;
//   - wideConvModel: 1 x 1 convolutions of 127 channels over 32767 features, 64 KB of
//     weights each and 528 M multiply-adds per frame each.
//
// And files that load but would hold or spend without bound what the layers' own budget
// does not see, unless the processor counts it:
//
//   - heldOutputModel: a stride-64 convolution, `count` convolutions of start offset
//     `offset` at 1/64 of the frame rate, a stride-64 transposed convolution: a stated
//     latency of 64 x offset x count frames, for which the input spectra wait;
//   - laggingBranchesModel: `branches` ReLU branches and a separable convolution of
//     `timeTaps` time taps joined by a concatenation, which queues the branches' frames
//     for the (timeTaps + 1) / 2 - 1 frames the convolution withholds;
//   - wideGraphModel: `branches` ReLU branches of one 1 x 1 convolution joined by a
//     concatenation: a frame visits every branch;
//   - activationChainModel: `count` activation layers of one type in a chain.

#include "support/ModelFiles.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tovel::test
{

inline std::string numbered(const char* prefix, int i)
{
    std::string name(prefix);
    name += std::to_string(i);
    return name;
}

inline ModelHeader hostileHeader(int16_t features, int8_t channels)
{
    ModelHeader h;
    h.inputChannels = channels;
    h.outputChannels = channels;
    h.numMagnitudeBins = features;
    h.outputBins2 = features;
    h.frameSize = 1024;
    h.hopSize = 512;
    return h;
}

// `count` records of `type` chained from the input, named prefix0, prefix1, ...; `body`
// writes the record that reads from the given source.
template <typename Body>
ModelFile layerChain(ModelHeader header, int count, const char* prefix, LayerType type, Body body)
{
    ModelFile file;
    file.header = header;
    std::string source = "input";
    for (int i = 0; i < count; ++i)
    {
        const std::string name = numbered(prefix, i);
        file.add(name, type, body(source));
        source = name;
    }
    file.output = source;
    return file;
}

inline ModelFile dilatedConvModel(int count, int16_t features = 8192)
{
    return layerChain(hostileHeader(features, 127), count, "conv", LayerType::Conv, [](const std::string& source) {
        ConvParams p;
        p.weightShape = {2, 3, 127, 127};
        p.weights.assign(countOf(p.weightShape), 0.001f);
        p.dilationTime = 127;
        p.dilationFeature = 127;
        return convBody(source, p);
    });
}

inline ModelFile wideConvModel(int count)
{
    return layerChain(hostileHeader(32767, 127), count, "conv", LayerType::Conv, [](const std::string& source) {
        ConvParams p;
        p.weightShape = {1, 1, 127, 127};
        p.weights.assign(countOf(p.weightShape), 0.001f);
        return convBody(source, p);
    });
}

// The dense records come first; each declares its weights but holds none of them.
inline Bytes hugeTensorModel(int count)
{
    return layerChain(hostileHeader(8, 1), count, "dense", LayerType::Dense, [](const std::string& source) {
               ByteWriter w;
               w.str(source).i8(4).i32(1).i32(1).i32(23170).i32(23170);
               return w.bytes;
           })
        .bytes();
}

// Joins `sources` along the channels and mixes them down to the header's one output
// channel with a 1 x 1 convolution, the file's output.
inline void joinToOneChannel(ModelFile& file, const std::vector<std::string>& sources)
{
    file.add("join", LayerType::Concat, concatBody(sources));
    ConvParams mix;
    mix.weightShape = {1, 1, static_cast<int32_t>(sources.size()), 1};
    mix.weights.assign(countOf(mix.weightShape), 1.0f / static_cast<float>(sources.size()));
    file.add("mix", LayerType::Conv, convBody("join", mix));
    file.output = "mix";
}

inline ModelFile heldOutputModel(int count, int8_t offset, int16_t features = 8)
{
    ModelFile file;
    file.header = hostileHeader(features, 1);
    ConvParams down;
    down.weightShape = {1, 1, 1, 1};
    down.weights = {1.0f};
    down.strideTime = 64;
    file.add("down", LayerType::Conv, convBody("input", down));
    std::string source = "down";
    for (int i = 0; i < count; ++i)
    {
        ConvParams late = down;
        late.strideTime = 1;
        late.startOffset = offset;
        const std::string name = numbered("late", i);
        file.add(name, LayerType::Conv, convBody(source, late));
        source = name;
    }
    ConvParams up = down;
    up.weightShape = {64, 1, 1, 1};
    up.weights.assign(64, 1.0f);
    file.add("up", LayerType::TransposedConv, convBody(source, up));
    file.output = "up";
    return file;
}

inline ModelFile laggingBranchesModel(int branches, int32_t timeTaps, int16_t features)
{
    ModelFile file;
    file.header = hostileHeader(features, 1);
    std::vector<std::string> sources;
    for (int i = 0; i < branches; ++i)
    {
        sources.push_back(numbered("relu", i));
        file.add(sources.back(), LayerType::ReLU, sourceBody("input"));
    }
    std::vector<float> taps(static_cast<size_t>(timeTaps), 0.0f);
    taps.back() = 1.0f;
    file.add("sep", LayerType::SeparableChannelConv, separableBody("input", taps, {1.0f}));
    sources.push_back("sep");
    joinToOneChannel(file, sources);
    return file;
}

inline ModelFile wideGraphModel(int branches, int16_t features = 1)
{
    ModelFile file;
    file.header = hostileHeader(features, 1);
    file.header.frameSize = 4;
    file.header.hopSize = 2;
    ConvParams p;
    p.weightShape = {1, 1, 1, 1};
    p.weights = {1.0f};
    file.add("conv", LayerType::Conv, convBody("input", p));
    std::vector<std::string> sources;
    for (int i = 0; i < branches; ++i)
    {
        sources.push_back(numbered("relu", i));
        file.add(sources.back(), LayerType::ReLU, sourceBody("conv"));
    }
    joinToOneChannel(file, sources);
    return file;
}

inline ModelFile activationChainModel(int count, LayerType type, int16_t complexBins, int16_t magnitudeBins)
{
    ModelHeader header = hostileHeader(magnitudeBins, 1);
    header.inputCoding = 2;
    header.outputCoding = 2;
    header.numComplexBins = complexBins;
    header.outputBins1 = complexBins;
    return layerChain(header, count, "act", type, [](const std::string& source) { return sourceBody(source); });
}

} // namespace tovel::test

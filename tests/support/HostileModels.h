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

} // namespace tovel::test

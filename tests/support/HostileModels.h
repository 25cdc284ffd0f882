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
//
// And graphs whose schedule, not their arithmetic, is the cost, each described above its
// builder in one line.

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
// channel with a 1 x 1 convolution, the file's output. `joinedChannels`: the channels of
// all sources together (one each by default).
inline void joinToOneChannel(ModelFile& file, const std::vector<std::string>& sources, int32_t joinedChannels = 0)
{
    if (joinedChannels == 0)
        joinedChannels = static_cast<int32_t>(sources.size());
    file.add("join", LayerType::Concat, concatBody(sources));
    ConvParams mix;
    mix.weightShape = {1, 1, joinedChannels, 1};
    mix.weights.assign(countOf(mix.weightShape), 1.0f / static_cast<float>(joinedChannels));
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

// ---- schedules ----

// A 1 x 1 convolution from one channel to `outputChannels`, weights 1, of the given stride and offset.
inline Bytes unitConvBody(const std::string& source, int8_t stride, int8_t offset, int32_t outputChannels = 1)
{
    ConvParams p;
    p.weightShape = {1, 1, 1, outputChannels};
    p.weights.assign(static_cast<size_t>(outputChannels), 1.0f);
    p.strideTime = stride;
    p.startOffset = offset;
    return convBody(source, p);
}

// A transposed convolution of one channel in and out, one time tap of weight 1.
inline Bytes unitTransposedBody(const std::string& source, int8_t stride)
{
    ConvParams p;
    p.weightShape = {1, 1, 1, 1};
    p.weights = {1.0f};
    p.strideTime = stride;
    return convBody(source, p);
}

// One channel of `features` magnitudes, frames of `frameSize` samples every `hopSize`.
inline ModelHeader scheduleHeader(int16_t features, int16_t frameSize, int16_t hopSize)
{
    ModelHeader h = hostileHeader(features, 1);
    h.frameSize = frameSize;
    h.hopSize = hopSize;
    return h;
}

// `count` 1 x 1 convolutions in a chain, each `offset` frames late: stated count x offset late.
inline ModelFile offsetChainModel(int count, int8_t offset, ModelHeader header)
{
    return layerChain(header, count, "late", LayerType::Conv,
                      [offset](const std::string& source) { return unitConvBody(source, 1, offset); });
}

// Down by `stride`, `count` convolutions 127 frames late at that rate, up by `stride`.
inline ModelFile slowOffsetChainModel(int8_t stride, int count, ModelHeader header)
{
    ModelFile file;
    file.header = header;
    file.add("down", LayerType::Conv, unitConvBody("input", stride, 0));
    std::string source = "down";
    for (int i = 0; i < count; ++i)
    {
        const std::string name = numbered("late", i);
        file.add(name, LayerType::Conv, unitConvBody(source, 1, 127));
        source = name;
    }
    file.add("up", LayerType::TransposedConv, unitTransposedBody(source, stride));
    file.output = "up";
    return file;
}

// Pairs of 1 x 1 convolutions, offset +127 then -128, after `source`: stated 127 late, really 127 per pair.
inline std::string addOffsetPairs(ModelFile& file, std::string source, int pairs)
{
    for (int i = 0; i < pairs; ++i)
    {
        const std::string late = numbered("late", i);
        const std::string early = numbered("early", i);
        file.add(late, LayerType::Conv, unitConvBody(source, 1, 127));
        file.add(early, LayerType::Conv, unitConvBody(late, 1, -128));
        source = early;
    }
    return source;
}

// Offset pairs in a chain (addOffsetPairs).
inline ModelFile offsetPairsModel(int pairs, ModelHeader header)
{
    ModelFile file;
    file.header = header;
    file.output = addOffsetPairs(file, "input", pairs);
    return file;
}

// Offset pairs beside a 1 x 1 convolution to `channels`, joined: the wide frames wait for the pairs.
inline ModelFile offsetPairsBesideWideModel(int pairs, int32_t channels, ModelHeader header)
{
    ModelFile file;
    file.header = header;
    const std::string lagging = addOffsetPairs(file, "input", pairs);
    file.add("wide", LayerType::Conv, unitConvBody("input", 1, 0, channels));
    joinToOneChannel(file, {lagging, "wide"}, channels + 1);
    return file;
}

// Down and up by `stride`, then to `channels`, joined with a ReLU of the input registered after or before.
inline ModelFile burstIntoJoinModel(int8_t stride, int32_t channels, bool burstRegisteredFirst, ModelHeader header)
{
    ModelFile file;
    file.header = header;
    if (!burstRegisteredFirst)
        file.add("plain", LayerType::ReLU, sourceBody("input"));
    file.add("down", LayerType::Conv, unitConvBody("input", stride, 0));
    file.add("up", LayerType::TransposedConv, unitTransposedBody("down", stride));
    file.add("wide", LayerType::Conv, unitConvBody("up", 1, 0, channels));
    if (burstRegisteredFirst)
        file.add("plain", LayerType::ReLU, sourceBody("input"));
    joinToOneChannel(file, {"wide", "plain"}, channels + 1);
    return file;
}

// Strided convolutions down by each of `down`, then transposed ones up by each of `up`, in a chain.
inline ModelFile stridedStackModel(const std::vector<int8_t>& down, const std::vector<int8_t>& up, ModelHeader header)
{
    ModelFile file;
    file.header = header;
    std::string source = "input";
    for (size_t i = 0; i < down.size(); ++i)
    {
        const std::string name = numbered("down", static_cast<int>(i));
        file.add(name, LayerType::Conv, unitConvBody(source, down[i], 0));
        source = name;
    }
    for (size_t i = 0; i < up.size(); ++i)
    {
        const std::string name = numbered("up", static_cast<int>(i));
        file.add(name, LayerType::TransposedConv, unitTransposedBody(source, up[i]));
        source = name;
    }
    file.output = source;
    return file;
}

// Up by each of `up`, down by each of `down`, then `branches` ReLU branches joined: empty steps fan out.
inline ModelFile upDownFanModel(const std::vector<int8_t>& up, const std::vector<int8_t>& down, int branches,
                                ModelHeader header)
{
    ModelFile file;
    file.header = header;
    std::string source = "input";
    for (size_t i = 0; i < up.size(); ++i)
    {
        const std::string name = numbered("up", static_cast<int>(i));
        file.add(name, LayerType::TransposedConv, unitTransposedBody(source, up[i]));
        source = name;
    }
    for (size_t i = 0; i < down.size(); ++i)
    {
        const std::string name = numbered("down", static_cast<int>(i));
        file.add(name, LayerType::Conv, unitConvBody(source, down[i], 0));
        source = name;
    }
    std::vector<std::string> sources;
    for (int i = 0; i < branches; ++i)
    {
        sources.push_back(numbered("relu", i));
        file.add(sources.back(), LayerType::ReLU, sourceBody(source));
    }
    joinToOneChannel(file, sources);
    return file;
}

// Down by 64 twice, a `channels`-square convolution of `taps` taps, up by 64 twice: one busy frame in 4096.
inline ModelFile slowWideConvModel(int32_t channels, int32_t taps, ModelHeader header)
{
    ModelFile file;
    file.header = header;
    file.add("down0", LayerType::Conv, unitConvBody("input", 64, 0, channels));
    ConvParams down;
    down.weightShape = {1, 1, channels, channels};
    down.weights.assign(countOf(down.weightShape), 1.0f / static_cast<float>(channels));
    down.strideTime = 64;
    file.add("down1", LayerType::Conv, convBody("down0", down));
    ConvParams wide;
    wide.weightShape = {taps, 1, channels, channels};
    wide.weights.assign(countOf(wide.weightShape), 1.0f / static_cast<float>(channels * taps));
    file.add("wide", LayerType::Conv, convBody("down1", wide));
    ConvParams up;
    up.weightShape = {1, 1, channels, channels}; // [kernelTime, kernelFeature, outputChannels, inputChannels]
    up.weights.assign(countOf(up.weightShape), 1.0f / static_cast<float>(channels));
    up.strideTime = 64;
    file.add("up0", LayerType::TransposedConv, convBody("wide", up));
    up.weightShape = {1, 1, 1, channels};
    up.weights.assign(countOf(up.weightShape), 1.0f / static_cast<float>(channels));
    file.add("up1", LayerType::TransposedConv, convBody("up0", up));
    file.output = "up1";
    return file;
}

// A stride-1 convolution of start offset `offset` beside a ReLU of the input, joined and mixed down.
inline ModelFile offsetBesidePlainModel(int8_t offset, ModelHeader header)
{
    ModelFile file;
    file.header = header;
    file.add("shifted", LayerType::Conv, unitConvBody("input", 1, offset));
    file.add("plain", LayerType::ReLU, sourceBody("input"));
    joinToOneChannel(file, {"shifted", "plain"});
    return file;
}

} // namespace tovel::test

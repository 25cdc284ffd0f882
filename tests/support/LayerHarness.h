#pragma once

// The graph a model builds around one layer, for the layer tests: an
// InputLayer named "input" feeding the layer under test, whose frames a RecordingLayer
// keeps; with frames built from values and a comparison that reports the first bad
// element.
//
//   LayerGraph<ConvLayer> g(record);        // built at once from the record bytes
//   g.feed(makeFrames(1, 4, 2, values));
//   ASSERT_EQ(g.sink->received.size(), 1u);

#include "network/BaseLayer.h"
#include "network/Tensor.h"
#include "signal/CpuFeatures.h"
#include "support/ElementsNear.h"
#include "support/ModelBuilder.h"
#include "support/RandomValues.h"
#include "support/RecordingLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{

inline void PrintTo(InstructionSet set, std::ostream* os)
{
    *os << (set == InstructionSet::avx512 ? "AVX-512" : set == InstructionSet::avx2 ? "AVX2" : "portable");
}

} // namespace tovel

namespace tovel::test
{

// Every arithmetic path a layer can be built with; a test runs those this processor has
// and skips the others. A channel-mixing layer built for AVX-512 runs AVX2 when its
// channels do not fill whole AVX-512 vectors (channelKernels); the kernel tables'
// own tests (NetworkKernelsTest.cpp) run each set's code at every channel count.
inline constexpr InstructionSet kInstructionSets[] = {InstructionSet::portable, InstructionSet::avx2,
                                                      InstructionSet::avx512};


// `Base` is the type the test reaches the layer through (`layer`); build<Layer> makes any
// class derived from it.
template <typename Base = BaseLayer>
struct LayerGraph
{
    // `answer` is what the recorder returns from `process`.
    explicit LayerGraph(bool answer = true) : sink(std::make_shared<RecordingLayer>(answer))
    {
        layers["input"] = input;
    }

    // Builds a layer of type `Base` from `record` at once; a refused record throws from here.
    // `extra` goes to the layer's constructor after the stream (an instruction set).
    template <typename... Extra>
    explicit LayerGraph(const ByteWriter& record, bool answer = true, Extra... extra) : LayerGraph(answer)
    {
        build<Base>(record, extra...);
    }

    template <typename Layer = Base, typename... Extra>
    std::shared_ptr<Layer> build(const ByteWriter& record, Extra... extra)
    {
        auto built = std::make_shared<Layer>(layers, record.stream(), extra...);
        built->addConsumer(sink.get());
        layers["layer"] = built;
        layer = built;
        return built;
    }

    bool feed(const Tensor& frames) { return input->process(frames, nullptr); }

    LayerMap layers;
    std::shared_ptr<InputLayer> input = std::make_shared<InputLayer>();
    std::shared_ptr<RecordingLayer> sink;
    std::shared_ptr<Base> layer;
};

// A tensor of `shape` holding `values`, which must number its elements.
inline Tensor makeTensor(const std::vector<int32_t>& shape, const std::vector<float>& values)
{
    Tensor t(shape);
    const size_t count = static_cast<size_t>(std::max(0, t.elementCount()));
    EXPECT_EQ(count, values.size());
    std::copy_n(values.begin(), std::min(count, values.size()), t.values());
    return t;
}

// `n` frames of `features` x `channels`.
inline Tensor makeFrames(int32_t n, int32_t features, int32_t channels, const std::vector<float>& values)
{
    return makeTensor({n, features, channels}, values);
}

inline std::vector<float> valuesOf(const Tensor& t)
{
    const int32_t n = std::max(0, t.elementCount());
    return std::vector<float>(t.values(), t.values() + n);
}

// Expected output values, each with the error it may carry.
struct ExpectedFrame
{
    std::vector<double> value;
    std::vector<double> bound;
};

inline void expectFrameNear(const Tensor& actual, const std::vector<int32_t>& shape, const ExpectedFrame& expected)
{
    ASSERT_EQ(actual.getShape(), shape);
    ASSERT_EQ(static_cast<size_t>(actual.elementCount()), expected.value.size());
    EXPECT_TRUE(elementsNear(expected.value.size(), actual.values(), expected.value,
                             [&expected](size_t i) { return expected.bound[i]; }, "first bad element"));
}

// A whole record builds a layer registered with "input", an unknown source name raises
// std::out_of_range, and every strict prefix of the record is refused without leaving the
// source a consumer entry behind.
template <typename Layer>
void expectRecordReadExactly(const ByteWriter& full)
{
    {
        LayerMap layers;
        layers["input"] = std::make_shared<InputLayer>();
        Layer layer(layers, full.stream());
        EXPECT_EQ(layer.getRecordSource(), layers.at("input").get());
        ASSERT_EQ(layers.at("input")->getConsumers().size(), 1u);
        EXPECT_EQ(layers.at("input")->getConsumers().front(), &layer);
        EXPECT_THROW(Layer(layers, ByteWriter().str("missing").stream()), std::out_of_range);
    }
    for (size_t cut = 0; cut < full.bytes.size(); ++cut)
    {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        LayerMap layers;
        layers["input"] = std::make_shared<InputLayer>();
        ByteWriter part;
        part.bytes.assign(full.bytes.begin(), full.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_ANY_THROW(Layer(layers, part.stream()));
        EXPECT_TRUE(layers.at("input")->getConsumers().empty());
    }
}

} // namespace tovel::test

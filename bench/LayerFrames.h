#pragma once

// One layer fed the same random frame over and over, its output taken by a sink that
// lets go of it before the next frame, so that the layer reuses its output block as it
// does behind a model whose output is collected after every frame. Reports frames/s.

#include "network/BaseLayer.h"

#include "support/ModelBuilder.h"
#include "support/RandomValues.h"
#include "support/RecordingLayer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tovel::bench
{

inline Tensor randomFrame(int32_t features, int32_t channels)
{
    Tensor t({1, features, channels});
    const std::vector<float> v = test::randomValues(static_cast<size_t>(features * channels), 1u);
    std::copy(v.begin(), v.end(), t.values());
    return t;
}

// Builds a Layer from `record` (its weights after the input's name) and `extra` (further
// constructor arguments, such as the instruction set) and times one frame per iteration.
template <typename Layer, typename... Extra>
void runFrames(benchmark::State& state, const test::ByteWriter& record, int32_t features, int32_t channels,
               Extra... extra)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    auto layer = std::make_shared<Layer>(layers, record.stream(), extra...);
    test::LatestFrameSink sink;
    layer->addConsumer(&sink);
    const Tensor frame = randomFrame(features, channels);
    for (auto _ : state)
    {
        layer->process(frame, nullptr);
        sink.last = Tensor();
        benchmark::DoNotOptimize(layer.get());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace tovel::bench

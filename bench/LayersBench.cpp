// Frames per second of the per-frame layers at model-like sizes.

#include "network/ActivationLayers.h"
#include "network/DenseLayer.h"
#include "network/NormalisationLayers.h"

#include "support/ModelBuilder.h"
#include "support/RandomValues.h"
#include "support/RecordingLayer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace tovel
{
namespace
{

using test::randomValues;
using Sink = test::LatestFrameSink;

Tensor randomFrame(int32_t features, int32_t channels)
{
    Tensor t({1, features, channels});
    const std::vector<float> v = randomValues(static_cast<size_t>(features * channels), 1u);
    std::copy(v.begin(), v.end(), t.values());
    return t;
}

template <typename Layer>
void runFrames(benchmark::State& state, const test::ByteWriter& record, int32_t features, int32_t channels)
{
    LayerMap layers;
    auto input = std::make_shared<InputLayer>();
    layers["input"] = input;
    auto layer = std::make_shared<Layer>(layers, record.stream());
    Sink sink;
    layer->addConsumer(&sink);
    const Tensor frame = randomFrame(features, channels);
    for (auto _ : state)
        benchmark::DoNotOptimize(input->process(frame, nullptr));
    state.SetItemsProcessed(state.iterations()); // items = frames
}

void denseLayer(benchmark::State& state)
{
    constexpr int32_t kFeatures = 64, kChannels = 32;
    test::ByteWriter record;
    record.str("input")
        .tensor({kFeatures, kFeatures, kChannels}, randomValues(kFeatures * kFeatures * kChannels, 2u))
        .tensor({kFeatures, kChannels}, randomValues(kFeatures * kChannels, 3u));
    runFrames<DenseLayer>(state, record, kFeatures, kChannels);
}
BENCHMARK(denseLayer);

void preNormLayer(benchmark::State& state)
{
    test::ByteWriter record;
    record.str("input").tensor({8}, randomValues(8, 4u));
    runFrames<PreNormLayer>(state, record, 256, 32);
}
BENCHMARK(preNormLayer);

void eluLayer(benchmark::State& state)
{
    test::ByteWriter record;
    record.str("input");
    runFrames<ELULayer>(state, record, 256, 32);
}
BENCHMARK(eluLayer);

} // namespace
} // namespace tovel

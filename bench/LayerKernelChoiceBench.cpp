// The network kernels of the AVX2 and the AVX-512 tables side by side, by size: the
// measurements behind channelKernels, which runs a channel-mixing layer on AVX-512
// only when its channels fill whole AVX-512 vectors (a multiple of 16). Those kernels lay
// their vectors across the output channels, so at other counts one AVX-512 vector is a
// masked part-vector.
//
//   convolveRun/<channels>/<set>   a 2 x 4 convolution over 256 features, A = B = channels
//   gateConv/<features>/<set>      the shipped gate's smoothing: 3 time taps, 1 channel
//   scatterRun/<channels>/<set>    a 1 x 4 transposed convolution of 128 input features
//   denseFrame/<channels>/<set>    a dense frame of 64 features
//   elementwise/<values>/<set>     the sigmoid over a frame (the tables' elementwise entries)
//   separable/<channels>/<set>     a 3 x 3 separable frame of 64 features
//
// set: 1 AVX2, 2 AVX-512. Run pinned, repeated, and compare each AVX-512 time with the AVX2
// time of the same row: taskset -c 2 ./tovel_bench --benchmark_filter='kernelChoice'
//   --benchmark_repetitions=7 --benchmark_report_aggregates_only=true

#include "network/NetworkKernels.h"

#include "support/RandomValues.h"

#include "InstructionSetArg.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace tovel
{
namespace
{

using test::randomValues;

const NetworkKernels* tableArg(benchmark::State& state, int index)
{
    InstructionSet set{};
    if (!instructionSetArg(state, index, set))
        return nullptr;
    return &networkKernels(set);
}

// All output features of a stride-1 convolution whose taps lie inside the frame.
void convolve(benchmark::State& state, int32_t kernelTime, int32_t kernelFeature, int32_t channels,
              int32_t features, const NetworkKernels& table)
{
    const size_t block = static_cast<size_t>(channels) * channels;
    const std::vector<float> kernel = randomValues(block * kernelTime * kernelFeature, 1u);
    const std::vector<float> bias = randomValues(static_cast<size_t>(channels), 2u);
    std::vector<std::vector<float>> rowValues;
    std::vector<const float*> rows;
    for (int32_t t = 0; t < kernelTime; ++t)
        rowValues.push_back(randomValues(static_cast<size_t>(features) * channels, 3u + t));
    for (const auto& row : rowValues)
        rows.push_back(row.data());
    const int32_t outFeatures = features - kernelFeature + 1;
    std::vector<float> out(static_cast<size_t>(outFeatures) * channels);
    const FeatureTaps taps{0, 0, kernelFeature - 1, 1};
    for (auto _ : state)
    {
        table.convolveFeatureRun(rows.data(), kernelTime, kernel.data(), block * kernelFeature, taps, 1, outFeatures,
                                 channels, channels, bias.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * outFeatures * static_cast<int64_t>(block) * kernelTime *
                            kernelFeature);
}

void kernelChoice_convolveRun(benchmark::State& state)
{
    if (const auto* table = tableArg(state, 1))
        convolve(state, 2, 4, static_cast<int32_t>(state.range(0)), 256, *table);
}

void kernelChoice_gateConv(benchmark::State& state)
{
    if (const auto* table = tableArg(state, 1))
        convolve(state, 3, 1, 1, static_cast<int32_t>(state.range(0)), *table);
}

void kernelChoice_scatterRun(benchmark::State& state)
{
    const auto* table = tableArg(state, 1);
    if (table == nullptr)
        return;
    const auto channels = static_cast<int32_t>(state.range(0));
    constexpr int64_t kTaps = 4;
    constexpr int64_t kFeatures = 128;
    const size_t block = static_cast<size_t>(channels) * channels;
    const std::vector<float> taps = randomValues(block * kTaps, 1u);
    const std::vector<float> x = randomValues(static_cast<size_t>(kFeatures) * channels, 2u);
    std::vector<float> out(static_cast<size_t>(2 * kFeatures + kTaps) * channels, 0.0f);
    for (auto _ : state)
    {
        table->scatterRun(taps.data(), kTaps, x.data(), kFeatures, 2, channels, channels, channels, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFeatures * kTaps * static_cast<int64_t>(block));
}

void kernelChoice_denseFrame(benchmark::State& state)
{
    const auto* table = tableArg(state, 1);
    if (table == nullptr)
        return;
    const auto channels = static_cast<int32_t>(state.range(0));
    constexpr int32_t kFeatures = 64;
    const size_t n = static_cast<size_t>(kFeatures) * channels;
    const std::vector<float> in = randomValues(n, 1u);
    const std::vector<float> weights = randomValues(n * kFeatures, 2u);
    std::vector<float> out(n);
    for (auto _ : state)
    {
        table->denseFrame(in.data(), weights.data(), kFeatures, channels, channels, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n) * kFeatures);
}

void kernelChoice_elementwise(benchmark::State& state)
{
    const auto* table = tableArg(state, 1);
    if (table == nullptr)
        return;
    const auto count = static_cast<int32_t>(state.range(0));
    const std::vector<float> in = randomValues(static_cast<size_t>(count), -12.0f, 12.0f, 1u);
    std::vector<float> out(static_cast<size_t>(count));
    for (auto _ : state)
    {
        table->sigmoid(in.data(), out.data(), count);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void kernelChoice_separable(benchmark::State& state)
{
    const auto* table = tableArg(state, 1);
    if (table == nullptr)
        return;
    const auto channels = static_cast<int32_t>(state.range(0));
    constexpr int32_t kFeatures = 64;
    const size_t n = static_cast<size_t>(kFeatures) * channels;
    const std::vector<float> ring = randomValues(3 * n, 1u);
    const float* rows[] = {ring.data(), ring.data() + n, ring.data() + 2 * n};
    const float timeTaps[] = {0.25f, 0.25f, 0.5f};
    const float featureTaps[] = {0.25f, 0.5f, 0.25f};
    std::vector<float> filtered(n);
    std::vector<float> out(n);
    for (auto _ : state)
    {
        table->separableFrame(rows, timeTaps, 3, featureTaps, 3, kFeatures, channels, filtered.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(kernelChoice_convolveRun)->ArgsProduct({{1, 2, 4, 8, 12, 16, 24, 32, 40, 48, 64}, {1, 2}});
BENCHMARK(kernelChoice_gateConv)->ArgsProduct({{257, 513}, {1, 2}});
BENCHMARK(kernelChoice_scatterRun)->ArgsProduct({{1, 2, 4, 8, 12, 16, 24, 32, 40, 48, 64}, {1, 2}});
BENCHMARK(kernelChoice_denseFrame)->ArgsProduct({{1, 2, 4, 8, 12, 16, 24, 32, 40, 48, 64}, {1, 2}});
BENCHMARK(kernelChoice_elementwise)->ArgsProduct({{257, 513, 8192}, {1, 2}});
BENCHMARK(kernelChoice_separable)->ArgsProduct({{1, 2, 16, 32}, {1, 2}});

} // namespace
} // namespace tovel

// Throughput of the vector operations the per-frame paths lean on, at a short row, a
// typical spectrum row and a long one. Buffers come from alignedMalloc, as signal rows do.
// The double dot products' tables run per instruction set (0 portable, 1 AVX2, 2 AVX-512):
// the sample-rate converter's interpolation at its filter lengths, and the narrowing of
// its output; compare the sets side by side in one run, pinned to one core:
//   taskset -c 2 ./tovel_bench --benchmark_filter='interpolatePhases|narrowDoubles'
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "signal/VectorOps.h"

#include "InstructionSetArg.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace tovel
{
namespace
{

struct AlignedDelete
{
    void operator()(void* block) const { alignedFree(block); }
};

template <typename T>
std::unique_ptr<T[], AlignedDelete> alignedBuffer(int32_t n, uint32_t seed)
{
    std::unique_ptr<T[], AlignedDelete> buffer(static_cast<T*>(alignedMalloc(n * static_cast<int32_t>(sizeof(T)))));
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    for (int32_t i = 0; i < n; ++i)
    {
        if constexpr (std::is_same_v<T, Complex32>)
            buffer[i] = Complex32(distribution(random), distribution(random));
        else
            buffer[i] = distribution(random);
    }
    return buffer;
}

void setCounters(benchmark::State& state, int32_t n)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_vectorAdd(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    auto a = alignedBuffer<float>(n, 1), b = alignedBuffer<float>(n, 2), d = alignedBuffer<float>(n, 3);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(vectorAdd(a.get(), b.get(), d.get(), n));
        benchmark::ClobberMemory();
    }
    setCounters(state, n);
}

void BM_vectorMultiply(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    auto a = alignedBuffer<float>(n, 1), b = alignedBuffer<float>(n, 2), d = alignedBuffer<float>(n, 3);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(vectorMultiply(a.get(), b.get(), d.get(), n));
        benchmark::ClobberMemory();
    }
    setCounters(state, n);
}

void BM_vectorAddProductConst(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    auto a = alignedBuffer<float>(n, 1), d = alignedBuffer<float>(n, 3);
    for (auto _ : state)
    {
        // A tiny gain keeps the accumulator bounded over millions of iterations.
        benchmark::DoNotOptimize(vectorAddProductConst(a.get(), 1e-7f, d.get(), n));
        benchmark::ClobberMemory();
    }
    setCounters(state, n);
}

void BM_dotProduct(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    auto a = alignedBuffer<float>(n, 1), b = alignedBuffer<float>(n, 2);
    float result = 0.0f;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(dotProduct(a.get(), b.get(), n, &result));
        benchmark::DoNotOptimize(result);
    }
    setCounters(state, n);
}

void BM_complexMultiply(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    auto a = alignedBuffer<Complex32>(n, 1), b = alignedBuffer<Complex32>(n, 2), d = alignedBuffer<Complex32>(n, 3);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(complexMultiply(a.get(), b.get(), d.get(), n));
        benchmark::ClobberMemory();
    }
    setCounters(state, n);
}

// Args: set, taps per output, channels. 256 outputs over a bank of 160 rows (the
// converter's 44.1 to 48 kHz plan has 160 phases), every row in turn, so that the last
// row's wrap comes round as it does in a stream.
void BM_interpolatePhases(benchmark::State& state)
{
    InstructionSet set{};
    if (!instructionSetArg(state, 0, set))
        return;
    const DoubleDotProducts& table = doubleDotProducts(set);
    const auto len = static_cast<int32_t>(state.range(1));
    const bool twoChannels = state.range(2) == 2;
    constexpr int32_t kRows = 160;
    constexpr int32_t kCount = 256;
    const int32_t stride = len;
    const int32_t apart = kCount + len + 8;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> any(-1.0, 1.0);
    std::vector<double> bank(static_cast<size_t>(kRows * stride)), src(static_cast<size_t>(2 * apart));
    for (double& x : bank)
        x = any(random);
    for (double& x : src)
        x = any(random);
    std::vector<int32_t> offsets(kCount), phases(kCount);
    std::vector<double> fractions(kCount), dst(static_cast<size_t>(2 * kCount));
    for (int32_t k = 0; k < kCount; ++k)
    {
        offsets[static_cast<size_t>(k)] = k;
        phases[static_cast<size_t>(k)] = (k * 37) % kRows;
        fractions[static_cast<size_t>(k)] = 0.5 * (any(random) + 1.0);
    }
    for (auto _ : state)
    {
        if (twoChannels)
            benchmark::DoNotOptimize(table.interpolateTwo(src.data(), apart, bank.data(), stride, kRows, len,
                                                          offsets.data(), phases.data(), fractions.data(), dst.data(),
                                                          kCount, kCount));
        else
            benchmark::DoNotOptimize(table.interpolate(src.data(), bank.data(), stride, kRows, len, offsets.data(),
                                                       phases.data(), fractions.data(), dst.data(), kCount));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCount * (twoChannels ? 2 : 1));
}

// Args: set, length (a tail of three past a multiple of both widths).
void BM_narrowDoubles(benchmark::State& state)
{
    InstructionSet set{};
    if (!instructionSetArg(state, 0, set))
        return;
    const DoubleDotProducts& table = doubleDotProducts(set);
    const auto n = static_cast<int32_t>(state.range(1));
    std::mt19937 random(9);
    std::uniform_real_distribution<double> any(-2.0, 2.0);
    std::vector<double> src(static_cast<size_t>(n));
    for (double& x : src)
        x = any(random);
    std::vector<float> dst(static_cast<size_t>(n));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(table.narrow(src.data(), dst.data(), n));
        benchmark::ClobberMemory();
    }
    setCounters(state, n);
}

BENCHMARK(BM_interpolatePhases)->ArgsProduct({{0, 1, 2}, {24, 72}, {1, 2}})->ArgNames({"set", "taps", "channels"});
BENCHMARK(BM_narrowDoubles)->ArgsProduct({{0, 1, 2}, {67, 4099}})->ArgNames({"set", "n"});
BENCHMARK(BM_vectorAdd)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_vectorMultiply)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_vectorAddProductConst)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_dotProduct)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_complexMultiply)->Arg(64)->Arg(512)->Arg(4096);

} // namespace
} // namespace tovel

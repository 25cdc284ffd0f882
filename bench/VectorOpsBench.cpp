// Throughput of the vector operations the per-frame paths lean on, at a short row, a
// typical spectrum row and a long one. Buffers come from alignedMalloc, as signal rows do.

#include "signal/VectorOps.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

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

BENCHMARK(BM_vectorAdd)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_vectorMultiply)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_vectorAddProductConst)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_dotProduct)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_complexMultiply)->Arg(64)->Arg(512)->Arg(4096);

} // namespace
} // namespace tovel

// Real FFT speed: the RealFft wrapper, the kernel on each code path, and (when the bench is
// built with FFTW) FFTW's measured single-precision plans at the same sizes, side by side.

#include "signal/FftKernel.h"
#include "signal/RealFft.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <random>
#include <algorithm>
#include <vector>

#if defined(TOVEL_BENCH_WITH_FFTW)
#include <fftw3.h>
#endif

namespace
{

using namespace tovel;

Signal<float> randomFrame(int32_t n)
{
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Signal<float> frame(1, n);
    float* row = frame.getWritePointer(0);
    for (int32_t i = 0; i < n; ++i)
        row[i] = uniform(generator);
    return frame;
}

void setCounters(benchmark::State& state, int transformsPerIteration)
{
    state.SetItemsProcessed(state.iterations() * transformsPerIteration);
}

void realFftForward(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    RealFft fft;
    const auto frame = randomFrame(n);
    Signal<std::complex<float>> spectrum(1, n / 2 + 1);
    for (auto _ : state)
    {
        fft.forwardInto(frame, spectrum);
        benchmark::ClobberMemory();
    }
    setCounters(state, 1);
}

void realFftInverse(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    RealFft fft;
    const auto spectrum = fft.forward(randomFrame(n));
    Signal<float> frame(1, n);
    for (auto _ : state)
    {
        fft.inverseInto(spectrum, frame);
        benchmark::ClobberMemory();
    }
    setCounters(state, 1);
}

void realFftForwardInverse(benchmark::State& state)
{
    const auto n = static_cast<int32_t>(state.range(0));
    RealFft fft;
    const auto frame = randomFrame(n);
    Signal<std::complex<float>> spectrum(1, n / 2 + 1);
    Signal<float> out(1, n);
    for (auto _ : state)
    {
        fft.forwardInto(frame, spectrum);
        fft.inverseInto(spectrum, out);
        benchmark::ClobberMemory();
    }
    setCounters(state, 2);
}

// The bare kernel on one instruction set: what the wrapper adds is visible against this.
void kernelForwardInverse(benchmark::State& state, InstructionSet set)
{
    if (!instructionSetSupported(set))
    {
        state.SkipWithError("instruction set not supported here");
        return;
    }
    const auto n = static_cast<int32_t>(state.range(0));
    const int order = floorLog2(n);
    int specSize = 0;
    int bufferSize = 0;
    int workSize = 0;
    realFftGetSize(order, kFftNoScaling, kFftHintFast, &specSize, &bufferSize, &workSize);
    std::vector<uint8_t> specMemory(static_cast<size_t>(specSize));
    std::vector<uint8_t> setUp(static_cast<size_t>(bufferSize));
    std::vector<uint8_t> work(static_cast<size_t>(workSize));
    RealFftSpec* spec = nullptr;
    realFftInitUpTo(&spec, order, set, specMemory.data(), setUp.data());
    const auto frame = randomFrame(n);
    Signal<float> bins(1, n + 2);
    Signal<float> out(1, n);
    const float* src = frame.getReadPointer(0);
    float* binRow = bins.getWritePointer(0);
    float* outRow = out.getWritePointer(0);
    for (auto _ : state)
    {
        realFftForward(src, binRow, spec, work.data());
        realFftInverse(binRow, outRow, spec, work.data());
        benchmark::ClobberMemory();
    }
    setCounters(state, 2);
}

#if defined(TOVEL_BENCH_WITH_FFTW)

// FFTW's own measured plans, out of place, on FFTW-aligned buffers.
struct FftwPlans
{
    explicit FftwPlans(int n)
        : in(fftwf_alloc_real(static_cast<size_t>(n))), out(fftwf_alloc_real(static_cast<size_t>(n))),
          bins(fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1)))
    {
        forward = fftwf_plan_dft_r2c_1d(n, in, bins, FFTW_MEASURE);
        inverse = fftwf_plan_dft_c2r_1d(n, bins, out, FFTW_MEASURE);
        std::mt19937 generator(5);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i)
            in[i] = uniform(generator);
    }
    ~FftwPlans()
    {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(in);
        fftwf_free(out);
        fftwf_free(bins);
    }
    FftwPlans(const FftwPlans&) = delete;
    FftwPlans& operator=(const FftwPlans&) = delete;

    float* in;
    float* out;
    fftwf_complex* bins;
    fftwf_plan forward;
    fftwf_plan inverse;
};

void fftwForward(benchmark::State& state)
{
    FftwPlans plans(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        fftwf_execute(plans.forward);
        benchmark::ClobberMemory();
    }
    setCounters(state, 1);
}

void fftwInverse(benchmark::State& state)
{
    FftwPlans plans(static_cast<int>(state.range(0)));
    fftwf_execute(plans.forward);
    for (auto _ : state)
    {
        // The complex-to-real plan may overwrite its input; the timing does not depend on it.
        fftwf_execute(plans.inverse);
        benchmark::ClobberMemory();
    }
    setCounters(state, 1);
}

void fftwForwardInverse(benchmark::State& state)
{
    FftwPlans plans(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        fftwf_execute(plans.forward);
        fftwf_execute(plans.inverse);
        benchmark::ClobberMemory();
    }
    setCounters(state, 2);
}

// Ours against FFTW in one loop: each round times a batch of our transforms and then a
// batch of FFTW's on the same core, so that the load of a shared machine falls on both
// alike. `ratio` is the median over the rounds of our batch's time over FFTW's (below 1:
// we are faster); a round in which the process was preempted is an outlier the median
// leaves out.
template <bool Inverse>
void ratioToFftw(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const auto n = static_cast<int32_t>(state.range(0));
    FftwPlans plans(n);
    RealFft fft;
    const auto frame = randomFrame(n);
    Signal<std::complex<float>> spectrum = fft.forward(frame);
    Signal<float> out(1, n);
    fftwf_execute(plans.forward);
    // About a microsecond of work per batch: long enough for the clock, short enough for
    // the two batches to see the same machine.
    const int32_t batch = std::max(1, 8192 / n);
    std::vector<double> ratios;
    ratios.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state)
    {
        const auto start = Clock::now();
        for (int32_t i = 0; i < batch; ++i)
        {
            if constexpr (Inverse)
                fft.inverseInto(spectrum, out);
            else
                fft.forwardInto(frame, spectrum);
            benchmark::ClobberMemory();
        }
        const auto middle = Clock::now();
        for (int32_t i = 0; i < batch; ++i)
        {
            fftwf_execute(Inverse ? plans.inverse : plans.forward);
            benchmark::ClobberMemory();
        }
        const auto end = Clock::now();
        using Seconds = std::chrono::duration<double>;
        ratios.push_back(Seconds(middle - start).count() / Seconds(end - middle).count());
    }
    const auto median = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), median, ratios.end());
    state.counters["ratio"] = ratios.empty() ? 0.0 : *median;
}

#endif

void fftSizes(benchmark::internal::Benchmark* bench)
{
    for (int64_t n = 64; n <= 8192; n *= 2)
        bench->Arg(n);
}

} // namespace

BENCHMARK(realFftForward)->Apply(fftSizes);
BENCHMARK(realFftInverse)->Apply(fftSizes);
BENCHMARK(realFftForwardInverse)->Apply(fftSizes);
BENCHMARK_CAPTURE(kernelForwardInverse, portable, tovel::InstructionSet::portable)->Apply(fftSizes);
BENCHMARK_CAPTURE(kernelForwardInverse, avx2, tovel::InstructionSet::avx2)->Apply(fftSizes);
BENCHMARK_CAPTURE(kernelForwardInverse, avx512, tovel::InstructionSet::avx512)->Apply(fftSizes);
#if defined(TOVEL_BENCH_WITH_FFTW)
BENCHMARK(fftwForward)->Apply(fftSizes);
BENCHMARK(fftwInverse)->Apply(fftSizes);
BENCHMARK(fftwForwardInverse)->Apply(fftSizes);
BENCHMARK_TEMPLATE(ratioToFftw, false)->Name("forwardRatioToFftw")->Apply(fftSizes);
BENCHMARK_TEMPLATE(ratioToFftw, true)->Name("inverseRatioToFftw")->Apply(fftSizes);
#endif

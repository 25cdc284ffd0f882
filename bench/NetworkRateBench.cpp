// The network's multiply-add rate next to this core's multiply-add ceiling, in one run.
//
//   ceiling/<set>   multiply-adds per second of a loop of independent accumulators: fused
//                   multiply-adds on 16 lanes (AVX-512) or 8 (AVX2), a multiply and an
//                   add on 4 lanes (SSE, no fused instruction there). items/s = MACs/s.
//   referenceNetwork  the reference bench model's layer graph (about 2.3 M multiply-adds
//                   per frame), one coded frame per iteration, on the widest path this
//                   processor has. items/s = its MACs/s; of_avx512 (of_avx2, of_sse) is
//                   that rate over the matching ceiling, timed in the same process just
//                   before the frames run. Both are timed in processor time, as Google
//                   Benchmark's rates are, so that time the system gives to others on a
//                   shared machine counts for neither.
//
//   capped/<model>/<cap>  one coded frame through a model's network (processTensor) on a
//                   model created with the instruction-set cap (0 portable, 1 AVX2, 2
//                   AVX-512, each layer then choosing its set up to the cap): the shipped
//                   noise gate (when the source tree is known), the identity mask model of
//                   the processor bench, the every-layer test model and the reference
//                   model. Compare cap 2 with cap 1 of the same model: no model should run
//                   slower with AVX-512 allowed than with AVX2 alone.
//
// Run pinned to one core, repeated: taskset -c 2 ./tovel_bench
//   --benchmark_filter='ceiling|referenceNetwork|capped' --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true, and read the medians.

#include "network/NeuralModel.h"
#include "signal/CpuFeatures.h"

#include "support/MemoryStream.h"
#include "support/ModelFiles.h"
#include "support/ReferenceModel.h"

#include "InstructionSetArg.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOVEL_BENCH_X86 1
#else
#define TOVEL_BENCH_X86 0
#endif

namespace tovel
{
namespace
{

// Rounds of the ceiling loops; each round does kChains independent multiply-adds per
// lane, more than the FMA latency times the number of FMA ports, so nothing waits.
constexpr int kChains = 12;

#if TOVEL_BENCH_X86

__attribute__((target("avx512f"))) float fmaRounds512(int64_t rounds)
{
    __m512 acc[kChains];
    for (int i = 0; i < kChains; ++i)
        acc[i] = _mm512_set1_ps(static_cast<float>(i));
    const __m512 a = _mm512_set1_ps(0.999999f);
    const __m512 b = _mm512_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r)
        for (int i = 0; i < kChains; ++i)
            acc[i] = _mm512_fmadd_ps(acc[i], a, b);
    __m512 sum = acc[0];
    for (int i = 1; i < kChains; ++i)
        sum = _mm512_add_ps(sum, acc[i]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0];
}

__attribute__((target("avx2,fma"))) float fmaRounds256(int64_t rounds)
{
    __m256 acc[kChains];
    for (int i = 0; i < kChains; ++i)
        acc[i] = _mm256_set1_ps(static_cast<float>(i));
    const __m256 a = _mm256_set1_ps(0.999999f);
    const __m256 b = _mm256_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r)
        for (int i = 0; i < kChains; ++i)
            acc[i] = _mm256_fmadd_ps(acc[i], a, b);
    __m256 sum = acc[0];
    for (int i = 1; i < kChains; ++i)
        sum = _mm256_add_ps(sum, acc[i]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    return lanes[0];
}

float mulAddRounds128(int64_t rounds)
{
    __m128 acc[kChains];
    for (int i = 0; i < kChains; ++i)
        acc[i] = _mm_set1_ps(static_cast<float>(i));
    const __m128 a = _mm_set1_ps(0.999999f);
    const __m128 b = _mm_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r)
        for (int i = 0; i < kChains; ++i)
            acc[i] = _mm_add_ps(_mm_mul_ps(acc[i], a), b);
    __m128 sum = acc[0];
    for (int i = 1; i < kChains; ++i)
        sum = _mm_add_ps(sum, acc[i]);
    return _mm_cvtss_f32(sum);
}

#endif

struct Ceiling
{
    const char* name;
    InstructionSet needs;
    int lanes;
    float (*run)(int64_t rounds);
};

#if TOVEL_BENCH_X86
const Ceiling kCeilings[] = {{"avx512", InstructionSet::avx512, 16, fmaRounds512},
                             {"avx2", InstructionSet::avx2, 8, fmaRounds256},
                             {"sse", InstructionSet::portable, 4, mulAddRounds128}};
#else
const Ceiling kCeilings[] = {};
#endif

void ceiling(benchmark::State& state, const Ceiling& c)
{
    if (!instructionSetSupported(c.needs))
    {
        state.SkipWithError("this processor lacks the instruction set");
        return;
    }
    constexpr int64_t kRounds = 1 << 16;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.run(kRounds));
    state.SetItemsProcessed(state.iterations() * kRounds * kChains * c.lanes);
}

double processorSeconds()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// Multiply-adds per second of one ceiling loop: the median of five runs of some
// milliseconds each, as the repetitions of the benchmarks are read.
double ceilingRate(const Ceiling& c)
{
    constexpr int64_t kRounds = 1 << 20;
    std::vector<double> rates;
    for (int i = 0; i < 5; ++i)
    {
        const double start = processorSeconds();
        benchmark::DoNotOptimize(c.run(kRounds));
        const double took = processorSeconds() - start;
        rates.push_back(took > 0.0 ? static_cast<double>(kRounds * kChains * c.lanes) / took : 0.0);
    }
    std::nth_element(rates.begin(), rates.begin() + 2, rates.end());
    return rates[2];
}

void referenceNetwork(benchmark::State& state)
{
    NeuralModel model;
    if (!model.loadFromStream(test::makeStream(test::referenceModel().bytes())))
    {
        state.SkipWithError("the model was refused");
        return;
    }
    const int32_t features = model.getNumFeatures();
    Tensor frame({1, features, model.getInputChannels()});
    for (int32_t i = 0; i < frame.elementCount(); ++i)
        frame.values()[i] = static_cast<float>((i * 37) % 101) / 101.0f;

    std::vector<double> ceilings;
    for (const Ceiling& c : kCeilings)
        ceilings.push_back(instructionSetSupported(c.needs) ? ceilingRate(c) : 0.0);

    const double start = processorSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(model.processTensor(frame));
    const double took = processorSeconds() - start;

    const int64_t macs = test::referenceModelMultiplyAdds();
    state.SetItemsProcessed(state.iterations() * macs);
    const double rate = took > 0.0 ? static_cast<double>(state.iterations() * macs) / took : 0.0;
    state.counters["macs_per_frame"] = static_cast<double>(macs);
    for (size_t i = 0; i < ceilings.size(); ++i)
        if (ceilings[i] > 0.0)
            state.counters[std::string("of_") + kCeilings[i].name] = rate / ceilings[i];
}

// The models of the capped runs, by index (the first argument).
struct BenchModel
{
    const char* name;
    bool (*load)(NeuralModel& model);
};

bool loadBytes(NeuralModel& model, const test::Bytes& bytes)
{
    return model.loadFromStream(test::makeStream(bytes));
}

const BenchModel kBenchModels[] = {
#if defined(TOVEL_SOURCE_DIR)
    {"gate", [](NeuralModel& m) { return m.load(TOVEL_SOURCE_DIR "/models/noise-gate.tovel"); }},
#else
    {"gate", [](NeuralModel&) { return false; }},
#endif
    {"identity", [](NeuralModel& m) { return loadBytes(m, test::identityMaskModel({1024, 512, 513, 1}).bytes()); }},
    {"everyLayer", [](NeuralModel& m) { return loadBytes(m, test::everyLayerModel().bytes()); }},
    {"reference", [](NeuralModel& m) { return loadBytes(m, test::referenceModel().bytes()); }},
};

void capped(benchmark::State& state)
{
    const BenchModel& entry = kBenchModels[state.range(0)];
    InstructionSet cap{};
    if (!instructionSetArg(state, 1, cap))
        return;
    NeuralModel model(cap);
    if (!entry.load(model))
    {
        state.SkipWithError("the model was refused or is not available");
        return;
    }
    state.SetLabel(entry.name);
    const int32_t features = model.getNumFeatures();
    Tensor frame({1, features, model.getInputChannels()});
    for (int32_t i = 0; i < frame.elementCount(); ++i)
        frame.values()[i] = static_cast<float>((i * 37) % 101) / 101.0f;
    for (auto _ : state)
        benchmark::DoNotOptimize(model.processTensor(frame));
}

#if TOVEL_BENCH_X86
BENCHMARK_CAPTURE(ceiling, avx512, kCeilings[0]);
BENCHMARK_CAPTURE(ceiling, avx2, kCeilings[1]);
BENCHMARK_CAPTURE(ceiling, sse, kCeilings[2]);
#endif
BENCHMARK(referenceNetwork)->Unit(benchmark::kMicrosecond);
BENCHMARK(capped)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tovel

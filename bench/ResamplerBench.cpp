// The sample-rate converter against libsoxr's high-quality recipe (when the bench is built
// with libsoxr), side by side in one benchmark: each iteration converts one block of float,
// mono or stereo, with ours, then the same block with soxr, timing each. Both run as
// streams, so the time is the steady state's. Counters: nanoseconds per output sample (a
// frame of all channels) for each, and their ratio (ours / soxr); with
// --benchmark_repetitions the median and spread of the ratio come from one run on one core.
//
//   taskset -c 3 build/bench/tovel_bench --benchmark_filter=Resampler
//       --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include "InstructionSetArg.h"
#include "engine/SampleRateConversion.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#if defined(TOVEL_BENCH_WITH_SOXR)
#include <soxr.h>
#endif

namespace tovel
{
namespace
{

constexpr int32_t kBlock = 65536;

AudioFormat formatOf(double rate, int32_t channels)
{
    AudioFormat format;
    format.setChannelCount(channels);
    format.sampleRate = rate;
    return format;
}

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

#if defined(TOVEL_BENCH_WITH_SOXR)
// soxr_quality_spec(SOXR_HQ, 0), interleaved float in and out, fed as a stream.
class SoxrStream
{
public:
    SoxrStream(double inRate, double outRate, int32_t channels)
    {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        resampler = soxr_create(inRate, outRate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr);
        if (error != nullptr)
            resampler = nullptr;
        output.resize((static_cast<size_t>(std::ceil(kBlock * outRate / inRate)) + 1024) * static_cast<size_t>(channels));
    }
    ~SoxrStream() { soxr_delete(resampler); }
    SoxrStream(const SoxrStream&) = delete;
    SoxrStream& operator=(const SoxrStream&) = delete;

    bool ready() const { return resampler != nullptr; }

    // Output frames of one block of kBlock interleaved frames.
    size_t process(const float* block, int32_t channels)
    {
        size_t consumed = 0;
        size_t produced = 0;
        soxr_process(resampler, block, kBlock, &consumed, output.data(), output.size() / static_cast<size_t>(channels),
                     &produced);
        benchmark::DoNotOptimize(output.data());
        return produced;
    }

private:
    soxr_t resampler = nullptr;
    std::vector<float> output;
};
#endif

// Args: input rate, output rate, channels, instruction set of ours (see
// InstructionSetArg.h).
void BM_ResamplerAgainstSoxr(benchmark::State& state)
{
    InstructionSet set{};
    if (!instructionSetArg(state, 3, set))
        return;
    const auto inRate = static_cast<double>(state.range(0));
    const auto outRate = static_cast<double>(state.range(1));
    const auto channels = static_cast<int32_t>(state.range(2));
    SampleRateConversion ours(set);
    if (!ours.configure(formatOf(inRate, channels), formatOf(outRate, channels)))
    {
        state.SkipWithError("configure refused");
        return;
    }
    Signal<float> block(channels, kBlock);
    std::vector<float> interleaved(static_cast<size_t>(kBlock) * static_cast<size_t>(channels));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> any(-0.5f, 0.5f);
    for (int32_t c = 0; c < channels; ++c)
    {
        float* row = block.getWritePointer(c);
        for (int32_t n = 0; n < kBlock; ++n)
        {
            row[n] = any(rng);
            interleaved[static_cast<size_t>(n) * static_cast<size_t>(channels) + static_cast<size_t>(c)] = row[n];
        }
    }

#if defined(TOVEL_BENCH_WITH_SOXR)
    SoxrStream soxr(inRate, outRate, channels);
    if (!soxr.ready())
    {
        state.SkipWithError("soxr_create failed");
        return;
    }
    // Both past their start-up (soxr's first outputs lag by its delay).
    for (int k = 0; k < 3; ++k)
    {
        benchmark::DoNotOptimize(ours.process(block).getNumSamples());
        soxr.process(interleaved.data(), channels);
    }
#endif

    double oursSeconds = 0.0;
    double oursOutputs = 0.0;
    double soxrSeconds = 0.0;
    double soxrOutputs = 0.0;
    for (auto _ : state)
    {
        const Clock::time_point start = Clock::now();
        {
            const Signal<float> out = ours.process(block);
            oursOutputs += out.getNumSamples();
            benchmark::DoNotOptimize(out.getData());
        }
        const double elapsed = secondsSince(start);
        oursSeconds += elapsed;
        double total = elapsed;
#if defined(TOVEL_BENCH_WITH_SOXR)
        const Clock::time_point soxrStart = Clock::now();
        soxrOutputs += static_cast<double>(soxr.process(interleaved.data(), channels));
        const double soxrElapsed = secondsSince(soxrStart);
        soxrSeconds += soxrElapsed;
        total += soxrElapsed;
#endif
        state.SetIterationTime(total);
    }
    state.counters["oursNsPerOutput"] = 1e9 * oursSeconds / oursOutputs;
    if (soxrOutputs > 0.0)
    {
        state.counters["soxrNsPerOutput"] = 1e9 * soxrSeconds / soxrOutputs;
        state.counters["oursOverSoxr"] = (oursSeconds / oursOutputs) / (soxrSeconds / soxrOutputs);
    }
}
BENCHMARK(BM_ResamplerAgainstSoxr)
    ->ArgNames({"in", "out", "channels", "set"})
    ->ArgsProduct({{48000}, {16000}, {1}, {0, 1, 2}})
    ->ArgsProduct({{16000}, {48000}, {1}, {0, 1, 2}})
    ->ArgsProduct({{44100}, {48000}, {1, 2}, {0, 1, 2}})
    ->ArgsProduct({{48000}, {44100}, {2}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tovel

// Throughput of the sample-rate converter and of the PCM sample-format conversions.

#include "engine/SampleRateConversion.h"
#include "signal/SampleFormatConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace tovel
{
namespace
{

// Builds a format with only the channel count and sample rate set; every other field keeps its
// default, so both ends of a conversion differ only in rate.
AudioFormat makeFormat(int32_t channels, double rate)
{
    AudioFormat format;
    format.setChannelCount(channels);
    format.sampleRate = rate;
    return format;
}

// Args: input rate, output rate, channels. Blocks of 10 ms at the input rate, as a host
// would push them. Reports output samples per second per channel.
void BM_SampleRateConversion(benchmark::State& state)
{
    const auto inRate = static_cast<double>(state.range(0));
    const auto outRate = static_cast<double>(state.range(1));
    const auto channels = static_cast<int32_t>(state.range(2));
    SampleRateConversion converter;
    // A refused pair is reported as skipped rather than timing a converter that was never
    // configured.
    if (!converter.configure(makeFormat(channels, inRate), makeFormat(channels, outRate)))
    {
        state.SkipWithError("configure refused");
        return;
    }
    // Integer truncation of a tenth of a hundredth: 48000 gives 480 samples, 44100 gives 441,
    // 16000 gives 160.
    const auto blockLength = static_cast<int32_t>(inRate / 100);
    Signal<float> block(channels, blockLength);
    for (int32_t c = 0; c < channels; ++c)
    {
        float* row = block.getWritePointer(c);
        for (int32_t n = 0; n < blockLength; ++n)
            row[n] = 0.5f * std::sin(0.05f * static_cast<float>(n + c));
    }
    // Sums what each call actually returns instead of assuming the rate ratio, so the count
    // includes any samples a call holds back or releases late.
    int64_t produced = 0;
    for (auto _ : state)
    {
        const Signal<float> out = converter.process(block);
        produced += out.getNumSamples();
        benchmark::DoNotOptimize(out.getData());
    }
    // kIsRate divides the sum by the measured time, giving output samples per second for one
    // channel.
    state.counters["outSamplesPerChannel"] =
        benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SampleRateConversion)
    ->ArgNames({"in", "out", "ch"})
    ->Args({48000, 16000, 1})
    ->Args({16000, 48000, 1})
    ->Args({44100, 48000, 1})
    ->Args({44100, 48000, 2});

constexpr int32_t kPcmCount = 4096;

std::vector<float> pcmInput()
{
    // A fixed seed gives every run and both PCM benchmarks the same input values in [-1, 1).
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> any(-1.0f, 1.0f);
    std::vector<float> v(kPcmCount);
    for (float& x : v)
        x = any(rng);
    return v;
}

// Args: format code, stride. Reports samples per second.
void BM_PcmWrite(benchmark::State& state)
{
    SampleFormatConverter converter;
    converter.init(static_cast<int32_t>(state.range(0)));
    const auto stride = static_cast<int32_t>(state.range(1));
    const std::vector<float> input = pcmInput();
    // Holds kPcmCount slots spaced `stride` samples apart, each bytesPerSample wide, so stride 2
    // sizes the buffer for two interleaved channels.
    std::vector<unsigned char> stored(static_cast<size_t>(kPcmCount) * static_cast<size_t>(stride) *
                                      static_cast<size_t>(converter.bytesPerSample));
    for (auto _ : state)
    {
        converter.writer(input.data(), stored.data(), kPcmCount, stride);
        benchmark::DoNotOptimize(stored.data());
        // Forces the stored bytes to count as written, so the compiler cannot drop the conversion
        // as unused.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPcmCount);
}

void BM_PcmRead(benchmark::State& state)
{
    SampleFormatConverter converter;
    converter.init(static_cast<int32_t>(state.range(0)));
    const auto stride = static_cast<int32_t>(state.range(1));
    const std::vector<float> input = pcmInput();
    std::vector<unsigned char> stored(static_cast<size_t>(kPcmCount) * static_cast<size_t>(stride) *
                                      static_cast<size_t>(converter.bytesPerSample));
    // One untimed write fills the buffer with valid encoded samples, so the loop times decoding
    // alone.
    converter.writer(input.data(), stored.data(), kPcmCount, stride);
    std::vector<float> output(kPcmCount);
    for (auto _ : state)
    {
        converter.reader(stored.data(), output.data(), kPcmCount, stride);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Gives samples per second, independent of stride and format width.
    state.SetItemsProcessed(state.iterations() * kPcmCount);
}

// Formats: 0 UInt8, 2 Int16, 3 Int24, 5 Float32, 6 Float64; stride 1 (planar) and 2 (stereo).
void pcmArgs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"format", "stride"});
    for (const auto& [format, stride] : {std::pair{0, 1}, std::pair{2, 1}, std::pair{2, 2}, std::pair{3, 1},
                                         std::pair{5, 1}, std::pair{5, 2}, std::pair{6, 1}})
        b->Args({format, stride});
}
BENCHMARK(BM_PcmWrite)->Apply(pcmArgs);
BENCHMARK(BM_PcmRead)->Apply(pcmArgs);

} // namespace
} // namespace tovel

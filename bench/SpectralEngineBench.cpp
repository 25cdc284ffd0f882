// Throughput of the spectral frame engine with a subclass that returns every spectrum
// unchanged: framing, two windows, a forward and an inverse FFT per channel and frame,
// and the overlap-add. 10 s of stereo audio at 48 kHz pushed in 10 ms blocks.

#include "engine/BaseSpectralProcessor.h"

#include <benchmark/benchmark.h>

#include <list>
#include <random>
#include <vector>

namespace
{

using tovel::AudioFormat;
using tovel::BaseSpectralProcessor;
using tovel::Signal;
using tovel::Spectrum;

class IdentitySpectralProcessor : public BaseSpectralProcessor
{
public:
    IdentitySpectralProcessor(int32_t frame, int32_t hop)
    {
        AudioFormat format;
        format.setChannelCount(kChannels);
        format.sampleRate = kSampleRate;
        configure(format, format);
        setFrameSizes(frame, hop);
    }

    static constexpr int32_t kChannels = 2;
    static constexpr double kSampleRate = 48000.0;

protected:
    SpectrumList processSpectrum(const Spectrum& spectrum) override { return {spectrum}; }
};

constexpr int32_t kSeconds = 10;
constexpr int32_t kBlock = 480; // 10 ms at 48 kHz

void BM_IdentityProcess(benchmark::State& state)
{
    const int32_t frame = static_cast<int32_t>(state.range(0));
    const int32_t hop = static_cast<int32_t>(state.range(1));
    const int32_t totalSamples = kSeconds * static_cast<int32_t>(IdentitySpectralProcessor::kSampleRate);

    std::mt19937 generator(7u);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<Signal<float>> blocks;
    for (int32_t start = 0; start < totalSamples; start += kBlock)
    {
        Signal<float> block(IdentitySpectralProcessor::kChannels, kBlock);
        for (int32_t c = 0; c < IdentitySpectralProcessor::kChannels; ++c)
        {
            float* row = block.getWritePointer(c);
            for (int32_t n = 0; n < kBlock; ++n)
                row[n] = distribution(generator);
        }
        blocks.push_back(block);
    }

    IdentitySpectralProcessor processor(frame, hop);
    for (auto _ : state)
    {
        processor.reset();
        int64_t returned = 0;
        for (const Signal<float>& block : blocks)
            returned += processor.process(block).getNumSamples();
        benchmark::DoNotOptimize(returned);
    }
    // Samples per channel; one sample is kChannels floats.
    state.counters["samples_per_second"] = benchmark::Counter(
        static_cast<double>(totalSamples) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["audio_seconds_per_second"] = benchmark::Counter(
        static_cast<double>(kSeconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_IdentityProcess)->Args({512, 256})->Args({1024, 256})->Unit(benchmark::kMillisecond);

} // namespace

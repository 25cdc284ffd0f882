// The spectrum coding of the reference bench model's layout (32 complex bins, 384
// magnitudes, 513 bins per spectrum, so that 97 bins take the running value): one spectrum
// coded and one frame of gains decoded per iteration, per instruction set and channel count,
// on the per-frame path the processor takes (the model's buffers reused, no heap calls; the
// pass-through graph adds one copy of the coded frame).
// Arguments: set (0 portable, 1 AVX2, 2 AVX-512), channels. Compare the sets side by side
// in one run: taskset -c 2 ./tovel_bench --benchmark_filter=spectrumCoding
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "network/NeuralModel.h"

#include "InstructionSetArg.h"
#include "support/MemoryStream.h"
#include "support/ModelFiles.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

namespace tovel
{
namespace
{

void spectrumCoding(benchmark::State& state)
{
    InstructionSet set;
    if (!instructionSetArg(state, 0, set))
        return;
    const auto channels = static_cast<int8_t>(state.range(1));
    constexpr int32_t kBins = 513;

    NeuralModel model(set);
    if (!model.loadFromStream(test::makeStream(test::passThroughModel(2, 32, 384, channels).bytes())))
    {
        state.SkipWithError("the coding model did not load");
        return;
    }
    Signal<std::complex<float>> spectrum(channels, kBins);
    test::WeightSource w(5);
    for (int32_t c = 0; c < channels; ++c)
        for (int32_t k = 0; k < kBins; ++k)
            spectrum.getWritePointer(c)[k] = {w.next(), w.next()};
    ChargedVector<Signal<std::complex<float>>> gains;

    for (auto _ : state)
    {
        model.processInto(spectrum, gains);
        benchmark::DoNotOptimize(gains.data());
    }
    state.SetItemsProcessed(state.iterations() * kBins * channels);
}

BENCHMARK(spectrumCoding)->ArgsProduct({{0, 1, 2}, {1, 2}})->ArgNames({"set", "channels"});

} // namespace
} // namespace tovel

// Real-time factor of the whole processor as a host drives it: push a block of 480 samples
// (10 ms at 48 kHz) through the C interface and pull whatever is ready, per iteration.
//
//   rtf                  processing time / audio duration (0.01 means 1 % of one core)
//   macs_per_frame       multiply-adds of one frame through the model's layers
//   heap_calls_per_push  heap calls (operator new, and on glibc malloc and aligned_alloc)
//                        per push and pull, counted over the timed iterations: the
//                        processor has been warmed up with one second of audio first, so
//                        this is the steady state, which should make none
//
// This file replaces the program's allocation functions with counting ones
// (support/HeapCallCounter.h); they count only while armed, around the timed loop.
//
// Models: the identity mask (one 1 x 1 convolution: framing, FFTs and windows dominate) and
// the reference network of the test support (about 2.3 million multiply-adds per frame),
// both at frame 1024 / hop 512 and 48 kHz.

#include "tovel.h"

#include "support/HeapCallCounter.h"
#include "support/ReferenceModel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 480;

enum class Model
{
    Identity,
    Reference
};

void pushAndPull(benchmark::State& state, Model which)
{
    const auto channels = static_cast<int32_t>(state.range(0));
    const tovel::test::ModelDirectory directory;
    const std::string path =
        which == Model::Identity
            ? directory.write("identity", tovel::test::identityMaskModel({1024, 512, 513, 1}))
            : directory.write("reference", tovel::test::referenceModel());
    ProcessorHandle* handle = tovelCreateProcessor(path.c_str(), channels, kRate);
    if (handle == nullptr)
    {
        state.SkipWithError("the model was refused");
        return;
    }

    // One second of noise, pushed block after block in a loop.
    const int32_t length = static_cast<int32_t>(kRate);
    std::vector<std::vector<float>> input(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(length)));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    for (auto& row : input)
        for (float& v : row)
            v = value(rng);
    std::vector<std::vector<float>> output(static_cast<size_t>(channels),
                                           std::vector<float>(static_cast<size_t>(4 * 1024)));
    std::vector<const float*> in(static_cast<size_t>(channels));
    std::vector<float*> out(static_cast<size_t>(channels));
    for (int32_t c = 0; c < channels; ++c)
        out[static_cast<size_t>(c)] = output[static_cast<size_t>(c)].data();

    int32_t position = 0;
    bool refused = false;
    const auto pushAndPullOnce = [&] {
        for (int32_t c = 0; c < channels; ++c)
            in[static_cast<size_t>(c)] = input[static_cast<size_t>(c)].data() + position;
        tovelAddAudio(handle, in.data(), kBlock);
        const int32_t ready = tovelGetNumOfPendingSamples(handle);
        refused = refused || !tovelGetAudio(handle, out.data(), ready);
        position = position + 2 * kBlock <= length ? position + kBlock : 0;
    };
    // One second of audio before timing, so that the counts show the steady state.
    for (int32_t pushed = 0; pushed < length; pushed += kBlock)
        pushAndPullOnce();

    long heapCalls = 0;
    for (auto _ : state)
    {
        heapCalls += countHeapCalls(pushAndPullOnce);
        benchmark::DoNotOptimize(output[0][0]);
    }
    tovelDeleteProcessor(handle);
    if (refused)
        state.SkipWithError("pull refused");

    state.counters["heap_calls_per_push"] =
        benchmark::Counter(static_cast<double>(heapCalls), benchmark::Counter::kAvgIterations);

    state.counters["rtf"] = benchmark::Counter(kBlock / kRate, benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
    // The identity mask: one weight per coded bin (513) in its 1 x 1 convolution.
    const int64_t macs = which == Model::Identity ? 513 : tovel::test::referenceModelMultiplyAdds();
    state.counters["macs_per_frame"] = static_cast<double>(macs);
}

void identityModel(benchmark::State& state)
{
    pushAndPull(state, Model::Identity);
}

void referenceModel(benchmark::State& state)
{
    pushAndPull(state, Model::Reference);
}

BENCHMARK(identityModel)->ArgName("channels")->Arg(1)->Arg(2);
BENCHMARK(referenceModel)->ArgName("channels")->Arg(1)->Arg(2);

} // namespace

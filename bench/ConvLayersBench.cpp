// Frames per second of the three streaming convolution layers at model-like sizes:
// 256 features, 16 to 32 channels in and out, a 2 x 4 kernel, and the transposed
// convolution at the reference network's upsampling sizes. Each layer runs once per
// instruction set (the last argument: 0 portable, 1 AVX2, 2 AVX-512), side
// by side; a set this processor lacks is skipped.

#include "network/ConvLayer.h"
#include "network/SeparableChannelConvLayer.h"
#include "network/TransposedConvLayer.h"

#include "support/ModelBuilder.h"
#include "support/RandomValues.h"

#include "InstructionSetArg.h"
#include "LayerFrames.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace tovel
{
namespace
{

constexpr int32_t kFeatures = 256;

using bench::runFrames;
using test::randomValues;

// Conv with stride 1 in time and features: every frame yields an output frame.
void BM_ConvLayer(benchmark::State& state)
{
    const auto in = static_cast<int32_t>(state.range(0));
    const auto out = static_cast<int32_t>(state.range(1));
    test::ByteWriter w;
    w.str("input")
        .tensor({2, 4, in, out}, randomValues(static_cast<size_t>(2 * 4 * in * out), 2u))
        .tensor({out}, randomValues(static_cast<size_t>(out), 3u))
        .i8(1)
        .i8(1)
        .i8(1)
        .i8(1)
        .i8(0);
    InstructionSet set{};
    if (!instructionSetArg(state, 2, set))
        return;
    runFrames<ConvLayer>(state, w, kFeatures, in, set);
}
BENCHMARK(BM_ConvLayer)->ArgsProduct({{16, 32}, {16, 32}, {0, 1, 2}});

// Transposed conv with stride 1 (kernel 2 x 4 over 256 features): one frame out per frame in.
void BM_TransposedConvLayer(benchmark::State& state)
{
    const auto in = static_cast<int32_t>(state.range(0));
    const auto out = static_cast<int32_t>(state.range(1));
    test::ByteWriter w;
    w.str("input")
        .tensor({2, 4, out, in}, randomValues(static_cast<size_t>(2 * 4 * in * out), 2u))
        .tensor({out}, randomValues(static_cast<size_t>(out), 3u))
        .i8(1)
        .i8(1)
        .i8(1)
        .i8(1)
        .i8(0);
    InstructionSet set{};
    if (!instructionSetArg(state, 2, set))
        return;
    runFrames<TransposedConvLayer>(state, w, kFeatures, in, set);
}
BENCHMARK(BM_TransposedConvLayer)->ArgsProduct({{16, 32}, {16, 32}, {0, 1, 2}});

// The reference network's upsampling steps: kernel 1 x 4, features doubled, stride 1 in
// time. Arguments: input features, input channels, output channels, set.
void BM_TransposedUpsampling(benchmark::State& state)
{
    const auto features = static_cast<int32_t>(state.range(0));
    const auto in = static_cast<int32_t>(state.range(1));
    const auto out = static_cast<int32_t>(state.range(2));
    test::ByteWriter w;
    w.str("input")
        .tensor({1, 4, out, in}, randomValues(static_cast<size_t>(4 * in * out), 2u))
        .tensor({out}, randomValues(static_cast<size_t>(out), 3u))
        .i8(1)
        .i8(2)
        .i8(1)
        .i8(1)
        .i8(0);
    InstructionSet set{};
    if (!instructionSetArg(state, 3, set))
        return;
    runFrames<TransposedConvLayer>(state, w, features, in, set);
}
BENCHMARK(BM_TransposedUpsampling)
    ->ArgsProduct({{64}, {64}, {32}, {0, 1, 2}})
    ->ArgsProduct({{128}, {64}, {16}, {0, 1, 2}})
    ->ArgsProduct({{256}, {32}, {1}, {0, 1, 2}});

// Separable filter with 2 time taps and 4 feature taps over 256 features.
void BM_SeparableChannelConvLayer(benchmark::State& state)
{
    const auto channels = static_cast<int32_t>(state.range(0));
    test::ByteWriter w;
    w.str("input").tensor({2}, randomValues(2, 2u)).tensor({4}, randomValues(4, 3u));
    InstructionSet set{};
    if (!instructionSetArg(state, 1, set))
        return;
    runFrames<SeparableChannelConvLayer>(state, w, kFeatures, channels, set);
}
BENCHMARK(BM_SeparableChannelConvLayer)->ArgsProduct({{16, 32}, {0, 1, 2}});

} // namespace
} // namespace tovel

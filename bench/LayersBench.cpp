// Frames per second of the per-frame layers at model-like sizes. Layers with wide paths run
// once per instruction set (the argument: 0 portable, 1 AVX2, 2 AVX-512), side by side; a
// set this processor lacks is skipped.

#include "network/ActivationLayers.h"
#include "network/DenseLayer.h"
#include "network/NormalisationLayers.h"

#include "support/ModelBuilder.h"
#include "support/RandomValues.h"

#include "InstructionSetArg.h"
#include "LayerFrames.h"

#include <benchmark/benchmark.h>

namespace tovel
{
namespace
{

using bench::runFrames;
using test::randomValues;

void denseLayer(benchmark::State& state)
{
    constexpr int32_t kFeatures = 64, kChannels = 32;
    test::ByteWriter record;
    record.str("input")
        .tensor({kFeatures, kFeatures, kChannels}, randomValues(kFeatures * kFeatures * kChannels, 2u))
        .tensor({kFeatures, kChannels}, randomValues(kFeatures * kChannels, 3u));
    InstructionSet set{};
    if (!instructionSetArg(state, 0, set))
        return;
    runFrames<DenseLayer>(state, record, kFeatures, kChannels, set);
}
BENCHMARK(denseLayer)->DenseRange(0, 2);

void preNormLayer(benchmark::State& state)
{
    test::ByteWriter record;
    record.str("input").tensor({8}, randomValues(8, 4u));
    runFrames<PreNormLayer>(state, record, 256, 32);
}
BENCHMARK(preNormLayer);

void eluLayer(benchmark::State& state)
{
    test::ByteWriter record;
    record.str("input");
    InstructionSet set{};
    if (!instructionSetArg(state, 0, set))
        return;
    runFrames<ELULayer>(state, record, 256, 32, set);
}
BENCHMARK(eluLayer)->DenseRange(0, 2);

} // namespace
} // namespace tovel

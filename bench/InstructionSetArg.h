#pragma once

// Benchmarks that run a layer once per instruction set take the set as an argument
// (0 portable, 1 AVX2, 2 AVX-512, the order of InstructionSet).

#include "signal/CpuFeatures.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace tovel
{

// Reads the set from argument `index` into `set`; false, with the run marked skipped,
// when this processor lacks it.
inline bool instructionSetArg(benchmark::State& state, int index, InstructionSet& set)
{
    set = static_cast<InstructionSet>(state.range(index));
    if (instructionSetSupported(set))
        return true;
    state.SkipWithError("this processor lacks the instruction set");
    return false;
}

} // namespace tovel

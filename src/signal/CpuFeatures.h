#pragma once

// The instruction sets this processor and its operating system can run, read once per
// call from the CPU's own feature flags. Code that has wider paths asks here when it plans
// (a layer at creation, an FFT plan at set-up) and keeps its choice; nothing asks per block.
// A processor may be created with a cap, a supported set its network and coding choose
// no wider than, so that a whole pipeline can run on narrower code.
// The portable path is always available and always built.

namespace tovel
{

enum class InstructionSet
{
    portable, // plain C++, any x86-64 (or any other target)
    avx2,     // AVX2 with FMA
    avx512    // AVX-512 F, DQ, BW and VL (implies avx2)
};

// Whether `set` can run here: the processor has it, the operating system saves its
// registers, and this build compiled code for it (GCC or Clang on x86-64).
bool instructionSetSupported(InstructionSet set);

// The widest set for which instructionSetSupported is true.
InstructionSet widestInstructionSet();

// The kernel table for `set` among a family's tables: the set's own, or the portable one
// when the set is portable or this build compiled no code for it (its getter gave null).
// Whether this processor runs the set is the caller's to ask, before it plans. Called from
// baseline files only: an instruction-set file's instance of this template could stand in
// for the baseline one at link time.
template <typename Table>
const Table& tableForSet(InstructionSet set, const Table& portable, const Table* avx2, const Table* avx512)
{
    const Table* wide = nullptr;
    if (set == InstructionSet::avx512)
        wide = avx512;
    else if (set == InstructionSet::avx2)
        wide = avx2;
    return wide != nullptr ? *wide : portable;
}

} // namespace tovel

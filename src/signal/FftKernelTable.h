#pragma once

// The steps of one real transform that have a version per instruction set, gathered in a
// table of functions. A plan chooses its table once, when it is built (FftKernel.cpp), and
// every transform on that plan runs through it; no step asks the processor again.
//
// Each instruction set's kernels are built in their own file (FftKernelPortable.cpp,
// FftKernelAvx2.cpp, FftKernelAvx512.cpp; the two wide ones from one source,
// FftKernelWide.inc), compiled for that set only and defined with internal linkage; the
// table getter is the one name a file exports. This header therefore
// holds only plain data types and declarations: an inline function here, compiled once
// with wide instructions, could be the copy the linker keeps for baseline code.
//
// All arrays are split complex (real parts, then imaginary parts) of floats. The layout
// of the passes, the twiddle arrays and the packed rows is described in FftKernel.cpp.

#include "signal/CpuFeatures.h"

#include <cstdint>

namespace tovel
{

struct FftPass
{
    int32_t radix;         // 4 or 2
    int32_t stride;        // s
    int32_t groups;        // m
    int32_t twiddleOffset; // floats from the table start; radix-4 passes only
    int32_t twiddleLength; // length of each of the six arrays (rounded up to 64 bytes)
};

// The six twiddle arrays of one radix-4 pass: W^p, W^2p, W^3p as real and imaginary parts.
struct FftTwiddles
{
    const float* w1r;
    const float* w1i;
    const float* w2r;
    const float* w2i;
    const float* w3r;
    const float* w3i;
};

// Below this stride a pass's twiddle arrays hold one value per element rather than per
// group (the planner lays them out, the wide kernels load them whole).
inline constexpr int32_t kFftExpandBelowStride = 8;

struct FftKernels
{
    InstructionSet set;
    // The shortest half length M this table covers: the wide kernels need every pass's
    // vector loop to cover its range exactly (M/4 a whole number of vectors for the
    // transposing passes, s for the others) and the packing steps whole vectors of bins.
    int32_t minimumHalfLength;
    // The forward transform's first pass (radix 4, stride 1) read straight from the
    // interleaved input: radix4 on the split input, without the round trip through memory.
    void (*firstRadix4)(const float* src, float* yr, float* yi, int32_t m4, const FftTwiddles& tw);
    // One radix-4 pass of the complex FFT of size M = 4 * m4, from x into y.
    void (*radix4)(const float* xr, const float* xi, float* yr, float* yi, int32_t m4, const FftPass& pass,
                   const FftTwiddles& tw);
    // The inverse transform's end, written straight into the interleaved frame with the
    // real and imaginary parts swapped back: dst[2n] = y_i[n], dst[2n + 1] = y_r[n].
    // lastRadix4: the last pass when log2 M is even, radix 4 with one group (s = M/4).
    // lastRadix8: the last two passes when log2 M is odd (M >= 8), radix 4 with two groups
    // (s = M/8, twiddles tw) and then radix 2, without storing between them.
    void (*lastRadix4)(const float* xr, const float* xi, float* dst, int32_t s);
    void (*lastRadix8)(const float* xr, const float* xi, float* dst, int32_t s, const FftTwiddles& tw);
    // The split of Z into all M + 1 packed bins after the forward FFT, and its converse
    // (all of Z[0 .. M-1] from the packed bins, whose imaginary parts in bins 0 and M are
    // not read) before the inverse.
    void (*postProcess)(const float* zr, const float* zi, float* dst, int32_t m, const float* cosT,
                        const float* sinT);
    // postProcess with the closing radix-2 pass (stride M/2, when log2 M is odd) folded in:
    // x is that pass's input, and Z is formed in registers where the packing needs it.
    void (*postProcessRadix2)(const float* xr, const float* xi, float* dst, int32_t m, const float* cosT,
                              const float* sinT);
    void (*preProcess)(const float* src, float* zr, float* zi, int32_t m, const float* cosT, const float* sinT);
};

// The table for `set`; a set this build has no code for gets the portable table. Whether
// this processor runs the set is for the caller to ask (instructionSetSupported).
const FftKernels& fftKernels(InstructionSet set);

// The tables, one per instruction-set file; the wide ones are null when this build has no
// code for their set.
const FftKernels& portableFftKernels();
const FftKernels* avx2FftKernels();
const FftKernels* avx512FftKernels();

} // namespace tovel

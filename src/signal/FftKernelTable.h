#pragma once

// The steps of one real transform that have a version per instruction set, gathered in a
// table of functions. A plan chooses its table once, when it is built (FftKernel.cpp), and
// every transform on that plan runs through it; no step asks the processor again.
//
// Each instruction set's kernels live in their own file (FftKernelPortable.cpp,
// FftKernelAvx2.cpp), compiled for that set only and defined with internal linkage; the
// table is the one name a file exports. This header therefore holds only plain data types
// and declarations: an inline function here, compiled once with wide instructions, could
// be the copy the linker keeps for baseline code.
//
// All arrays are split complex (real parts, then imaginary parts) of floats. The layout
// of the passes, the twiddle arrays and the packed rows is described in FftKernel.cpp.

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
    // One radix-4 pass of the complex FFT of size M = 4 * m4, from x into y.
    void (*radix4)(const float* xr, const float* xi, float* yr, float* yi, int32_t m4, const FftPass& pass,
                   const FftTwiddles& tw);
    // The closing radix-2 pass with stride s (one group, no twiddles).
    void (*radix2)(const float* xr, const float* xi, float* yr, float* yi, int32_t s);
    // count interleaved complex values into split arrays, and back.
    void (*deinterleave)(const float* src, float* re, float* im, int32_t count);
    void (*interleave)(const float* re, const float* im, float* dst, int32_t count);
    // The split of Z into packed bins after the forward FFT, and its converse before the
    // inverse, for as many bins k from 1 on as this instruction set handles in whole
    // vectors; returns the first k left to the portable loops below.
    int32_t (*postProcessBlocks)(const float* zr, const float* zi, float* dst, int32_t m, const float* cosT,
                                 const float* sinT);
    int32_t (*preProcessBlocks)(const float* src, float* zr, float* zi, int32_t m, const float* cosT,
                                const float* sinT);
};

// The portable kernels: always built, valid for every plan size.
const FftKernels& fftKernelsPortable();

// The AVX2 and FMA kernels, or null when this build has none. Only for plans whose M is
// at least kFftMinimumWideHalfLength, and only where instructionSetSupported(avx2).
const FftKernels* fftKernelsAvx2();

// The wide kernels need every pass's vector loop to cover its range exactly: M/4 a
// multiple of 8 for the transposing passes, s a multiple of 8 for the others.
inline constexpr int32_t kFftMinimumWideHalfLength = 32;

// Bins kBegin .. kEnd - 1 (1 <= k <= M/2) and their mirrors M - k, from Z; and Z[k] and
// Z[M - k] from the packed bins. Portable; they finish what the table's block versions
// leave.
void fftPostProcessPortable(const float* zr, const float* zi, float* dst, int32_t m, const float* cosT,
                            const float* sinT, int32_t kBegin, int32_t kEnd);
void fftPreProcessPortable(const float* src, float* zr, float* zi, int32_t m, const float* cosT, const float* sinT,
                           int32_t kBegin, int32_t kEnd);

} // namespace tovel

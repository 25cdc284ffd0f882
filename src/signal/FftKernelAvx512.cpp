// The AVX-512 kernels of the real FFT: FftKernelWide.inc over the AVX-512 vocabulary
// (WideVectorAvx512.h), with the lane-moving words that only the FFT uses defined here in
// intrinsics. This file is compiled with AVX-512 (F, DQ, BW, VL) enabled and its code runs
// only on plans that FftKernel.cpp built for a processor that has them (CpuFeatures), with
// M at least the table's minimum. Everything but the table getter has internal linkage, so
// no wide instruction reaches baseline code.
//
// Those words stay in intrinsics because how lanes cross differs by set: AVX-512 picks
// lanes from two vectors in one permute, where AVX2 moves whole 128-bit halves or permutes
// one vector's lanes, and each word is written in its set's shortest sequence.

#include "signal/FftKernelTable.h"

#include <cstdint>

#if defined(__AVX512F__) && defined(__AVX512DQ__)

#include "signal/WideVectorAvx512.h"

namespace tovel
{

namespace
{

using namespace avx512;

// The FFT's own lane moves at 16 lanes (four 128-bit blocks a vector); their contracts
// are listed at the top of FftKernelWide.inc.

// A 4 x 4 transpose of 128-bit blocks.
inline void storeBlocksInterleaved(float* p, Vec a, Vec b, Vec c, Vec d)
{
    const Vec ab01 = _mm512_shuffle_f32x4(a, b, 0x44); // a.0 a.1 b.0 b.1
    const Vec cd01 = _mm512_shuffle_f32x4(c, d, 0x44); // c.0 c.1 d.0 d.1
    const Vec ab23 = _mm512_shuffle_f32x4(a, b, 0xEE); // a.2 a.3 b.2 b.3
    const Vec cd23 = _mm512_shuffle_f32x4(c, d, 0xEE); // c.2 c.3 d.2 d.3
    _mm512_storeu_ps(p, _mm512_shuffle_f32x4(ab01, cd01, 0x88));
    _mm512_storeu_ps(p + 16, _mm512_shuffle_f32x4(ab01, cd01, 0xDD));
    _mm512_storeu_ps(p + 32, _mm512_shuffle_f32x4(ab23, cd23, 0x88));
    _mm512_storeu_ps(p + 48, _mm512_shuffle_f32x4(ab23, cd23, 0xDD));
}

inline Vec mirrorFrom(Vec below, Vec at)
{
    const __m512i pick = _mm512_setr_epi32(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    return _mm512_permutex2var_ps(below, pick, at);
}

inline Vec lastLaneThen(Vec previous, Vec v)
{
    const __m512i pick = _mm512_setr_epi32(31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    return _mm512_permutex2var_ps(v, pick, previous);
}

#include "signal/FftKernelWide.inc"

constexpr FftKernels kAvx512 = wideFftKernels(InstructionSet::avx512);

} // namespace

const FftKernels* avx512FftKernels()
{
    return &kAvx512;
}

} // namespace tovel

#else

namespace tovel
{

// Built without AVX-512 (another compiler or target): plans stay on the narrower kernels.
const FftKernels* avx512FftKernels()
{
    return nullptr;
}

} // namespace tovel

#endif

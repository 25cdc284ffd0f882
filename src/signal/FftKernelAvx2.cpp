// The AVX2 and FMA kernels of the real FFT: FftKernelWide.inc over the AVX2 vocabulary
// (WideVectorAvx2.h), with the lane-moving words that only the FFT uses defined here in
// intrinsics. This file is compiled with AVX2 and FMA enabled and its code runs only on
// plans that FftKernel.cpp built for a processor that has both (CpuFeatures), with M at
// least the table's minimum. Everything but the table getter has internal linkage, so no
// wide instruction reaches baseline code.
//
// Those words stay in intrinsics because how lanes cross differs by set: AVX2 moves whole
// 128-bit halves or permutes one vector's lanes, where AVX-512 picks lanes from two
// vectors in one permute, and each word is written in its set's shortest sequence.

#include "signal/FftKernelTable.h"

#include <cstdint>

#if defined(__AVX2__) && defined(__FMA__)

#include "signal/WideVectorAvx2.h"

namespace tovel
{

namespace
{

using namespace avx2;

// The FFT's own lane moves at 8 lanes (two 128-bit blocks a vector); their contracts are
// listed at the top of FftKernelWide.inc.

inline void storeBlocksInterleaved(float* p, Vec a, Vec b, Vec c, Vec d)
{
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(a, b, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(c, d, 0x20));
    _mm256_storeu_ps(p + 16, _mm256_permute2f128_ps(a, b, 0x31));
    _mm256_storeu_ps(p + 24, _mm256_permute2f128_ps(c, d, 0x31));
}

inline Vec mirrorFrom(Vec below, Vec at)
{
    const Vec reversed = _mm256_permutevar8x32_ps(below, _mm256_setr_epi32(0, 7, 6, 5, 4, 3, 2, 1));
    return _mm256_blend_ps(reversed, at, 0x01);
}

// v's last lane replaced by previous's, then every lane one lane later.
inline Vec lastLaneThen(Vec previous, Vec v)
{
    return _mm256_permutevar8x32_ps(_mm256_blend_ps(v, previous, 0x80), _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6));
}

#include "signal/FftKernelWide.inc"

constexpr FftKernels kAvx2 = wideFftKernels(InstructionSet::avx2);

} // namespace

const FftKernels* avx2FftKernels()
{
    return &kAvx2;
}

} // namespace tovel

#else

namespace tovel
{

// Built without AVX2 (another compiler or target): plans stay on the portable kernels.
const FftKernels* avx2FftKernels()
{
    return nullptr;
}

} // namespace tovel

#endif

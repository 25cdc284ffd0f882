#include "network/NetworkKernels.h"

#if defined(__AVX512F__)

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from _mm512_undefined_ps() and the compiler then warns
// that the undefined source "may be used uninitialized"; it never is (all lanes written).
// The warnings stay off only up to the end of this instruction set's kernels.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tovel::mixing
{

namespace
{

using Vec = __m512;
using Mask = __mmask16;
constexpr int32_t kLanes = 16;
constexpr int kRegisters = 32;

Vec zero() { return _mm512_setzero_ps(); }
Vec broadcast(float x) { return _mm512_set1_ps(x); }
Vec load(const float* p) { return _mm512_loadu_ps(p); }
Vec loadTail(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
void storeTail(float* p, Vec v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
Vec multiplyAdd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
float horizontalSum(Vec v) { return _mm512_reduce_add_ps(v); }
Vec subtract(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
// out[i] = the lane sum of the i-th vector: the halves of each pair of vectors added in
// one step, then the quarters, then the lanes inside each quarter.
void storeSumsOfFour(float* out, Vec a, Vec b, Vec c, Vec d)
{
    // [a0+a2 a1+a3 b0+b2 b1+b3], quarters of 128 bits, and the same for c and d.
    const Vec ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xEE));
    const Vec cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xEE));
    // Quarter i holds four partial sums of the i-th vector.
    Vec all = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xDD));
    all = _mm512_add_ps(all, _mm512_permute_ps(all, 0x4E));
    all = _mm512_add_ps(all, _mm512_permute_ps(all, 0xB1));
    const Vec firsts = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), all);
    _mm_storeu_ps(out, _mm512_castps512_ps128(firsts));
}
Vec multiply(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
Vec divide(Vec a, Vec b) { return _mm512_div_ps(a, b); }
Vec minimum(Vec a, Vec b) { return _mm512_min_ps(a, b); }
Vec maximum(Vec a, Vec b) { return _mm512_max_ps(a, b); }
Vec roundNearest(Vec v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
Vec powerOfTwo(Vec n)
{
    const __m512i biased = _mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127));
    return _mm512_castsi512_ps(_mm512_slli_epi32(biased, 23));
}
Mask tailMask(int32_t n) { return static_cast<Mask>((1u << n) - 1u); }

#include "network/NetworkKernelsWide.inc"

constexpr NetworkKernels kAvx512{InstructionSet::avx512, wideConvolveFeature, wideConvolveFeatureRun,
                                  wideScatterRun, wideDenseFrame, wideAddChannelBias,
                                  wideElu, wideSigmoid, wideExponential, wideSeparableFrame};

} // namespace

const NetworkKernels* avx512NetworkKernels()
{
    return &kAvx512;
}

} // namespace tovel::mixing

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

namespace tovel::mixing
{

const NetworkKernels* avx512NetworkKernels()
{
    return nullptr;
}

} // namespace tovel::mixing

#endif

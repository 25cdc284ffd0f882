#pragma once

// The vector vocabulary of the AVX2 and FMA kernels: one 256-bit vector of floats and what
// the kernels do with it. A kernel written once over these names (see
// network/NetworkKernelsWide.inc) is built for each set by including the set's vocabulary
// and then the kernel. Only files compiled for this set include it, so that no wide
// instruction reaches baseline code; the names live in the set's own namespace, so the
// copies built for different sets never meet.
//
//   Vec, Mask, kLanes                   the vector, a lane mask, lanes per vector
//   kRegisters                          vector registers the set has
//   zero(), broadcast(float)
//   load(p), loadTail(p, m), store(p, v), storeTail(p, v, m)
//   multiplyAdd(a, b, c) = a * b + c, fused; add, subtract, multiply, divide
//   minimum(a, b), maximum(a, b)        a < b ? a : b and a > b ? a : b (b when NaN)
//   horizontalSum(v)                     the lanes' sum
//   storeSumsOfFour(out, a, b, c, d)     out[0..3] = the lane sums of a, b, c and d
//   roundNearest(v), powerOfTwo(n)       to an integral value; 2^n for integral n in [-126, 127]
//   tailMask(n)                          the first n lanes (0 < n < kLanes)

#if !(defined(__AVX2__) && defined(__FMA__))
#error "signal/WideVectorAvx2.h is for files compiled for AVX2 and FMA"
#endif

#include <immintrin.h>

#include <cstdint>

namespace tovel::avx2
{

using Vec = __m256;
using Mask = __m256i;
constexpr int32_t kLanes = 8;
constexpr int kRegisters = 16;

inline Vec zero() { return _mm256_setzero_ps(); }
inline Vec broadcast(float x) { return _mm256_set1_ps(x); }
inline Vec load(const float* p) { return _mm256_loadu_ps(p); }
inline Vec loadTail(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
inline void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
inline void storeTail(float* p, Vec v, Mask m) { _mm256_maskstore_ps(p, m, v); }
inline Vec multiplyAdd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
inline Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
inline float horizontalSum(Vec v)
{
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}
inline Vec subtract(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
// out[i] = the lane sum of the i-th vector, by pairwise horizontal adds.
inline void storeSumsOfFour(float* out, Vec a, Vec b, Vec c, Vec d)
{
    // [a b c d] summed over lanes 0-3 in the low half and 4-7 in the high half.
    const Vec sums = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1)));
}
inline Vec multiply(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
inline Vec divide(Vec a, Vec b) { return _mm256_div_ps(a, b); }
inline Vec minimum(Vec a, Vec b) { return _mm256_min_ps(a, b); }
inline Vec maximum(Vec a, Vec b) { return _mm256_max_ps(a, b); }
inline Vec roundNearest(Vec v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline Vec powerOfTwo(Vec n)
{
    const __m256i biased = _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127));
    return _mm256_castsi256_ps(_mm256_slli_epi32(biased, 23));
}
// Lane i is on when i < n: its sign bit set.
inline Mask tailMask(int32_t n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Words for kernels that move lanes about (the FFT's): a fused multiply-subtract, lane
// order reversed, pairs of floats split and joined, halves of two vectors side by side,
// fours of floats transposed.
//
//   multiplySubtract(a, b, c) = a * b - c, fused
//   reverse(v)                            lane t from lane kLanes - 1 - t
//   loadDeinterleaved(p, even, odd)       2 kLanes floats: even[t] = p[2t], odd[t] = p[2t + 1]
//   storeInterleaved(p, even, odd)        the converse
//   lowHalves(a, b), highHalves(a, b)     the low (high) half of a, then that of b
//   transposeInBlocks(a, b, c, d)         a 4 x 4 transpose inside each 128-bit block: lane i
//                                         of vector r's block L to lane r of vector i's block L

inline Vec multiplySubtract(Vec a, Vec b, Vec c) { return _mm256_fmsub_ps(a, b, c); }
inline Vec reverse(Vec v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }
inline void loadDeinterleaved(const float* p, Vec& even, Vec& odd)
{
    const Vec v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + kLanes);
    const Vec lo = _mm256_permute2f128_ps(v0, v1, 0x20);
    const Vec hi = _mm256_permute2f128_ps(v0, v1, 0x31);
    even = _mm256_shuffle_ps(lo, hi, 0x88);
    odd = _mm256_shuffle_ps(lo, hi, 0xDD);
}
inline void storeInterleaved(float* p, Vec even, Vec odd)
{
    const Vec lo = _mm256_unpacklo_ps(even, odd);
    const Vec hi = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + kLanes, _mm256_permute2f128_ps(lo, hi, 0x31));
}
inline Vec lowHalves(Vec a, Vec b) { return _mm256_permute2f128_ps(a, b, 0x20); }
inline Vec highHalves(Vec a, Vec b) { return _mm256_permute2f128_ps(a, b, 0x31); }
inline void transposeInBlocks(Vec& a, Vec& b, Vec& c, Vec& d)
{
    const Vec t0 = _mm256_unpacklo_ps(a, b);
    const Vec t1 = _mm256_unpackhi_ps(a, b);
    const Vec t2 = _mm256_unpacklo_ps(c, d);
    const Vec t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_shuffle_ps(t0, t2, 0x44);
    b = _mm256_shuffle_ps(t0, t2, 0xEE);
    c = _mm256_shuffle_ps(t1, t3, 0x44);
    d = _mm256_shuffle_ps(t1, t3, 0xEE);
}

} // namespace tovel::avx2

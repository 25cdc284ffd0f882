#pragma once

// The vector vocabulary of the AVX-512 F, DQ, BW and VL kernels: one 512-bit vector of floats and what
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

#if !(defined(__AVX512F__))
#error "signal/WideVectorAvx512.h is for files compiled for AVX-512 F, DQ, BW and VL"
#endif

#include <immintrin.h>

#include <cstdint>

namespace tovel::avx512
{

using Vec = __m512;
using Mask = __mmask16;
constexpr int32_t kLanes = 16;
constexpr int kRegisters = 32;

inline Vec zero() { return _mm512_setzero_ps(); }
inline Vec broadcast(float x) { return _mm512_set1_ps(x); }
inline Vec load(const float* p) { return _mm512_loadu_ps(p); }
inline Vec loadTail(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
inline void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
inline void storeTail(float* p, Vec v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
inline Vec multiplyAdd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
inline Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
inline float horizontalSum(Vec v) { return _mm512_reduce_add_ps(v); }
inline Vec subtract(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
// out[i] = the lane sum of the i-th vector: the halves of each pair of vectors added in
// one step, then the quarters, then the lanes inside each quarter.
inline void storeSumsOfFour(float* out, Vec a, Vec b, Vec c, Vec d)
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
inline Vec multiply(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
inline Vec divide(Vec a, Vec b) { return _mm512_div_ps(a, b); }
inline Vec minimum(Vec a, Vec b) { return _mm512_min_ps(a, b); }
inline Vec maximum(Vec a, Vec b) { return _mm512_max_ps(a, b); }
inline Vec roundNearest(Vec v) { return _mm512_roundscale_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
inline Vec powerOfTwo(Vec n)
{
    const __m512i biased = _mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127));
    return _mm512_castsi512_ps(_mm512_slli_epi32(biased, 23));
}
inline Mask tailMask(int32_t n) { return static_cast<Mask>((1u << n) - 1u); }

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

inline Vec multiplySubtract(Vec a, Vec b, Vec c) { return _mm512_fmsub_ps(a, b, c); }
inline Vec reverse(Vec v)
{
    return _mm512_permutexvar_ps(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
}
inline void loadDeinterleaved(const float* p, Vec& even, Vec& odd)
{
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const Vec v0 = _mm512_loadu_ps(p), v1 = _mm512_loadu_ps(p + kLanes);
    even = _mm512_permutex2var_ps(v0, evens, v1);
    odd = _mm512_permutex2var_ps(v0, odds, v1);
}
inline void storeInterleaved(float* p, Vec even, Vec odd)
{
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    _mm512_storeu_ps(p, _mm512_permutex2var_ps(even, low, odd));
    _mm512_storeu_ps(p + kLanes, _mm512_permutex2var_ps(even, high, odd));
}
inline Vec lowHalves(Vec a, Vec b) { return _mm512_shuffle_f32x4(a, b, 0x44); }
inline Vec highHalves(Vec a, Vec b) { return _mm512_shuffle_f32x4(a, b, 0xEE); }
inline void transposeInBlocks(Vec& a, Vec& b, Vec& c, Vec& d)
{
    const Vec t0 = _mm512_unpacklo_ps(a, b);
    const Vec t1 = _mm512_unpackhi_ps(a, b);
    const Vec t2 = _mm512_unpacklo_ps(c, d);
    const Vec t3 = _mm512_unpackhi_ps(c, d);
    a = _mm512_shuffle_ps(t0, t2, 0x44);
    b = _mm512_shuffle_ps(t0, t2, 0xEE);
    c = _mm512_shuffle_ps(t1, t3, 0x44);
    d = _mm512_shuffle_ps(t1, t3, 0xEE);
}

} // namespace tovel::avx512

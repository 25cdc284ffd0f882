#pragma once

// The vector vocabulary of the AVX-512 F, DQ, BW and VL kernels: 512-bit vectors of
// floats and of doubles, and what the kernels do with them. A kernel written once over
// these names (see network/NetworkKernelsWide.inc) is built for each set by including the
// set's vocabulary and then the kernel. Only files compiled for this set include it, so
// that no wide instruction reaches baseline code; the names live in the set's own
// namespace, so the copies built for different sets never meet.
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
//   negate(v)                            -v: the sign bits flipped, a zero's and a NaN's too
//
// Doubles, for the resampler's sums (signal/VectorOpsWide.inc), the narrowing to float and
// the coding's magnitudes. Words that take a vector of doubles carry the float words'
// names; the others end in Doubles.
//   DoubleVec, DoubleMask, kDoubleLanes  the vector, a lane mask, lanes per vector
//   DoubleQuad                           four doubles (a 256-bit vector)
//   zeroDoubles(), broadcastDoubles(double)
//   load(p), loadTail(p, m), loadQuad(p), storeQuad(p, q)
//   loadWidened(const float* p)          kDoubleLanes floats from p, exactly as doubles
//   multiplyAdd(a, b, c) fused; add, subtract, multiply (also on quads); minimum, maximum
//                                        (b when NaN)
//   squareRoot(v)                        correctly rounded, lane by lane
//   horizontalSum(v)                     the lanes' sum
//   storeSumsOfTwo(first, second, a, b)  *first, *second = the lane sums of a and b
//   sumsOfEight(a0 .. a3, b0 .. b3, a, b)  a, b = the quads of the lane sums of a0 .. a3
//                                        and of b0 .. b3
//   storeNarrowed(p, v), storeNarrowedTail(p, v, m)   to floats, under the rounding mode
//   tailMaskDoubles(n)                   the first n lanes (0 < n < kDoubleLanes)
//   keepInRegister(v)                    v stays in a register: a load into v is not folded
//                                        into the instructions that use v
// Each set adds its lanes in its own order, written in its sum words; the sums differ
// between sets by rounding, never between calls on one set.

#if !(defined(__AVX512F__))
#error "signal/WideVectorAvx512.h is for files compiled for AVX-512 F, DQ, BW and VL"
#endif

// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_ps() and the like,
// and the compiler then warns, wherever they are inlined, that the undefined source "may be
// used uninitialized"; every lane is written. The warnings are off for the intrinsics'
// own header only: GCC judges them by where they arise, which is there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

// ---- Signs ----------------------------------------------------------------------

inline Vec negate(Vec v) { return _mm512_xor_ps(v, _mm512_set1_ps(-0.0f)); }

// ---- Doubles ---------------------------------------------------------------------

using DoubleVec = __m512d;
using DoubleMask = __mmask8;
using DoubleQuad = __m256d;
constexpr int32_t kDoubleLanes = 8;

inline DoubleVec zeroDoubles() { return _mm512_setzero_pd(); }
inline DoubleVec broadcastDoubles(double x) { return _mm512_set1_pd(x); }
inline DoubleVec load(const double* p) { return _mm512_loadu_pd(p); }
inline DoubleVec loadTail(const double* p, DoubleMask m) { return _mm512_maskz_loadu_pd(m, p); }
inline DoubleVec loadWidened(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
inline DoubleQuad loadQuad(const double* p) { return _mm256_loadu_pd(p); }
inline void storeQuad(double* p, DoubleQuad q) { _mm256_storeu_pd(p, q); }
inline DoubleVec multiplyAdd(DoubleVec a, DoubleVec b, DoubleVec c) { return _mm512_fmadd_pd(a, b, c); }
inline DoubleVec add(DoubleVec a, DoubleVec b) { return _mm512_add_pd(a, b); }
inline DoubleVec subtract(DoubleVec a, DoubleVec b) { return _mm512_sub_pd(a, b); }
inline DoubleVec multiply(DoubleVec a, DoubleVec b) { return _mm512_mul_pd(a, b); }
inline DoubleVec minimum(DoubleVec a, DoubleVec b) { return _mm512_min_pd(a, b); }
inline DoubleVec maximum(DoubleVec a, DoubleVec b) { return _mm512_max_pd(a, b); }
inline DoubleVec squareRoot(DoubleVec v) { return _mm512_sqrt_pd(v); }
inline DoubleQuad add(DoubleQuad a, DoubleQuad b) { return _mm256_add_pd(a, b); }
inline DoubleQuad subtract(DoubleQuad a, DoubleQuad b) { return _mm256_sub_pd(a, b); }
inline DoubleQuad multiply(DoubleQuad a, DoubleQuad b) { return _mm256_mul_pd(a, b); }
// The low and the high four lanes added.
inline __m256d foldedHalves(DoubleVec v)
{
    return _mm256_add_pd(_mm512_castpd512_pd256(v), _mm512_extractf64x4_pd(v, 1));
}
// ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7))
inline double horizontalSum(DoubleVec v)
{
    const __m256d quad = foldedHalves(v);
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(quad), _mm256_extractf128_pd(quad, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}
// ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7)), and the same for b: both reduced
// together.
inline void storeSumsOfTwo(double* first, double* second, DoubleVec a, DoubleVec b)
{
    const __m256d pairs = _mm256_hadd_pd(foldedHalves(a), foldedHalves(b));
    const __m128d both = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    _mm_storel_pd(first, both);
    _mm_storeh_pd(second, both);
}
// Lane i of a = ((x0 + x4) + (x2 + x6)) + ((x1 + x5) + (x3 + x7)) of x = ai, and the same
// for b: a tree of shuffles and adds over the eight vectors at once.
inline void sumsOfEight(DoubleVec a0, DoubleVec a1, DoubleVec a2, DoubleVec a3, DoubleVec b0, DoubleVec b1,
                        DoubleVec b2, DoubleVec b3, DoubleQuad& a, DoubleQuad& b)
{
    // Quarters of 128 bits: [x0 + x2, x1 + x3, y0 + y2, y1 + y3] for x, y.
    const auto halves = [](DoubleVec x, DoubleVec y) {
        return _mm512_add_pd(_mm512_shuffle_f64x2(x, y, 0x44), _mm512_shuffle_f64x2(x, y, 0xEE));
    };
    // Quarter i holds the two partial sums of the i-th vector.
    const auto quarters = [](DoubleVec x, DoubleVec y) {
        return _mm512_add_pd(_mm512_shuffle_f64x2(x, y, 0x88), _mm512_shuffle_f64x2(x, y, 0xDD));
    };
    const DoubleVec partialsA = quarters(halves(a0, a1), halves(a2, a3));
    const DoubleVec partialsB = quarters(halves(b0, b1), halves(b2, b3));
    // [a0 b0 a1 b1 a2 b2 a3 b3], then the even lanes and the odd ones.
    const DoubleVec sums =
        _mm512_add_pd(_mm512_unpacklo_pd(partialsA, partialsB), _mm512_unpackhi_pd(partialsA, partialsB));
    a = _mm512_castpd512_pd256(_mm512_permutexvar_pd(_mm512_setr_epi64(0, 2, 4, 6, 0, 0, 0, 0), sums));
    b = _mm512_castpd512_pd256(_mm512_permutexvar_pd(_mm512_setr_epi64(1, 3, 5, 7, 1, 1, 1, 1), sums));
}
inline void storeNarrowed(float* p, DoubleVec v) { _mm256_storeu_ps(p, _mm512_cvtpd_ps(v)); }
inline void storeNarrowedTail(float* p, DoubleVec v, DoubleMask m) { _mm256_mask_storeu_ps(p, m, _mm512_cvtpd_ps(v)); }
inline DoubleMask tailMaskDoubles(int32_t n) { return static_cast<DoubleMask>((1u << n) - 1u); }
// Left to itself the compiler folds a vector's load into each instruction that reads it,
// loading it again for every one; an empty asm that takes the vector in a register makes
// it load the vector once.
inline void keepInRegister(DoubleVec& v) { __asm__("" : "+v"(v)); }

} // namespace tovel::avx512

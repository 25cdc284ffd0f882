#pragma once

// The vector vocabulary of the AVX2 and FMA kernels: 256-bit vectors of floats and of doubles,
// and what the kernels do with them. A kernel written once over these names (see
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
//   negate(v)                            -v: the sign bits flipped, a zero's and a NaN's too
//
// Doubles, for the resampler's sums (signal/VectorOpsWide.inc), the narrowing to float and
// the coding's magnitudes. Words that take a vector of doubles carry the float words'
// names; the others end in Doubles.
//   DoubleVec, DoubleMask, kDoubleLanes  the vector, a lane mask, lanes per vector
//   DoubleQuad                           four doubles (here the vector itself)
//   zeroDoubles(), broadcastDoubles(double)
//   load(p), loadTail(p, m), loadQuad(p), storeQuad(p, q)
//   loadWidened(const float* p)          kDoubleLanes floats from p, exactly as doubles
//   multiplyAdd(a, b, c) fused; add, subtract, multiply; minimum, maximum (b when NaN)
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

// ---- Signs ----------------------------------------------------------------------

inline Vec negate(Vec v) { return _mm256_xor_ps(v, _mm256_set1_ps(-0.0f)); }

// ---- Doubles ---------------------------------------------------------------------

using DoubleVec = __m256d;
using DoubleMask = __m256i;
using DoubleQuad = __m256d;
constexpr int32_t kDoubleLanes = 4;

inline DoubleVec zeroDoubles() { return _mm256_setzero_pd(); }
inline DoubleVec broadcastDoubles(double x) { return _mm256_set1_pd(x); }
inline DoubleVec load(const double* p) { return _mm256_loadu_pd(p); }
inline DoubleVec loadTail(const double* p, DoubleMask m) { return _mm256_maskload_pd(p, m); }
inline DoubleVec loadWidened(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
inline DoubleQuad loadQuad(const double* p) { return _mm256_loadu_pd(p); }
inline void storeQuad(double* p, DoubleQuad q) { _mm256_storeu_pd(p, q); }
inline DoubleVec multiplyAdd(DoubleVec a, DoubleVec b, DoubleVec c) { return _mm256_fmadd_pd(a, b, c); }
inline DoubleVec add(DoubleVec a, DoubleVec b) { return _mm256_add_pd(a, b); }
inline DoubleVec subtract(DoubleVec a, DoubleVec b) { return _mm256_sub_pd(a, b); }
inline DoubleVec multiply(DoubleVec a, DoubleVec b) { return _mm256_mul_pd(a, b); }
inline DoubleVec minimum(DoubleVec a, DoubleVec b) { return _mm256_min_pd(a, b); }
inline DoubleVec maximum(DoubleVec a, DoubleVec b) { return _mm256_max_pd(a, b); }
inline DoubleVec squareRoot(DoubleVec v) { return _mm256_sqrt_pd(v); }
// (v0 + v2) + (v1 + v3)
inline double horizontalSum(DoubleVec v)
{
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}
// (a0 + a1) + (a2 + a3), and the same for b: both reduced together.
inline void storeSumsOfTwo(double* first, double* second, DoubleVec a, DoubleVec b)
{
    const __m256d pairs = _mm256_hadd_pd(a, b);
    const __m128d both = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    _mm_storel_pd(first, both);
    _mm_storeh_pd(second, both);
}
// Lane i of a = (x0 + x1) + (x2 + x3) of x = ai, and the same for b.
inline void sumsOfEight(DoubleVec a0, DoubleVec a1, DoubleVec a2, DoubleVec a3, DoubleVec b0, DoubleVec b1,
                        DoubleVec b2, DoubleVec b3, DoubleQuad& a, DoubleQuad& b)
{
    // [x01 y01 x23 y23] (xij = xi + xj) for each pair x, y; low halves plus high halves.
    const auto sumsOfFour = [](DoubleVec w, DoubleVec x, DoubleVec y, DoubleVec z) {
        const __m256d wx = _mm256_hadd_pd(w, x);
        const __m256d yz = _mm256_hadd_pd(y, z);
        return _mm256_add_pd(_mm256_permute2f128_pd(wx, yz, 0x20), _mm256_permute2f128_pd(wx, yz, 0x31));
    };
    a = sumsOfFour(a0, a1, a2, a3);
    b = sumsOfFour(b0, b1, b2, b3);
}
inline void storeNarrowed(float* p, DoubleVec v) { _mm_storeu_ps(p, _mm256_cvtpd_ps(v)); }
// The mask's lanes are 64 bits wide and the floats' 32: every other half of the mask is
// the floats' own.
inline void storeNarrowedTail(float* p, DoubleVec v, DoubleMask m)
{
    const __m128 halves = _mm_shuffle_ps(_mm_castsi128_ps(_mm256_castsi256_si128(m)),
                                         _mm_castsi128_ps(_mm256_extracti128_si256(m, 1)), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_maskstore_ps(p, _mm_castps_si128(halves), _mm256_cvtpd_ps(v));
}
inline DoubleMask tailMaskDoubles(int32_t n)
{
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), _mm256_setr_epi64x(0, 1, 2, 3));
}
// Left to itself the compiler folds a vector's load into each instruction that reads it,
// loading it again for every one; an empty asm that takes the vector in a register makes
// it load the vector once.
inline void keepInRegister(DoubleVec& v) { __asm__("" : "+v"(v)); }

} // namespace tovel::avx2

#include "signal/VectorOps.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__)

#include <immintrin.h>

#include <cfloat>

namespace tovel
{

namespace
{

constexpr int32_t kLanes = 8;

// The first `count` lanes (1 to 7) of a masked load; the others read as zero and touch no
// memory.
__mmask8 tailMask(int32_t count)
{
    return static_cast<__mmask8>((1u << count) - 1u);
}

// The lanes' sum. GCC 12's own reduction (and its cast to the lower half) extracts into an
// undefined vector, which its uninitialised-use warning then reports; the masked extract
// names a source.
double horizontalSum(__m512d v)
{
    const __m256d lower = _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, v, 0);
    const __m256d upper = _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, v, 1);
    const __m256d quad = _mm256_add_pd(lower, upper);
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(quad), _mm256_extractf128_pd(quad, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

// Four accumulators hide the fused multiply-add's latency behind its throughput.
VectorStatus avx512DotProductDouble(const double* src1, const double* src2, int32_t len, double* result)
{
    if (src1 == nullptr || src2 == nullptr || result == nullptr)
        return status::nullPointer;
    if (len < 1)
        return status::sizeError;
    __m512d sum0 = _mm512_setzero_pd();
    __m512d sum1 = _mm512_setzero_pd();
    __m512d sum2 = _mm512_setzero_pd();
    __m512d sum3 = _mm512_setzero_pd();
    int32_t i = 0;
    for (; i + 4 * kLanes <= len; i += 4 * kLanes)
    {
        sum0 = _mm512_fmadd_pd(_mm512_loadu_pd(src1 + i), _mm512_loadu_pd(src2 + i), sum0);
        sum1 = _mm512_fmadd_pd(_mm512_loadu_pd(src1 + i + 8), _mm512_loadu_pd(src2 + i + 8), sum1);
        sum2 = _mm512_fmadd_pd(_mm512_loadu_pd(src1 + i + 16), _mm512_loadu_pd(src2 + i + 16), sum2);
        sum3 = _mm512_fmadd_pd(_mm512_loadu_pd(src1 + i + 24), _mm512_loadu_pd(src2 + i + 24), sum3);
    }
    for (; i + kLanes <= len; i += kLanes)
        sum0 = _mm512_fmadd_pd(_mm512_loadu_pd(src1 + i), _mm512_loadu_pd(src2 + i), sum0);
    if (i < len)
    {
        const __mmask8 mask = tailMask(len - i);
        sum1 = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(mask, src1 + i), _mm512_maskz_loadu_pd(mask, src2 + i), sum1);
    }
    *result = horizontalSum(_mm512_add_pd(_mm512_add_pd(sum0, sum1), _mm512_add_pd(sum2, sum3)));
    return status::ok;
}

// Two accumulators per result; every block of src is loaded once for both.
VectorStatus avx512DotProductDoublePair(const double* src, const double* taps1, const double* taps2, int32_t len,
                                        double* result1, double* result2)
{
    if (src == nullptr || taps1 == nullptr || taps2 == nullptr || result1 == nullptr || result2 == nullptr)
        return status::nullPointer;
    if (len < 1)
        return status::sizeError;
    __m512d first0 = _mm512_setzero_pd();
    __m512d first1 = _mm512_setzero_pd();
    __m512d second0 = _mm512_setzero_pd();
    __m512d second1 = _mm512_setzero_pd();
    int32_t i = 0;
    for (; i + 2 * kLanes <= len; i += 2 * kLanes)
    {
        const __m512d s0 = _mm512_loadu_pd(src + i);
        const __m512d s1 = _mm512_loadu_pd(src + i + 8);
        first0 = _mm512_fmadd_pd(s0, _mm512_loadu_pd(taps1 + i), first0);
        second0 = _mm512_fmadd_pd(s0, _mm512_loadu_pd(taps2 + i), second0);
        first1 = _mm512_fmadd_pd(s1, _mm512_loadu_pd(taps1 + i + 8), first1);
        second1 = _mm512_fmadd_pd(s1, _mm512_loadu_pd(taps2 + i + 8), second1);
    }
    if (i + kLanes <= len)
    {
        const __m512d s = _mm512_loadu_pd(src + i);
        first0 = _mm512_fmadd_pd(s, _mm512_loadu_pd(taps1 + i), first0);
        second0 = _mm512_fmadd_pd(s, _mm512_loadu_pd(taps2 + i), second0);
        i += kLanes;
    }
    if (i < len)
    {
        const __mmask8 mask = tailMask(len - i);
        const __m512d s = _mm512_maskz_loadu_pd(mask, src + i);
        first1 = _mm512_fmadd_pd(s, _mm512_maskz_loadu_pd(mask, taps1 + i), first1);
        second1 = _mm512_fmadd_pd(s, _mm512_maskz_loadu_pd(mask, taps2 + i), second1);
    }
    // Both sums reduced together: [first, second] in the low and high lane at the end.
    const __m512d firstSum = _mm512_add_pd(first0, first1);
    const __m512d secondSum = _mm512_add_pd(second0, second1);
    const __m256d first = _mm256_add_pd(_mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, firstSum, 0),
                                        _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, firstSum, 1));
    const __m256d second = _mm256_add_pd(_mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, secondSum, 0),
                                         _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, secondSum, 1));
    const __m256d pairs = _mm256_hadd_pd(first, second);
    const __m128d both = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    _mm_storel_pd(result1, both);
    _mm_storeh_pd(result2, both);
    return status::ok;
}

// Lanes [a0 b0 a1 b1 a2 b2 a3 b3] from eight vectors of partial sums, by a tree of shuffles
// and adds: each 512-bit vector folded to 256, then to 128 bits, then the pairs added.
__m512d sumsOfEight(__m512d a0, __m512d a1, __m512d a2, __m512d a3, __m512d b0, __m512d b1, __m512d b2,
                    __m512d b3)
{
    // The masked forms name a source for the lanes they keep; GCC 12's unmasked ones use an
    // undefined vector that its uninitialised-use warning reports.
    const __m512d zero = _mm512_setzero_pd();
    const auto halves = [zero](__m512d x, __m512d y) {
        return _mm512_add_pd(_mm512_mask_shuffle_f64x2(zero, 0xFF, x, y, 0x44), _mm512_mask_shuffle_f64x2(zero, 0xFF, x, y, 0xEE));
    };
    const auto quarters = [zero](__m512d x, __m512d y) {
        return _mm512_add_pd(_mm512_mask_shuffle_f64x2(zero, 0xFF, x, y, 0x88), _mm512_mask_shuffle_f64x2(zero, 0xFF, x, y, 0xDD));
    };
    const __m512d a = quarters(halves(a0, a1), halves(a2, a3)); // 128-bit part k: two partials of ak
    const __m512d b = quarters(halves(b0, b1), halves(b2, b3));
    return _mm512_add_pd(_mm512_mask_unpacklo_pd(zero, 0xFF, a, b), _mm512_mask_unpackhi_pd(zero, 0xFF, a, b));
}

// sums = [a0 b0 a1 b1 ...] for four outputs; swapped = [b0 a0 b1 a1 ...]; the even lanes
// of (swapped - sums) * f + sums are the outputs, stored to dst[0 .. 3].
void storeInterpolated(__m512d sums, const double* fractions, double* dst)
{
    const __m512d zero = _mm512_setzero_pd(); // the masked shuffles' source (see sumsOfEight)
    const __m512i pairIndex = _mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3);
    const __m512d swapped = _mm512_mask_permute_pd(zero, 0xFF, sums, 0x55);
    const __m512d f = _mm512_mask_permutexvar_pd(zero, 0xFF, pairIndex, _mm512_maskz_loadu_pd(0x0F, fractions));
    const __m512d out = _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(swapped, sums), f), sums);
    // A compressing store to memory is microcoded on some processors and costs more than
    // the rest of the reduction; gathering the even lanes in a register and storing the
    // low four is cheap everywhere.
    const __m512i evenIndex = _mm512_setr_epi64(0, 2, 4, 6, 0, 0, 0, 0);
    _mm512_mask_storeu_pd(dst, 0x0F, _mm512_mask_permutexvar_pd(zero, 0xFF, evenIndex, out));
}

// Where output k reads: position phases[k] over samples from offsets[k], and its
// neighbour, the next row or (after the last row) row 0 one sample later.
struct Reads
{
    const double* samples;
    const double* taps;
    const double* neighbourSamples;
    const double* neighbourTaps;
};

template <bool kWraps>
Reads readsOf(const double* src, const double* bank, int32_t stride, int32_t rows, int32_t offset, int32_t phase)
{
    const double* samples = src + offset;
    const double* taps = bank + static_cast<int64_t>(phase) * stride;
    if (kWraps && phase == rows - 1)
        return {samples, taps, samples + 1, bank};
    // Without a wrap the neighbour reads the very same samples, and the compiler loads them
    // once for both sums.
    return {samples, taps, samples, taps + stride};
}

// One output alone: the two sums as the single dot product gives them (this also covers a
// wrap, whose sums read different samples).
double interpolateOne(const Reads& at, int32_t len, double fraction)
{
    double a = 0.0;
    double b = 0.0;
    avx512DotProductDouble(at.samples, at.taps, len, &a);
    avx512DotProductDouble(at.neighbourSamples, at.neighbourTaps, len, &b);
    return (b - a) * fraction + a;
}

// Four outputs of one channel: their eight sums run as independent chains and are reduced
// together.
template <bool kWraps>
void interpolateFour(const double* src, const double* bank, int32_t stride, int32_t rows, int32_t len,
                     const int32_t* offsets, const int32_t* phases, const double* fractions, double* dst)
{
    const int32_t whole = len / kLanes * kLanes;
    const Reads r0 = readsOf<kWraps>(src, bank, stride, rows, offsets[0], phases[0]);
    const Reads r1 = readsOf<kWraps>(src, bank, stride, rows, offsets[1], phases[1]);
    const Reads r2 = readsOf<kWraps>(src, bank, stride, rows, offsets[2], phases[2]);
    const Reads r3 = readsOf<kWraps>(src, bank, stride, rows, offsets[3], phases[3]);
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    __m512d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const auto step = [](const Reads& at, int32_t j, __mmask8 m, __m512d& a, __m512d& b) {
        a = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(m, at.samples + j), _mm512_maskz_loadu_pd(m, at.taps + j), a);
        b = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(m, at.neighbourSamples + j),
                            _mm512_maskz_loadu_pd(m, at.neighbourTaps + j), b);
    };
    for (int32_t j = 0; j < whole; j += kLanes)
    {
        step(r0, j, 0xFF, a0, b0);
        step(r1, j, 0xFF, a1, b1);
        step(r2, j, 0xFF, a2, b2);
        step(r3, j, 0xFF, a3, b3);
    }
    if (whole < len)
    {
        const __mmask8 mask = tailMask(len - whole);
        step(r0, whole, mask, a0, b0);
        step(r1, whole, mask, a1, b1);
        step(r2, whole, mask, a2, b2);
        step(r3, whole, mask, a3, b3);
    }
    storeInterpolated(sumsOfEight(a0, a1, a2, a3, b0, b1, b2, b3), fractions, dst);
}

bool anyWraps(const int32_t* phases, int32_t rows)
{
    return phases[0] == rows - 1 || phases[1] == rows - 1 || phases[2] == rows - 1 || phases[3] == rows - 1;
}

VectorStatus avx512InterpolatePhases(const double* src, const double* bank, int32_t stride, int32_t rows,
                                     int32_t len, const int32_t* offsets, const int32_t* phases,
                                     const double* fractions, double* dst, int32_t count)
{
    if (src == nullptr || bank == nullptr || offsets == nullptr || phases == nullptr || fractions == nullptr ||
        dst == nullptr)
        return status::nullPointer;
    if (len < 1 || count < 1 || rows < 1)
        return status::sizeError;
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        if (anyWraps(phases + k, rows))
            interpolateFour<true>(src, bank, stride, rows, len, offsets + k, phases + k, fractions + k, dst + k);
        else
            interpolateFour<false>(src, bank, stride, rows, len, offsets + k, phases + k, fractions + k, dst + k);
    }
    for (; k < count; ++k)
        dst[k] = interpolateOne(readsOf<true>(src, bank, stride, rows, offsets[k], phases[k]), len, fractions[k]);
    return status::ok;
}

// Four outputs of two channels read at the same positions: each tap block is loaded once
// for four sums. The sums are those of interpolateFour, in the same order.
template <bool kWraps>
void interpolateFourTwice(const double* src, int32_t apart, const double* bank, int32_t stride, int32_t rows,
                          int32_t len, const int32_t* offsets, const int32_t* phases, const double* fractions,
                          double* dst, int32_t dstApart)
{
    const int32_t whole = len / kLanes * kLanes;
    const Reads r0 = readsOf<kWraps>(src, bank, stride, rows, offsets[0], phases[0]);
    const Reads r1 = readsOf<kWraps>(src, bank, stride, rows, offsets[1], phases[1]);
    const Reads r2 = readsOf<kWraps>(src, bank, stride, rows, offsets[2], phases[2]);
    const Reads r3 = readsOf<kWraps>(src, bank, stride, rows, offsets[3], phases[3]);
    // a, b: the two positions' sums of channel 1; c, d: those of channel 2.
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    __m512d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    __m512d c0 = a0, c1 = a0, c2 = a0, c3 = a0;
    __m512d d0 = a0, d1 = a0, d2 = a0, d3 = a0;
    const auto step = [apart](const Reads& at, int32_t j, __mmask8 m, __m512d& a, __m512d& b, __m512d& c,
                              __m512d& d) {
        const __m512d taps = _mm512_maskz_loadu_pd(m, at.taps + j);
        const __m512d neighbourTaps = _mm512_maskz_loadu_pd(m, at.neighbourTaps + j);
        a = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(m, at.samples + j), taps, a);
        b = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(m, at.neighbourSamples + j), neighbourTaps, b);
        c = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(m, at.samples + apart + j), taps, c);
        d = _mm512_fmadd_pd(_mm512_maskz_loadu_pd(m, at.neighbourSamples + apart + j), neighbourTaps, d);
    };
    for (int32_t j = 0; j < whole; j += kLanes)
    {
        step(r0, j, 0xFF, a0, b0, c0, d0);
        step(r1, j, 0xFF, a1, b1, c1, d1);
        step(r2, j, 0xFF, a2, b2, c2, d2);
        step(r3, j, 0xFF, a3, b3, c3, d3);
    }
    if (whole < len)
    {
        const __mmask8 mask = tailMask(len - whole);
        step(r0, whole, mask, a0, b0, c0, d0);
        step(r1, whole, mask, a1, b1, c1, d1);
        step(r2, whole, mask, a2, b2, c2, d2);
        step(r3, whole, mask, a3, b3, c3, d3);
    }
    storeInterpolated(sumsOfEight(a0, a1, a2, a3, b0, b1, b2, b3), fractions, dst);
    storeInterpolated(sumsOfEight(c0, c1, c2, c3, d0, d1, d2, d3), fractions, dst + dstApart);
}

VectorStatus avx512InterpolatePhasesTwo(const double* src, int32_t srcApart, const double* bank, int32_t stride,
                                        int32_t rows, int32_t len, const int32_t* offsets, const int32_t* phases,
                                        const double* fractions, double* dst, int32_t dstApart, int32_t count)
{
    if (src == nullptr || bank == nullptr || offsets == nullptr || phases == nullptr || fractions == nullptr ||
        dst == nullptr)
        return status::nullPointer;
    if (len < 1 || count < 1 || rows < 1)
        return status::sizeError;
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        if (anyWraps(phases + k, rows))
            interpolateFourTwice<true>(src, srcApart, bank, stride, rows, len, offsets + k, phases + k,
                                       fractions + k, dst + k, dstApart);
        else
            interpolateFourTwice<false>(src, srcApart, bank, stride, rows, len, offsets + k, phases + k,
                                        fractions + k, dst + k, dstApart);
    }
    if (k < count)
    {
        avx512InterpolatePhases(src, bank, stride, rows, len, offsets + k, phases + k, fractions + k, dst + k,
                                count - k);
        avx512InterpolatePhases(src + srcApart, bank, stride, rows, len, offsets + k, phases + k, fractions + k,
                                dst + dstApart + k, count - k);
    }
    return status::ok;
}

// The portable clamp's comparisons, lane by lane: max(-limit, x) is (-limit > x) ? -limit : x
// and min(limit, y) is (limit < y) ? limit : y, so a NaN passes both unchanged. The
// conversion rounds under the same control word as the portable one's.
VectorStatus avx512ConvertDoubleToFloat(const double* src, float* dst, int32_t len)
{
    if (src == nullptr || dst == nullptr)
        return status::nullPointer;
    if (len < 1)
        return status::sizeError;
    const __m512d high = _mm512_set1_pd(static_cast<double>(FLT_MAX));
    const __m512d low = _mm512_set1_pd(-static_cast<double>(FLT_MAX));
    // The masked forms name a source; GCC 12's unmasked ones use an undefined vector that
    // its uninitialised-use warning reports.
    const __m512d zero = _mm512_setzero_pd();
    const auto narrow = [&](__m512d x) {
        const __m512d clamped = _mm512_mask_min_pd(zero, 0xFF, high, _mm512_mask_max_pd(zero, 0xFF, low, x));
        return _mm512_mask_cvtpd_ps(_mm256_setzero_ps(), 0xFF, clamped);
    };
    int32_t i = 0;
    for (; i + kLanes <= len; i += kLanes)
        _mm256_storeu_ps(dst + i, narrow(_mm512_loadu_pd(src + i)));
    if (i < len)
    {
        const __mmask8 mask = tailMask(len - i);
        _mm256_mask_storeu_ps(dst + i, mask, narrow(_mm512_maskz_loadu_pd(mask, src + i)));
    }
    return status::ok;
}

constexpr DoubleDotProducts kAvx512{InstructionSet::avx512,  avx512DotProductDouble,
                                    avx512DotProductDoublePair, avx512InterpolatePhases,
                                    avx512InterpolatePhasesTwo, avx512ConvertDoubleToFloat};

} // namespace

const DoubleDotProducts* avx512DoubleDotProducts()
{
    return &kAvx512;
}

} // namespace tovel

#else

namespace tovel
{

const DoubleDotProducts* avx512DoubleDotProducts()
{
    return nullptr;
}

} // namespace tovel

#endif

#include "signal/VectorOps.h"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

#include <cfloat>

namespace tovel
{

namespace
{

constexpr int32_t kLanes = 4;

// The first `count` lanes (1 to 3) of a masked load; the others read as zero and touch no
// memory.
__m256i tailMask(int32_t count)
{
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3));
}

double horizontalSum(__m256d v)
{
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

// Four accumulators hide the fused multiply-add's latency behind its throughput.
VectorStatus avx2DotProductDouble(const double* src1, const double* src2, int32_t len, double* result)
{
    if (src1 == nullptr || src2 == nullptr || result == nullptr)
        return status::nullPointer;
    if (len < 1)
        return status::sizeError;
    __m256d sum0 = _mm256_setzero_pd();
    __m256d sum1 = _mm256_setzero_pd();
    __m256d sum2 = _mm256_setzero_pd();
    __m256d sum3 = _mm256_setzero_pd();
    int32_t i = 0;
    for (; i + 4 * kLanes <= len; i += 4 * kLanes)
    {
        sum0 = _mm256_fmadd_pd(_mm256_loadu_pd(src1 + i), _mm256_loadu_pd(src2 + i), sum0);
        sum1 = _mm256_fmadd_pd(_mm256_loadu_pd(src1 + i + 4), _mm256_loadu_pd(src2 + i + 4), sum1);
        sum2 = _mm256_fmadd_pd(_mm256_loadu_pd(src1 + i + 8), _mm256_loadu_pd(src2 + i + 8), sum2);
        sum3 = _mm256_fmadd_pd(_mm256_loadu_pd(src1 + i + 12), _mm256_loadu_pd(src2 + i + 12), sum3);
    }
    for (; i + kLanes <= len; i += kLanes)
        sum0 = _mm256_fmadd_pd(_mm256_loadu_pd(src1 + i), _mm256_loadu_pd(src2 + i), sum0);
    if (i < len)
    {
        const __m256i mask = tailMask(len - i);
        sum1 = _mm256_fmadd_pd(_mm256_maskload_pd(src1 + i, mask), _mm256_maskload_pd(src2 + i, mask), sum1);
    }
    *result = horizontalSum(_mm256_add_pd(_mm256_add_pd(sum0, sum1), _mm256_add_pd(sum2, sum3)));
    return status::ok;
}

// Two accumulators per result; every block of src is loaded once for both.
VectorStatus avx2DotProductDoublePair(const double* src, const double* taps1, const double* taps2, int32_t len,
                                      double* result1, double* result2)
{
    if (src == nullptr || taps1 == nullptr || taps2 == nullptr || result1 == nullptr || result2 == nullptr)
        return status::nullPointer;
    if (len < 1)
        return status::sizeError;
    __m256d first0 = _mm256_setzero_pd();
    __m256d first1 = _mm256_setzero_pd();
    __m256d second0 = _mm256_setzero_pd();
    __m256d second1 = _mm256_setzero_pd();
    int32_t i = 0;
    for (; i + 2 * kLanes <= len; i += 2 * kLanes)
    {
        const __m256d s0 = _mm256_loadu_pd(src + i);
        const __m256d s1 = _mm256_loadu_pd(src + i + 4);
        first0 = _mm256_fmadd_pd(s0, _mm256_loadu_pd(taps1 + i), first0);
        second0 = _mm256_fmadd_pd(s0, _mm256_loadu_pd(taps2 + i), second0);
        first1 = _mm256_fmadd_pd(s1, _mm256_loadu_pd(taps1 + i + 4), first1);
        second1 = _mm256_fmadd_pd(s1, _mm256_loadu_pd(taps2 + i + 4), second1);
    }
    if (i + kLanes <= len)
    {
        const __m256d s = _mm256_loadu_pd(src + i);
        first0 = _mm256_fmadd_pd(s, _mm256_loadu_pd(taps1 + i), first0);
        second0 = _mm256_fmadd_pd(s, _mm256_loadu_pd(taps2 + i), second0);
        i += kLanes;
    }
    if (i < len)
    {
        const __m256i mask = tailMask(len - i);
        const __m256d s = _mm256_maskload_pd(src + i, mask);
        first1 = _mm256_fmadd_pd(s, _mm256_maskload_pd(taps1 + i, mask), first1);
        second1 = _mm256_fmadd_pd(s, _mm256_maskload_pd(taps2 + i, mask), second1);
    }
    // Both sums reduced together: [first, second] in the low and high lane at the end.
    const __m256d firstSum = _mm256_add_pd(first0, first1);
    const __m256d secondSum = _mm256_add_pd(second0, second1);
    const __m256d first = firstSum;
    const __m256d second = secondSum;
    const __m256d pairs = _mm256_hadd_pd(first, second);
    const __m128d both = _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1));
    _mm_storel_pd(result1, both);
    _mm_storeh_pd(result2, both);
    return status::ok;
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

// Four outputs: their eight sums run as independent chains and are reduced together.
template <bool kWraps>
void interpolateFour(const double* src, const double* bank, int32_t stride, int32_t rows, int32_t len,
                     const int32_t* offsets, const int32_t* phases, const double* fractions, double* dst)
{
    const int32_t whole = len / kLanes * kLanes;
    const Reads r0 = readsOf<kWraps>(src, bank, stride, rows, offsets[0], phases[0]);
    const Reads r1 = readsOf<kWraps>(src, bank, stride, rows, offsets[1], phases[1]);
    const Reads r2 = readsOf<kWraps>(src, bank, stride, rows, offsets[2], phases[2]);
    const Reads r3 = readsOf<kWraps>(src, bank, stride, rows, offsets[3], phases[3]);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    __m256d b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const auto step = [](const Reads& at, int32_t j, __m256d& a, __m256d& b) {
        a = _mm256_fmadd_pd(_mm256_loadu_pd(at.samples + j), _mm256_loadu_pd(at.taps + j), a);
        b = _mm256_fmadd_pd(_mm256_loadu_pd(at.neighbourSamples + j), _mm256_loadu_pd(at.neighbourTaps + j), b);
    };
    for (int32_t j = 0; j < whole; j += kLanes)
    {
        step(r0, j, a0, b0);
        step(r1, j, a1, b1);
        step(r2, j, a2, b2);
        step(r3, j, a3, b3);
    }
    if (whole < len)
    {
        const __m256i mask = tailMask(len - whole);
        const auto tail = [mask, whole](const Reads& at, __m256d& a, __m256d& b) {
            a = _mm256_fmadd_pd(_mm256_maskload_pd(at.samples + whole, mask), _mm256_maskload_pd(at.taps + whole, mask),
                                a);
            b = _mm256_fmadd_pd(_mm256_maskload_pd(at.neighbourSamples + whole, mask),
                                _mm256_maskload_pd(at.neighbourTaps + whole, mask), b);
        };
        tail(r0, a0, b0);
        tail(r1, a1, b1);
        tail(r2, a2, b2);
        tail(r3, a3, b3);
    }
    // h = [a01 b01 a23 b23] partials per output; folding the 128-bit halves gives
    // [a0 b0 a1 b1] and [a2 b2 a3 b3].
    const __m256d h0 = _mm256_hadd_pd(a0, b0);
    const __m256d h1 = _mm256_hadd_pd(a1, b1);
    const __m256d h2 = _mm256_hadd_pd(a2, b2);
    const __m256d h3 = _mm256_hadd_pd(a3, b3);
    const __m256d sums01 = _mm256_add_pd(_mm256_permute2f128_pd(h0, h1, 0x20), _mm256_permute2f128_pd(h0, h1, 0x31));
    const __m256d sums23 = _mm256_add_pd(_mm256_permute2f128_pd(h2, h3, 0x20), _mm256_permute2f128_pd(h2, h3, 0x31));
    // The even lanes of (swapped - sums) * f + sums are the outputs.
    const __m256d f = _mm256_loadu_pd(fractions);
    const __m256d f01 = _mm256_permute4x64_pd(f, 0x50);
    const __m256d f23 = _mm256_permute4x64_pd(f, 0xFA);
    const __m256d out01 =
        _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_permute_pd(sums01, 0x5), sums01), f01), sums01);
    const __m256d out23 =
        _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_permute_pd(sums23, 0x5), sums23), f23), sums23);
    // [o0 o2 o1 o3] -> [o0 o1 o2 o3]
    _mm256_storeu_pd(dst, _mm256_permute4x64_pd(_mm256_unpacklo_pd(out01, out23), 0xD8));
}

VectorStatus avx2InterpolatePhases(const double* src, const double* bank, int32_t stride, int32_t rows, int32_t len,
                                   const int32_t* offsets, const int32_t* phases, const double* fractions,
                                   double* dst, int32_t count)
{
    if (src == nullptr || bank == nullptr || offsets == nullptr || phases == nullptr || fractions == nullptr ||
        dst == nullptr)
        return status::nullPointer;
    if (len < 1 || count < 1 || rows < 1)
        return status::sizeError;
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        const int32_t* p = phases + k;
        if (p[0] == rows - 1 || p[1] == rows - 1 || p[2] == rows - 1 || p[3] == rows - 1)
            interpolateFour<true>(src, bank, stride, rows, len, offsets + k, p, fractions + k, dst + k);
        else
            interpolateFour<false>(src, bank, stride, rows, len, offsets + k, p, fractions + k, dst + k);
    }
    for (; k < count; ++k)
    {
        const Reads at = readsOf<true>(src, bank, stride, rows, offsets[k], phases[k]);
        double a = 0.0;
        double b = 0.0;
        avx2DotProductDouble(at.samples, at.taps, len, &a);
        avx2DotProductDouble(at.neighbourSamples, at.neighbourTaps, len, &b);
        dst[k] = (b - a) * fractions[k] + a;
    }
    return status::ok;
}

// Sixteen 256-bit registers hold no more than one channel's eight sums: the channels go
// one after the other.
VectorStatus avx2InterpolatePhasesTwo(const double* src, int32_t srcApart, const double* bank, int32_t stride,
                                      int32_t rows, int32_t len, const int32_t* offsets, const int32_t* phases,
                                      const double* fractions, double* dst, int32_t dstApart, int32_t count)
{
    if (src == nullptr || dst == nullptr)
        return status::nullPointer;
    const VectorStatus first =
        avx2InterpolatePhases(src, bank, stride, rows, len, offsets, phases, fractions, dst, count);
    if (first != status::ok)
        return first;
    return avx2InterpolatePhases(src + srcApart, bank, stride, rows, len, offsets, phases, fractions,
                                 dst + dstApart, count);
}

// The portable clamp's comparisons, lane by lane: max(-limit, x) is (-limit > x) ? -limit : x
// and min(limit, y) is (limit < y) ? limit : y, so a NaN passes both unchanged. The
// conversion rounds under the same control word as the portable one's.
VectorStatus avx2ConvertDoubleToFloat(const double* src, float* dst, int32_t len)
{
    if (src == nullptr || dst == nullptr)
        return status::nullPointer;
    if (len < 1)
        return status::sizeError;
    const __m256d high = _mm256_set1_pd(static_cast<double>(FLT_MAX));
    const __m256d low = _mm256_set1_pd(-static_cast<double>(FLT_MAX));
    int32_t i = 0;
    for (; i + kLanes <= len; i += kLanes)
        _mm_storeu_ps(dst + i, _mm256_cvtpd_ps(_mm256_min_pd(high, _mm256_max_pd(low, _mm256_loadu_pd(src + i)))));
    for (; i < len; ++i)
    {
        const __m128d x = _mm_set_sd(src[i]);
        _mm_store_ss(dst + i, _mm_cvtsd_ss(_mm_setzero_ps(), _mm_min_sd(_mm256_castpd256_pd128(high),
                                                                         _mm_max_sd(_mm256_castpd256_pd128(low), x))));
    }
    return status::ok;
}

constexpr DoubleDotProducts kAvx2{InstructionSet::avx2,       avx2DotProductDouble,    avx2DotProductDoublePair,
                                  avx2InterpolatePhases,      avx2InterpolatePhasesTwo, avx2ConvertDoubleToFloat};

} // namespace

const DoubleDotProducts* avx2DoubleDotProducts()
{
    return &kAvx2;
}

} // namespace tovel

#else

namespace tovel
{

const DoubleDotProducts* avx2DoubleDotProducts()
{
    return nullptr;
}

} // namespace tovel

#endif

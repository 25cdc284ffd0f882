#include "signal/VectorOps.h"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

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

// Four outputs at a time: their eight sums run as independent chains and are reduced
// together.
VectorStatus avx2InterpolatePhases(const double* src, const double* bank, int32_t stride, int32_t len,
                                   const int32_t* offsets, const int32_t* phases, const double* fractions,
                                   double* dst, int32_t count)
{
    if (src == nullptr || bank == nullptr || offsets == nullptr || phases == nullptr || fractions == nullptr ||
        dst == nullptr)
        return status::nullPointer;
    if (len < 1 || count < 1)
        return status::sizeError;
    const int32_t whole = len / kLanes * kLanes;
    const __m256i mask = tailMask(len - whole);
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        const double* s0 = src + offsets[k];
        const double* s1 = src + offsets[k + 1];
        const double* s2 = src + offsets[k + 2];
        const double* s3 = src + offsets[k + 3];
        const double* t0 = bank + static_cast<int64_t>(phases[k]) * stride;
        const double* t1 = bank + static_cast<int64_t>(phases[k + 1]) * stride;
        const double* t2 = bank + static_cast<int64_t>(phases[k + 2]) * stride;
        const double* t3 = bank + static_cast<int64_t>(phases[k + 3]) * stride;
        __m256d a0 = _mm256_setzero_pd();
        __m256d a1 = _mm256_setzero_pd();
        __m256d a2 = _mm256_setzero_pd();
        __m256d a3 = _mm256_setzero_pd();
        __m256d b0 = _mm256_setzero_pd();
        __m256d b1 = _mm256_setzero_pd();
        __m256d b2 = _mm256_setzero_pd();
        __m256d b3 = _mm256_setzero_pd();
        for (int32_t j = 0; j < whole; j += kLanes)
        {
            __m256d x = _mm256_loadu_pd(s0 + j);
            a0 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t0 + j), a0);
            b0 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t0 + stride + j), b0);
            x = _mm256_loadu_pd(s1 + j);
            a1 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t1 + j), a1);
            b1 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t1 + stride + j), b1);
            x = _mm256_loadu_pd(s2 + j);
            a2 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t2 + j), a2);
            b2 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t2 + stride + j), b2);
            x = _mm256_loadu_pd(s3 + j);
            a3 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t3 + j), a3);
            b3 = _mm256_fmadd_pd(x, _mm256_loadu_pd(t3 + stride + j), b3);
        }
        if (whole < len)
        {
            __m256d x = _mm256_maskload_pd(s0 + whole, mask);
            a0 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t0 + whole, mask), a0);
            b0 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t0 + stride + whole, mask), b0);
            x = _mm256_maskload_pd(s1 + whole, mask);
            a1 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t1 + whole, mask), a1);
            b1 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t1 + stride + whole, mask), b1);
            x = _mm256_maskload_pd(s2 + whole, mask);
            a2 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t2 + whole, mask), a2);
            b2 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t2 + stride + whole, mask), b2);
            x = _mm256_maskload_pd(s3 + whole, mask);
            a3 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t3 + whole, mask), a3);
            b3 = _mm256_fmadd_pd(x, _mm256_maskload_pd(t3 + stride + whole, mask), b3);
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
        const __m256d f = _mm256_loadu_pd(fractions + k);
        const __m256d f01 = _mm256_permute4x64_pd(f, 0x50);
        const __m256d f23 = _mm256_permute4x64_pd(f, 0xFA);
        const __m256d out01 =
            _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_permute_pd(sums01, 0x5), sums01), f01), sums01);
        const __m256d out23 =
            _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(_mm256_permute_pd(sums23, 0x5), sums23), f23), sums23);
        // [o0 o2 o1 o3] -> [o0 o1 o2 o3]
        _mm256_storeu_pd(dst + k, _mm256_permute4x64_pd(_mm256_unpacklo_pd(out01, out23), 0xD8));
    }
    for (; k < count; ++k)
    {
        const double* taps = bank + static_cast<int64_t>(phases[k]) * stride;
        double a = 0.0;
        double b = 0.0;
        avx2DotProductDoublePair(src + offsets[k], taps, taps + stride, len, &a, &b);
        dst[k] = (b - a) * fractions[k] + a;
    }
    return status::ok;
}

// Sixteen 256-bit registers hold no more than one channel's eight sums: the channels go
// one after the other.
VectorStatus avx2InterpolatePhasesTwo(const double* src1, const double* src2, const double* bank, int32_t stride,
                                      int32_t len, const int32_t* offsets, const int32_t* phases,
                                      const double* fractions, double* dst1, double* dst2, int32_t count)
{
    if (src2 == nullptr || dst2 == nullptr)
        return status::nullPointer;
    const VectorStatus first = avx2InterpolatePhases(src1, bank, stride, len, offsets, phases, fractions, dst1, count);
    if (first != status::ok)
        return first;
    return avx2InterpolatePhases(src2, bank, stride, len, offsets, phases, fractions, dst2, count);
}

constexpr DoubleDotProducts kAvx2{InstructionSet::avx2, avx2DotProductDouble, avx2DotProductDoublePair,
                                  avx2InterpolatePhases, avx2InterpolatePhasesTwo};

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

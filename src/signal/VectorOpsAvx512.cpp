#include "signal/VectorOps.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__)

#include <immintrin.h>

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
    *result1 = horizontalSum(_mm512_add_pd(first0, first1));
    *result2 = horizontalSum(_mm512_add_pd(second0, second1));
    return status::ok;
}

constexpr DoubleDotProducts kAvx512{InstructionSet::avx512, avx512DotProductDouble, avx512DotProductDoublePair};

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

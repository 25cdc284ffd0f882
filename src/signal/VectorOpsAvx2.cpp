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
    *result1 = horizontalSum(_mm256_add_pd(first0, first1));
    *result2 = horizontalSum(_mm256_add_pd(second0, second1));
    return status::ok;
}

constexpr DoubleDotProducts kAvx2{InstructionSet::avx2, avx2DotProductDouble, avx2DotProductDoublePair};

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

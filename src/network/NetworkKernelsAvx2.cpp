#include "network/NetworkKernels.h"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

namespace tovel::mixing
{

namespace
{

using Vec = __m256;
using Mask = __m256i;
constexpr int32_t kLanes = 8;
constexpr int kRegisters = 16;

Vec zero() { return _mm256_setzero_ps(); }
Vec broadcast(float x) { return _mm256_set1_ps(x); }
Vec load(const float* p) { return _mm256_loadu_ps(p); }
Vec loadTail(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
void storeTail(float* p, Vec v, Mask m) { _mm256_maskstore_ps(p, m, v); }
Vec multiplyAdd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
float horizontalSum(Vec v)
{
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}
Vec subtract(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
// out[i] = the lane sum of the i-th vector, by pairwise horizontal adds.
void storeSumsOfFour(float* out, Vec a, Vec b, Vec c, Vec d)
{
    // [a b c d] summed over lanes 0-3 in the low half and 4-7 in the high half.
    const Vec sums = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(sums), _mm256_extractf128_ps(sums, 1)));
}
Vec multiply(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
Vec divide(Vec a, Vec b) { return _mm256_div_ps(a, b); }
Vec minimum(Vec a, Vec b) { return _mm256_min_ps(a, b); }
Vec maximum(Vec a, Vec b) { return _mm256_max_ps(a, b); }
Vec roundNearest(Vec v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
Vec powerOfTwo(Vec n)
{
    const __m256i biased = _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127));
    return _mm256_castsi256_ps(_mm256_slli_epi32(biased, 23));
}
// Lane i is on when i < n: its sign bit set.
Mask tailMask(int32_t n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

#include "network/NetworkKernelsWide.inc"

constexpr NetworkKernels kAvx2{InstructionSet::avx2, wideConvolveFeature, wideConvolveFeatureRun,
                               wideScatterRun, wideDenseFrame, wideAddChannelBias, wideElu,
                               wideSigmoid, wideExponential, wideSeparableFrame};

} // namespace

const NetworkKernels* avx2NetworkKernels()
{
    return &kAvx2;
}

} // namespace tovel::mixing

#else

namespace tovel::mixing
{

const NetworkKernels* avx2NetworkKernels()
{
    return nullptr;
}

} // namespace tovel::mixing

#endif

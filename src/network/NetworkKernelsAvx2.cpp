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

Vec zero() { return _mm256_setzero_ps(); }
Vec broadcast(float x) { return _mm256_set1_ps(x); }
Vec load(const float* p) { return _mm256_loadu_ps(p); }
Vec loadTail(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
void storeTail(float* p, Vec v, Mask m) { _mm256_maskstore_ps(p, m, v); }
Vec multiplyAdd(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
// Lane i is on when i < n: its sign bit set.
Mask tailMask(int32_t n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

#include "network/NetworkKernelsWide.inc"

constexpr NetworkKernels kAvx2{InstructionSet::avx2, wideConvolveFeature, wideScatterFeature, wideDenseFrame};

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

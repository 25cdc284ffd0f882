#include "network/NetworkKernels.h"

#if defined(__AVX512F__)

#include <immintrin.h>

namespace tovel::mixing
{

namespace
{

using Vec = __m512;
using Mask = __mmask16;
constexpr int32_t kLanes = 16;

Vec zero() { return _mm512_setzero_ps(); }
Vec broadcast(float x) { return _mm512_set1_ps(x); }
Vec load(const float* p) { return _mm512_loadu_ps(p); }
Vec loadTail(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
void storeTail(float* p, Vec v, Mask m) { _mm512_mask_storeu_ps(p, m, v); }
Vec multiplyAdd(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
Mask tailMask(int32_t n) { return static_cast<Mask>((1u << n) - 1u); }

#include "network/NetworkKernelsWide.inc"

constexpr NetworkKernels kAvx512{InstructionSet::avx512, wideConvolveFeature, wideScatterFeature, wideDenseFrame};

} // namespace

const NetworkKernels* avx512NetworkKernels()
{
    return &kAvx512;
}

} // namespace tovel::mixing

#else

namespace tovel::mixing
{

const NetworkKernels* avx512NetworkKernels()
{
    return nullptr;
}

} // namespace tovel::mixing

#endif

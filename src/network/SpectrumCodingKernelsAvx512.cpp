/*
 * Supplies the AVX-512 table of spectrum coding kernels, built from the shared wide kernel source
 * included below, or null when the build does not target AVX-512F.
 */
#include "network/SpectrumCodingKernels.h"

#if defined(__AVX512F__)

#include <immintrin.h>

namespace tovel::coding
{

namespace
{

#include "network/SpectrumCodingKernelsWide.inc"

constexpr SpectrumCodingKernels kAvx512{InstructionSet::avx512, wideEncodeComplex, wideEncodeMagnitudes,
                                      wideDecodeComplex, wideDecodeMagnitudes};

} // namespace

const SpectrumCodingKernels* avx512SpectrumCodingKernels()
{
    return &kAvx512;
}

} // namespace tovel::coding

#else

namespace tovel::coding
{

const SpectrumCodingKernels* avx512SpectrumCodingKernels()
{
    // Without AVX-512F no wide code is compiled, so callers get null.
    return nullptr;
}

} // namespace tovel::coding

#endif

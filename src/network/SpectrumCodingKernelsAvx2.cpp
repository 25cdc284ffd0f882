#include "network/SpectrumCodingKernels.h"

#if defined(__AVX2__)

#include <immintrin.h>

namespace tovel::coding
{

namespace
{

#include "network/SpectrumCodingKernelsWide.inc"

constexpr SpectrumCodingKernels kAvx2{InstructionSet::avx2, wideEncodeComplex, wideEncodeMagnitudes,
                                      wideDecodeComplex, wideDecodeMagnitudes};

} // namespace

const SpectrumCodingKernels* avx2SpectrumCodingKernels()
{
    return &kAvx2;
}

} // namespace tovel::coding

#else

namespace tovel::coding
{

const SpectrumCodingKernels* avx2SpectrumCodingKernels()
{
    return nullptr;
}

} // namespace tovel::coding

#endif

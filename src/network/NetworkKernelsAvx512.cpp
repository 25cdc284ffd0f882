/*
 * Builds the AVX-512 kernel table from the same shared wide kernels, compiled under the avx512
 * vector names when the build enables AVX-512F. Otherwise avx512NetworkKernels returns null.
 */
#include "network/NetworkKernels.h"

#if defined(__AVX512F__)

#include "signal/WideVectorAvx512.h"

namespace tovel
{

namespace
{

using namespace avx512;

#include "network/NetworkKernelsWide.inc"

// Filled by position, so each entry must follow NetworkKernels field order.
constexpr NetworkKernels kAvx512{InstructionSet::avx512, wideConvolveFeature, wideConvolveFeatureRun,
                                  wideScatterRun, wideDenseFrame, wideAddChannelBias,
                                  wideElu, wideSigmoid, wideExponential, wideSeparableFrame};

} // namespace

const NetworkKernels* avx512NetworkKernels()
{
    return &kAvx512;
}

} // namespace tovel

#else

namespace tovel
{

const NetworkKernels* avx512NetworkKernels()
{
    return nullptr;
}

} // namespace tovel

#endif

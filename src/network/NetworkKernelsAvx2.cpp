/*
 * Builds the AVX2 kernel table from the shared wide kernels, compiled under the avx2 vector names,
 * only when the build enables both AVX2 and FMA. Otherwise avx2NetworkKernels returns null.
 */
#include "network/NetworkKernels.h"

#if defined(__AVX2__) && defined(__FMA__)

#include "signal/WideVectorAvx2.h"

namespace tovel
{

namespace
{

using namespace avx2;

#include "network/NetworkKernelsWide.inc"

// Entries in NetworkKernels field order, since the aggregate fills them by position.
constexpr NetworkKernels kAvx2{InstructionSet::avx2, wideConvolveFeature, wideConvolveFeatureRun,
                               wideScatterRun, wideDenseFrame, wideAddChannelBias, wideElu,
                               wideSigmoid, wideExponential, wideSeparableFrame};

} // namespace

const NetworkKernels* avx2NetworkKernels()
{
    return &kAvx2;
}

} // namespace tovel

#else

namespace tovel
{

const NetworkKernels* avx2NetworkKernels()
{
    return nullptr;
}

} // namespace tovel

#endif

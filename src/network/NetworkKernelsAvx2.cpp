#include "network/NetworkKernels.h"

#if defined(__AVX2__) && defined(__FMA__)

#include "signal/WideVectorAvx2.h"

namespace tovel::mixing
{

namespace
{

using namespace avx2;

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

#include "network/NetworkKernels.h"

#if defined(__AVX512F__)

// GCC 12's AVX-512 intrinsics start from _mm512_undefined_ps() and the compiler then warns
// that the undefined source "may be used uninitialized"; it never is (all lanes written).
// The warnings stay off only up to the end of this instruction set's kernels.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "signal/WideVectorAvx512.h"

namespace tovel
{

namespace
{

using namespace avx512;

#include "network/NetworkKernelsWide.inc"

constexpr NetworkKernels kAvx512{InstructionSet::avx512, wideConvolveFeature, wideConvolveFeatureRun,
                                  wideScatterRun, wideDenseFrame, wideAddChannelBias,
                                  wideElu, wideSigmoid, wideExponential, wideSeparableFrame};

} // namespace

const NetworkKernels* avx512NetworkKernels()
{
    return &kAvx512;
}

} // namespace tovel

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

namespace tovel
{

const NetworkKernels* avx512NetworkKernels()
{
    return nullptr;
}

} // namespace tovel

#endif

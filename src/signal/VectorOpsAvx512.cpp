#include "signal/VectorOps.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__)

// GCC 12's AVX-512 intrinsics start from _mm512_undefined_pd() and the compiler then warns
// that the undefined source "may be used uninitialized"; it never is (all lanes written).
// The warnings stay off only up to the end of this instruction set's kernels.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "signal/WideVectorAvx512.h"

#include <cfloat>

namespace tovel
{

namespace
{

using namespace avx512;

#include "signal/VectorOpsWide.inc"

constexpr DoubleDotProducts kAvx512{InstructionSet::avx512,     wideDotProductDouble,     wideDotProductDoublePair,
                                    wideInterpolatePhases,      wideInterpolatePhasesTwo, wideConvertDoubleToFloat};

} // namespace

} // namespace tovel

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

namespace tovel
{

const DoubleDotProducts* avx512DoubleDotProducts()
{
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    return &kAvx512;
#else
    return nullptr;
#endif
}

} // namespace tovel

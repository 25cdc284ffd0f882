/*
 * Builds the double-precision kernels of VectorOpsWide.inc over the AVX2 and FMA vector words, and
 * publishes them as one constant table tagged avx2.
 */
#include "signal/VectorOps.h"

#if defined(__AVX2__) && defined(__FMA__)

#include "signal/WideVectorAvx2.h"

#include <cfloat>

namespace tovel
{

namespace
{

using namespace avx2;

#include "signal/VectorOpsWide.inc"

constexpr DoubleDotProducts kAvx2{InstructionSet::avx2,       wideDotProductDouble,     wideDotProductDoublePair,
                                  wideInterpolatePhases,      wideInterpolatePhasesTwo, wideConvertDoubleToFloat};

} // namespace

} // namespace tovel

#endif

namespace tovel
{

const DoubleDotProducts* avx2DoubleDotProducts()
{
#if defined(__AVX2__) && defined(__FMA__)
    return &kAvx2;
#else
    // Built without AVX2 and FMA, there is no table, so a caller must test the pointer for null.
    return nullptr;
#endif
}

} // namespace tovel

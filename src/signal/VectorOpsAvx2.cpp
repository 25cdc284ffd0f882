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

const DoubleDotProducts* avx2DoubleDotProducts()
{
    return &kAvx2;
}

} // namespace tovel

#else

namespace tovel
{

const DoubleDotProducts* avx2DoubleDotProducts()
{
    return nullptr;
}

} // namespace tovel

#endif

/*
 * Builds the same kernels over the 512-bit vector words, eight doubles per vector, and publishes
 * them as one constant table tagged avx512.
 */
#include "signal/VectorOps.h"

#if defined(__AVX512F__) && defined(__AVX512DQ__)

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

#endif

namespace tovel
{

const DoubleDotProducts* avx512DoubleDotProducts()
{
#if defined(__AVX512F__) && defined(__AVX512DQ__)
    return &kAvx512;
#else
    // Built without AVX-512 F and DQ, there is no table, so a caller must test the pointer for
    // null.
    return nullptr;
#endif
}

} // namespace tovel

#pragma once

// The vector kit: every numeric primitive the library runs on whole rows of samples.
//
// The operations keep the operand order of the kit the library was designed against:
// sources first, destination last, and for vectorSubtract and vectorDivide the
// subtrahend or divisor is the FIRST operand (dst = src2 - src1, dst = src2 / src1).
// Each returns a status: 0 success, negative an error (nothing or only part was
// written), positive a warning (the operation completed; some elements met a special
// case such as a zero divisor). No operation allocates.
//
// Callers do not look at statuses themselves: they go through the status rule
// (`guardedCall` or the checked wrappers below), under which a count of 0 or less makes
// no call at all, a negative status raises std::runtime_error("IPP exception: " + text)
// and a positive status is ignored.

#include "signal/CpuFeatures.h"
#include "signal/MemoryAccount.h"

#include <complex>
#include <cstdint>
#include <utility>

namespace tovel
{

using VectorStatus = int32_t;

namespace status
{
inline constexpr VectorStatus ok = 0;
inline constexpr VectorStatus sizeError = -6;
inline constexpr VectorStatus nullPointer = -8;
inline constexpr VectorStatus thresholdError = -19;
inline constexpr VectorStatus samplePhaseError = -30;
inline constexpr VectorStatus sampleFactorError = -31;
inline constexpr VectorStatus unknownStatus = -216;
inline constexpr VectorStatus cpuNotSupported = -9999;
inline constexpr VectorStatus divideByZero = 2;
inline constexpr VectorStatus lnZeroArgument = 7;
inline constexpr VectorStatus lnNegativeArgument = 8;
inline constexpr VectorStatus floatOverflow = 12;
inline constexpr VectorStatus nonIntelCpu = 20;
} // namespace status

using Complex32 = std::complex<float>;

// Text of a status code, "name: description"; codes we never produce read as -216's text.
const char* statusMessage(VectorStatus code);

// The largest block alignedMalloc serves, 2^31 - 128 bytes: rounded up to 64 and behind
// the block's 64-byte header, it still fits a signed 32-bit size. Every buffer limit of the
// library derives from this one.
inline constexpr int32_t kMaxAlignedBytes = static_cast<int32_t>(
    (INT32_MAX - kAlignedBlockHeaderBytes) / kAlignedBlockAlignment * kAlignedBlockAlignment);

// 64-byte aligned block of at least `bytes` bytes, or null for 0 or fewer bytes and for
// more than kMaxAlignedBytes. The block is charged to the calling thread's current
// MemoryAccount, if any, at alignedBlockCharge(bytes); alignedFree credits that account.
// Raises std::bad_alloc, having charged nothing, when the account refuses the charge or
// the C library cannot serve the block.
void* alignedMalloc(int32_t bytes);
// Frees a block of alignedMalloc (null does nothing), from any thread, inside a ChargeScope
// or outside one.
void alignedFree(void* block);

// The checks every operation makes first, in this order: status::nullPointer when one of
// `pointers` is null, else status::sizeError when len is below 1, else status::ok (0), so
// that `if (const VectorStatus refused = argumentStatus(len, a, b)) return refused;` reads
// as it means. An operation with further checks (bounds, a factor) makes them after these.
// Always inlined: it costs two comparisons per call, and no copy of it compiled for a wide
// instruction set is left for baseline code to link to.
template <typename... Pointers>
[[gnu::always_inline]] inline VectorStatus argumentStatus(int32_t len, const Pointers*... pointers)
{
    const bool anyNull = ((pointers == nullptr) || ...);
    if (anyNull)
        return status::nullPointer;
    return len < 1 ? status::sizeError : status::ok;
}

// Load-time set-up (see initializeVectorLibrary).
// There is no process-wide code path to select: this call keeps no state and returns
// status::ok. The operations below have one portable path, except the double dot products,
// whose callers pick a table (doubleDotProducts); code with wider paths (the FFT, the
// network layers, the sample-rate converter) asks CpuFeatures when it plans and keeps its
// own choice.
VectorStatus initCpuDispatch();
VectorStatus setFlushToZero(int enable, unsigned int* previousMask);
VectorStatus setDenormalsAreZero(int enable);

// Runs once when the library is loaded: initCpuDispatch, then flush-to-zero and
// denormals-are-zero on for the loading thread.
void initializeVectorLibrary();

VectorStatus vectorFill(float value, float* dst, int32_t len);
VectorStatus vectorZero(float* dst, int32_t len);
VectorStatus moveBytes(const void* src, void* dst, int32_t bytes);

VectorStatus vectorAdd(const float* src1, const float* src2, float* dst, int32_t len);
VectorStatus vectorSubtract(const float* src1, const float* src2, float* dst, int32_t len);
VectorStatus vectorMultiply(const float* src1, const float* src2, float* dst, int32_t len);
VectorStatus vectorDivide(const float* src1, const float* src2, float* dst, int32_t len);
VectorStatus vectorAddConst(const float* src, float value, float* dst, int32_t len);
VectorStatus vectorSubtractConst(const float* src, float value, float* dst, int32_t len);
VectorStatus vectorMultiplyConst(const float* src, float value, float* dst, int32_t len);
VectorStatus vectorAddProduct(const float* src1, const float* src2, float* srcDst, int32_t len);
VectorStatus vectorAddProductConst(const float* src, float value, float* srcDst, int32_t len);
VectorStatus vectorExp(const float* src, float* dst, int32_t len);
VectorStatus vectorLn(const float* src, float* dst, int32_t len);

VectorStatus thresholdLessThan(const float* src, float* dst, int32_t len, float level, float value);
VectorStatus thresholdGreaterThan(const float* src, float* dst, int32_t len, float level, float value);
VectorStatus thresholdLessGreater(const float* src, float* dst, int32_t len, float levelLow,
                                  float valueLow, float levelHigh, float valueHigh);

VectorStatus vectorSum(const float* src, int32_t len, float* sum, int hint);
VectorStatus dotProduct(const float* src1, const float* src2, int32_t len, float* result);
VectorStatus dotProductDouble(const double* src1, const double* src2, int32_t len, double* result);
// *result1 = the dot product of src with taps1, *result2 = that of src with taps2, in one
// pass over src: each rounds exactly as dotProductDouble rounds it alone.
VectorStatus dotProductDoublePair(const double* src, const double* taps1, const double* taps2, int32_t len,
                                  double* result1, double* result2);
VectorStatus normL2(const float* src, int32_t len, float* result);

VectorStatus convertFloatToDouble(const float* src, double* dst, int32_t len);
VectorStatus convertDoubleToFloat(const double* src, float* dst, int32_t len);
VectorStatus downsample(const float* src, int32_t srcLen, float* dst, int32_t* dstLen, int32_t factor,
                        int32_t* phase);

VectorStatus complexAdd(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len);
VectorStatus complexMultiply(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len);
VectorStatus complexMultiplyConst(const Complex32* src, Complex32 value, Complex32* dst, int32_t len);
VectorStatus complexMagnitude(const Complex32* src, float* dst, int32_t len);
VectorStatus complexPhase(const Complex32* src, float* dst, int32_t len);
VectorStatus polarToComplex(const float* magnitude, const float* phase, Complex32* dst, int32_t len);

// ---- Double dot products per instruction set ----------------------------------------

// The double dot products are the one operation of the kit with wide paths: the sample-rate
// converter spends its time in them. A caller picks a table once, when it plans, as the
// layers pick their kernels. The portable table holds dotProductDouble and
// dotProductDoublePair themselves; the wide ones use fused multiply-adds and their own
// order of summation, so their results differ from the portable ones by rounding (a few
// ulps of the sum of the terms' magnitudes). Statuses, null and size checks are those of
// the portable operations.
using DotProductDoubleFn = VectorStatus (*)(const double* src1, const double* src2, int32_t len, double* result);
using DotProductDoublePairFn = VectorStatus (*)(const double* src, const double* taps1, const double* taps2,
                                                int32_t len, double* result1, double* result2);

// The polyphase step of a sample-rate converter for `count` outputs over a bank of `rows`
// rows, `stride` apart: for k < count, with p = phases[k] and s = src + offsets[k],
//   a = the dot product of s with row p, b = that of s with row p + 1, or for the last
//   row (p = rows - 1) that of s + 1 with row 0 (the next input sample's first position),
//   dst[k] = (b - a) * fractions[k] + a,
// all over `len` terms. Each a and b rounds as the table's own operations round it: the
// pair for two rows over the same samples, the single product for a wrap. sizeError for
// a len, count or rows below 1.
using InterpolatePhasesFn = VectorStatus (*)(const double* src, const double* bank, int32_t stride, int32_t rows,
                                             int32_t len, const int32_t* offsets, const int32_t* phases,
                                             const double* fractions, double* dst, int32_t count);
// interpolate for two channels read at the same positions, the second channel's samples
// and outputs srcApart and dstApart elements after the first's (rows of one block); each
// tap is loaded once for both, and every output equals the one interpolate gives.
using InterpolatePhasesTwoFn = VectorStatus (*)(const double* src, int32_t srcApart, const double* bank,
                                                int32_t stride, int32_t rows, int32_t len, const int32_t* offsets,
                                                const int32_t* phases, const double* fractions, double* dst,
                                                int32_t dstApart, int32_t count);
// convertDoubleToFloat. Clamping and a conversion under the current rounding mode are exact
// per element, so the wide paths give the portable results bit for bit.
using ConvertDoubleToFloatFn = VectorStatus (*)(const double* src, float* dst, int32_t len);

struct DoubleDotProducts
{
    InstructionSet set;
    DotProductDoubleFn single;
    DotProductDoublePairFn pair;
    InterpolatePhasesFn interpolate;
    InterpolatePhasesTwoFn interpolateTwo;
    ConvertDoubleToFloatFn narrow;
};

// The portable interpolations: dotProductDoublePair for every output, or dotProductDouble
// twice for a wrap.
VectorStatus interpolatePhases(const double* src, const double* bank, int32_t stride, int32_t rows, int32_t len,
                               const int32_t* offsets, const int32_t* phases, const double* fractions, double* dst,
                               int32_t count);
VectorStatus interpolatePhasesTwo(const double* src, int32_t srcApart, const double* bank, int32_t stride,
                                  int32_t rows, int32_t len, const int32_t* offsets, const int32_t* phases,
                                  const double* fractions, double* dst, int32_t dstApart, int32_t count);

// The table for `set`, which must be one instructionSetSupported accepts; a set this build
// has no code for gets the portable table.
const DoubleDotProducts& doubleDotProducts(InstructionSet set);

// The wide tables, defined in the instruction-set files; null when this build compiled no
// code for the set.
const DoubleDotProducts* avx2DoubleDotProducts();
const DoubleDotProducts* avx512DoubleDotProducts();

// ---- The status rule ------------------------------------------------------------

// Raises std::runtime_error "IPP exception: <text>" for a negative status.
void checkStatus(VectorStatus code);

// Makes the call only when len is positive, then applies checkStatus.
template <typename Call>
inline void guardedCall(int32_t len, Call&& call)
{
    if (len <= 0)
        return;
    checkStatus(std::forward<Call>(call)());
}

// ---- Guarded wrappers shared by several classes -----------------------------------

// Overlap-safe copies of `count` elements.
void copySamples(const float* src, float* dst, int32_t count);
void copySamples(const Complex32* src, Complex32* dst, int32_t count);
void copySamples(const double* src, double* dst, int32_t count);

void checkedVectorAdd(const float* src1, const float* src2, float* dst, int32_t len);
// dst = dividend / divisor
void checkedVectorDivide(const float* divisor, const float* dividend, float* dst, int32_t len);
void checkedVectorAddProductConst(const float* src, float value, float* srcDst, int32_t len);
void checkedVectorZero(float* dst, int32_t len);
void checkedVectorAddConst(const float* src, float value, float* dst, int32_t len);
void checkedVectorLn(const float* src, float* dst, int32_t len);
void checkedVectorExp(const float* src, float* dst, int32_t len);
// dst = src where level <= src, else level (a NaN becomes level).
void clampBelow(const float* src, float* dst, float level, int32_t len);
// dst = level where src > level, else src (a NaN stays).
void clampAbove(const float* src, float* dst, float level, int32_t len);

} // namespace tovel

/*
 * Implements the vector kit declared in VectorOps.h as portable loops over rows of float, double
 * and complex samples. Each operation first runs argumentStatus, then either an elementwise loop
 * or a reduction through laneSum, whose fixed eight-lane order makes a given sum round the same
 * way on every call. The statuses they return become exceptions through guardedCall and the
 * checked wrappers at the end of the file. alignedMalloc and alignedFree pair up through a
 * ChargeRecord kept in a header in front of each block. The floating-point mode setters change
 * only the calling thread's SSE control register.
 */
#include "signal/VectorOps.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
// Denormals-are-zero support is probed and set only on x86-64 builds; elsewhere
// setDenormalsAreZero reports status::cpuNotSupported.
#define TOVEL_HAS_MXCSR_DAZ 1
#endif

namespace tovel
{

namespace
{

struct StatusText
{
    VectorStatus code;
    const char* text;
};

// statusMessage scans this table in order, so each code must appear at most once;
// status::unknownStatus must stay in it, because the fallback for an unlisted code looks that
// entry up.
constexpr StatusText kStatusTexts[] = {
    {status::ok, "ippStsNoErr: No errors"},
    {status::sizeError, "ippStsSizeErr: Incorrect value for data size"},
    {status::nullPointer, "ippStsNullPtrErr: Null pointer error"},
    {status::thresholdError, "ippStsThresholdErr: Invalid threshold bounds"},
    {status::samplePhaseError, "ippStsSamplePhaseErr: Incorrect value for the sample phase"},
    {status::sampleFactorError, "ippStsSampleFactorErr: Incorrect value for the sample factor"},
    {status::unknownStatus, "ippStsUnknownStatusCodeErr: Unknown status code"},
    {status::cpuNotSupported, "ippStsCpuNotSupportedErr: The processor does not support the feature"},
    {status::divideByZero, "ippStsDivByZero: Zero value(s) for the divisor in the Div function"},
    {status::lnZeroArgument, "ippStsLnZeroArg: Zero value(s) for the argument in the Ln function"},
    {status::lnNegativeArgument, "ippStsLnNegArg: Negative value(s) for the argument in the Ln function"},
    {status::floatOverflow, "ippStsOverflow: Overflow in the operation"},
    {status::nonIntelCpu, "ippStsNonIntelCpu: The target processor is not genuine Intel"},
};

// An operation whose elements are independent: element(i) for i < len, once len and
// `pointers` pass argumentStatus. Each element depends on the same element of the sources
// only, so a destination equal to a source is fine.
template <typename Element, typename... Pointers>
VectorStatus elementwise(int32_t len, Element element, const Pointers*... pointers)
{
    if (const VectorStatus refused = argumentStatus(len, pointers...))
        return refused;
    for (int32_t i = 0; i < len; ++i)
        element(i);
    return status::ok;
}

// Reductions keep eight partial sums so that the compiler can vectorise them without
// being allowed to reassociate floating-point additions.
constexpr int kLanes = 8;

// The sum of term(0) .. term(len - 1) in Acc: lane l adds the terms l, l + 8, l + 16 ... of
// the whole blocks of eight, the lanes are added in order, then the remaining terms one by
// one. Every reduction of the kit rounds in exactly this order.
template <typename Acc, typename Term>
Acc laneSum(int32_t len, Term term)
{
    // One running sum per lane, zeroed, so lane l only ever adds terms whose index is l modulo 8
    // within the whole blocks.
    Acc partial[kLanes] = {};
    int32_t i = 0;
    for (; i + kLanes <= len; i += kLanes)
        for (int lane = 0; lane < kLanes; ++lane)
            partial[lane] += term(i + lane);
    Acc total = 0;
    for (int lane = 0; lane < kLanes; ++lane)
        total += partial[lane];
    // The tail after the last whole block. For len = 19: two blocks cover terms 0 to 15, lane 3
    // holds terms 3 + 11, then terms 16, 17 and 18 are added to the lane total in that order.
    for (; i < len; ++i)
        total += term(i);
    return total;
}

} // namespace

const char* statusMessage(VectorStatus code)
{
    for (const auto& entry : kStatusTexts)
        if (entry.code == code)
            return entry.text;
    // Recurses at most once: status::unknownStatus is in the table, so the second lookup returns
    // its text.
    return statusMessage(status::unknownStatus);
}

// Every block is laid out as
//
//     base                       base + 64                       base + 64 + rounded
//     [ ChargeRecord | unused    ][ samples ........ | padding  ]
//                                 ^ the pointer handed out (64-byte aligned)
//
// 1. The C library serves `rounded` (the bytes rounded up to 64) plus the 64-byte header,
//    64-byte aligned; the samples start right after the header, so they stay aligned.
// 2. The header holds the ChargeRecord: the account the block was charged to, if any, and
//    the amount, which alignedFree credits back.
void* alignedMalloc(int32_t bytes)
{
    if (bytes <= 0 || bytes > kMaxAlignedBytes)
        return nullptr;
    // bytes rounded up to a multiple of the 64-byte alignment. For bytes = 100: rounded = 128,
    // served = 192. Together with the 64-byte header this keeps `served` a multiple of the
    // alignment, which std::aligned_alloc requires.
    const size_t rounded =
        (static_cast<size_t>(bytes) + kAlignedBlockAlignment - 1) / kAlignedBlockAlignment * kAlignedBlockAlignment;
    const size_t served = rounded + kAlignedBlockHeaderBytes;
    // The account is charged before the memory exists, so a refused charge stops the call before
    // anything is allocated.
    const ChargeRecord record = chargeCurrentAccount(alignedBlockCharge(bytes));
#if defined(_WIN32)
    void* base = _aligned_malloc(served, kAlignedBlockAlignment);
#else
    void* base = std::aligned_alloc(kAlignedBlockAlignment, served);
#endif
    if (base == nullptr)
    {
        // Gives the charge back before raising, so a failed allocation leaves the account's
        // balance as it was.
        creditRecord(record);
        throw std::bad_alloc();
    }
    ::new (base) ChargeRecord(record);
    return static_cast<std::byte*>(base) + kAlignedBlockHeaderBytes;
}

void alignedFree(void* block)
{
    if (block == nullptr)
        return;
    std::byte* const base = static_cast<std::byte*>(block) - kAlignedBlockHeaderBytes;
    // std::launder reads the ChargeRecord constructed by placement new in alignedMalloc; the
    // account is credited before the memory goes back to the C library.
    creditRecord(*std::launder(reinterpret_cast<ChargeRecord*>(base)));
#if defined(_WIN32)
    _aligned_free(base);
#else
    std::free(base);
#endif
}

VectorStatus initCpuDispatch()
{
    return status::ok;
}

VectorStatus setFlushToZero(int enable, unsigned int* previousMask)
{
#if defined(__SSE__) || defined(_M_X64)
    // Saves only the flush-to-zero mode, so a caller can restore it later with
    // setFlushToZero(previous != 0, nullptr).
    if (previousMask != nullptr)
        *previousMask = _MM_GET_FLUSH_ZERO_MODE();
    _MM_SET_FLUSH_ZERO_MODE(enable != 0 ? _MM_FLUSH_ZERO_ON : _MM_FLUSH_ZERO_OFF);
    // Enabling also masks the underflow exception, so a result flushed to zero does not trap;
    // disabling leaves the exception mask as it is.
    if (enable != 0)
        _MM_SET_EXCEPTION_MASK(_MM_GET_EXCEPTION_MASK() | _MM_MASK_UNDERFLOW);
    return status::ok;
#else
    (void)enable;
    (void)previousMask;
    return status::cpuNotSupported;
#endif
}

#if defined(TOVEL_HAS_MXCSR_DAZ)
namespace
{

constexpr unsigned int kDenormalsAreZeroBit = 0x0040u;

// Whether the processor accepts the denormals-are-zero bit in MXCSR: setting a bit it
// does not know faults. Every x86-64 processor saves its MXCSR mask with FXSAVE (an
// x86-64 baseline instruction); a saved mask of 0 means the original default, which has
// no such bit. The mode itself is an SSE2 feature, not an SSE3 one, so it is keyed to the
// architecture rather than to the instruction sets this file was compiled for.
bool denormalsAreZeroSupported()
{
    // FXSAVE writes a 512-byte area that must be 16-byte aligned.
    alignas(16) unsigned char area[512] = {};
    _fxsave64(area);
    unsigned int mask = 0;
    std::memcpy(&mask, area + 28, sizeof(mask));
    return (mask & kDenormalsAreZeroBit) != 0;
}

} // namespace
#endif

VectorStatus setDenormalsAreZero(int enable)
{
#if defined(TOVEL_HAS_MXCSR_DAZ)
    if (!denormalsAreZeroSupported())
        return status::cpuNotSupported;
    // Only the denormals-are-zero bit changes; the rest of MXCSR, flush-to-zero included, stays as
    // it was.
    const unsigned int csr = _mm_getcsr();
    _mm_setcsr(enable != 0 ? (csr | kDenormalsAreZeroBit) : (csr & ~kDenormalsAreZeroBit));
    return status::ok;
#else
    (void)enable;
    return status::cpuNotSupported;
#endif
}

// The statuses are dropped: on a processor without these modes, denormals are handled normally and
// loading still goes on.
void initializeVectorLibrary()
{
    (void)initCpuDispatch();
    (void)setFlushToZero(1, nullptr);
    (void)setDenormalsAreZero(1);
}

VectorStatus vectorFill(float value, float* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = value; }, dst);
}

VectorStatus vectorZero(float* dst, int32_t len)
{
    return vectorFill(0.0f, dst, len);
}

VectorStatus moveBytes(const void* src, void* dst, int32_t bytes)
{
    if (const VectorStatus refused = argumentStatus(bytes, src, dst))
        return refused;
    std::memmove(dst, src, static_cast<size_t>(bytes));
    return status::ok;
}

VectorStatus vectorAdd(const float* src1, const float* src2, float* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = src1[i] + src2[i]; }, src1, src2, dst);
}

VectorStatus vectorSubtract(const float* src1, const float* src2, float* dst, int32_t len)
{
    // The first operand is the subtrahend: src1 = {1}, src2 = {5} gives dst = {4}.
    return elementwise(len, [=](int32_t i) { dst[i] = src2[i] - src1[i]; }, src1, src2, dst);
}

VectorStatus vectorMultiply(const float* src1, const float* src2, float* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = src1[i] * src2[i]; }, src1, src2, dst);
}

VectorStatus vectorDivide(const float* src1, const float* src2, float* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src1, src2, dst))
        return refused;
    // An integer flag, not a bool, so that the test folds into the vectorised loop.
    int32_t zeroDivisor = 0;
    // Every element is divided, zero divisors included (giving an infinity or NaN), and the loop
    // runs to the end; the zero only turns the result into the positive divideByZero warning,
    // which guardedCall ignores.
    for (int32_t i = 0; i < len; ++i)
    {
        zeroDivisor |= (src1[i] == 0.0f) ? 1 : 0;
        dst[i] = src2[i] / src1[i];
    }
    return zeroDivisor != 0 ? status::divideByZero : status::ok;
}

VectorStatus vectorAddConst(const float* src, float value, float* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = src[i] + value; }, src, dst);
}

VectorStatus vectorSubtractConst(const float* src, float value, float* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = src[i] - value; }, src, dst);
}

VectorStatus vectorMultiplyConst(const float* src, float value, float* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src, dst))
        return refused;
    // A gain of exactly zero silences everything, infinities and NaNs included.
    if (value == 0.0f)
        return vectorZero(dst, len);
    for (int32_t i = 0; i < len; ++i)
        dst[i] = src[i] * value;
    return status::ok;
}

VectorStatus vectorAddProduct(const float* src1, const float* src2, float* srcDst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { srcDst[i] += src1[i] * src2[i]; }, src1, src2, srcDst);
}

VectorStatus vectorAddProductConst(const float* src, float value, float* srcDst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { srcDst[i] += src[i] * value; }, src, srcDst);
}

VectorStatus vectorExp(const float* src, float* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src, dst))
        return refused;
    bool overflow = false;
    for (int32_t i = 0; i < len; ++i)
    {
        const float value = std::exp(src[i]);
        // Only an infinity produced from a finite input counts as overflow; exp(+inf) = +inf is
        // passed through without a warning.
        overflow |= std::isinf(value) && !std::isinf(src[i]);
        dst[i] = value;
    }
    return overflow ? status::floatOverflow : status::ok;
}

VectorStatus vectorLn(const float* src, float* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src, dst))
        return refused;
    bool zero = false;
    bool negative = false;
    for (int32_t i = 0; i < len; ++i)
    {
        // A NaN passes both tests, so it produces a NaN output without a warning.
        zero |= (src[i] == 0.0f);
        negative |= (src[i] < 0.0f);
        dst[i] = std::log(src[i]);
    }
    // When a row holds both zeros and negatives, the zero warning is reported.
    if (zero)
        return status::lnZeroArgument;
    return negative ? status::lnNegativeArgument : status::ok;
}

VectorStatus thresholdLessThan(const float* src, float* dst, int32_t len, float level, float value)
{
    // A NaN fails level <= src and is replaced by value.
    return elementwise(len, [=](int32_t i) { dst[i] = (level <= src[i]) ? src[i] : value; }, src, dst);
}

VectorStatus thresholdGreaterThan(const float* src, float* dst, int32_t len, float level, float value)
{
    // A NaN fails src > level and is kept.
    return elementwise(len, [=](int32_t i) { dst[i] = (src[i] > level) ? value : src[i]; }, src, dst);
}

VectorStatus thresholdLessGreater(const float* src, float* dst, int32_t len, float levelLow,
                                  float valueLow, float levelHigh, float valueHigh)
{
    if (const VectorStatus refused = argumentStatus(len, src, dst))
        return refused;
    // A NaN level fails this test, so it is not refused here.
    if (levelLow > levelHigh)
        return status::thresholdError;
    for (int32_t i = 0; i < len; ++i)
    {
        const float x = src[i];
        // The high test comes first: x above levelHigh becomes valueHigh, x below levelLow becomes
        // valueLow, and a NaN x becomes valueLow.
        dst[i] = (x > levelHigh) ? valueHigh : ((levelLow <= x) ? x : valueLow);
    }
    return status::ok;
}

VectorStatus vectorSum(const float* src, int32_t len, float* sum, int hint)
{
    (void)hint;
    if (const VectorStatus refused = argumentStatus(len, src, sum))
        return refused;
    // Float samples are summed in double and rounded to float once at the end.
    const double total = laneSum<double>(len, [src](int32_t i) { return static_cast<double>(src[i]); });
    *sum = static_cast<float>(total);
    return status::ok;
}

VectorStatus dotProduct(const float* src1, const float* src2, int32_t len, float* result)
{
    if (const VectorStatus refused = argumentStatus(len, src1, src2, result))
        return refused;
    *result = laneSum<float>(len, [src1, src2](int32_t i) { return src1[i] * src2[i]; });
    return status::ok;
}

VectorStatus dotProductDouble(const double* src1, const double* src2, int32_t len, double* result)
{
    if (const VectorStatus refused = argumentStatus(len, src1, src2, result))
        return refused;
    *result = laneSum<double>(len, [src1, src2](int32_t i) { return src1[i] * src2[i]; });
    return status::ok;
}

VectorStatus dotProductDoublePair(const double* src, const double* taps1, const double* taps2, int32_t len,
                                  double* result1, double* result2)
{
    if (const VectorStatus refused = argumentStatus(len, src, taps1, taps2, result1, result2))
        return refused;
    // laneSum's order for both sums, kept in one loop so that each sample is read once.
    double partial1[kLanes] = {};
    double partial2[kLanes] = {};
    int32_t i = 0;
    for (; i + kLanes <= len; i += kLanes)
        for (int lane = 0; lane < kLanes; ++lane)
        {
            partial1[lane] += src[i + lane] * taps1[i + lane];
            partial2[lane] += src[i + lane] * taps2[i + lane];
        }
    double total1 = 0;
    double total2 = 0;
    for (int lane = 0; lane < kLanes; ++lane)
    {
        total1 += partial1[lane];
        total2 += partial2[lane];
    }
    for (; i < len; ++i)
    {
        // The same tail order as laneSum, so each result equals what dotProductDouble gives for
        // that row alone.
        total1 += src[i] * taps1[i];
        total2 += src[i] * taps2[i];
    }
    *result1 = total1;
    *result2 = total2;
    return status::ok;
}

VectorStatus interpolatePhases(const double* src, const double* bank, int32_t stride, int32_t rows, int32_t len,
                               const int32_t* offsets, const int32_t* phases, const double* fractions, double* dst,
                               int32_t count)
{
    // The sizes are folded into one 0 or 1 value so that argumentStatus reports a null pointer
    // first and then sizeError when any of len, count or rows is below 1.
    const int32_t sizesValid = (len >= 1 && count >= 1 && rows >= 1) ? 1 : 0;
    if (const VectorStatus refused = argumentStatus(sizesValid, src, bank, offsets, phases, fractions, dst))
        return refused;
    for (int32_t k = 0; k < count; ++k)
    {
        const double* samples = src + offsets[k];
        // Widened to 64 bits before the multiply, so a large phase times stride does not overflow
        // int32.
        const double* taps = bank + static_cast<int64_t>(phases[k]) * stride;
        double a = 0.0;
        double b = 0.0;
        // The last row has no row after it; b then comes from row 0 one sample further on, with
        // the single product used twice.
        if (phases[k] == rows - 1)
        {
            dotProductDouble(samples, taps, len, &a);
            dotProductDouble(samples + 1, bank, len, &b);
        }
        else
        {
            dotProductDoublePair(samples, taps, taps + stride, len, &a, &b);
        }
        // A linear blend between the two rows: a = 1, b = 3, fraction 0.25 gives 1.5.
        dst[k] = (b - a) * fractions[k] + a;
    }
    return status::ok;
}

VectorStatus interpolatePhasesTwo(const double* src, int32_t srcApart, const double* bank, int32_t stride,
                                  int32_t rows, int32_t len, const int32_t* offsets, const int32_t* phases,
                                  const double* fractions, double* dst, int32_t dstApart, int32_t count)
{
    // The sizes and the other pointers are the single-channel call's to check.
    if (src == nullptr || dst == nullptr)
        return status::nullPointer;
    // The first channel is fully written before the second is started; when the second call fails,
    // the first channel's outputs stay written.
    const VectorStatus first = interpolatePhases(src, bank, stride, rows, len, offsets, phases, fractions, dst, count);
    if (first != status::ok)
        return first;
    return interpolatePhases(src + srcApart, bank, stride, rows, len, offsets, phases, fractions, dst + dstApart,
                             count);
}

namespace
{
// The portable table lists the portable functions of this file, narrow included, so a caller using
// any table sees the same checks and statuses.
constexpr DoubleDotProducts kPortableDoubleDotProducts{InstructionSet::portable, dotProductDouble,
                                                       dotProductDoublePair, interpolatePhases,
                                                       interpolatePhasesTwo, convertDoubleToFloat};
} // namespace

const DoubleDotProducts& doubleDotProducts(InstructionSet set)
{
    return tableForSet(set, kPortableDoubleDotProducts, avx2DoubleDotProducts(), avx512DoubleDotProducts());
}

VectorStatus normL2(const float* src, int32_t len, float* result)
{
    if (const VectorStatus refused = argumentStatus(len, src, result))
        return refused;
    // The squares are summed in double and the square root is taken before narrowing to float.
    const double total = laneSum<double>(len, [src](int32_t i) { return static_cast<double>(src[i]) * src[i]; });
    *result = static_cast<float>(std::sqrt(total));
    return status::ok;
}

VectorStatus convertFloatToDouble(const float* src, double* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = src[i]; }, src, dst);
}

VectorStatus convertDoubleToFloat(const double* src, float* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src, dst))
        return refused;
    constexpr double limit = FLT_MAX;
    for (int32_t i = 0; i < len; ++i)
    {
        // Saturate at the float range, infinities included; a NaN fails both tests and
        // passes through unchanged.
        const double x = src[i];
        const double low = (x < -limit) ? -limit : x;
        // For 1e300 the result is FLT_MAX and for -infinity it is -FLT_MAX; values inside the
        // float range convert under the current rounding mode.
        dst[i] = static_cast<float>((limit < low) ? limit : low);
    }
    return status::ok;
}

VectorStatus downsample(const float* src, int32_t srcLen, float* dst, int32_t* dstLen, int32_t factor,
                        int32_t* phase)
{
    if (const VectorStatus refused = argumentStatus(srcLen, src, dst, dstLen, phase))
        return refused;
    // Checked after argumentStatus: factor first, then the starting phase, which must lie in [0,
    // factor).
    if (factor < 1)
        return status::sampleFactorError;
    if (*phase < 0 || *phase >= factor)
        return status::samplePhaseError;
    int32_t count = 0;
    // 64 bits so that index + factor cannot overflow when srcLen is near INT32_MAX. dst must hold
    // ceil((srcLen - phase) / factor) samples.
    int64_t index = *phase;
    for (; index < srcLen; index += factor)
        dst[count++] = src[index];
    *dstLen = count;
    *phase = static_cast<int32_t>(index - srcLen);
    return status::ok;
}

VectorStatus complexAdd(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = src1[i] + src2[i]; }, src1, src2, dst);
}

VectorStatus complexMultiply(const Complex32* src1, const Complex32* src2, Complex32* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src1, src2, dst))
        return refused;
    // Written out so that no NaN/infinity recovery branch of std::complex's operator*
    // sits in the loop.
    for (int32_t i = 0; i < len; ++i)
    {
        const float ar = src1[i].real(), ai = src1[i].imag();
        const float br = src2[i].real(), bi = src2[i].imag();
        dst[i] = Complex32(ar * br - ai * bi, ar * bi + ai * br);
    }
    return status::ok;
}

VectorStatus complexMultiplyConst(const Complex32* src, Complex32 value, Complex32* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src, dst))
        return refused;
    const float br = value.real(), bi = value.imag();
    for (int32_t i = 0; i < len; ++i)
    {
        const float ar = src[i].real(), ai = src[i].imag();
        dst[i] = Complex32(ar * br - ai * bi, ar * bi + ai * br);
    }
    return status::ok;
}

VectorStatus complexMagnitude(const Complex32* src, float* dst, int32_t len)
{
    if (const VectorStatus refused = argumentStatus(len, src, dst))
        return refused;
    for (int32_t i = 0; i < len; ++i)
    {
        // Squared in double, so a component near 1e20 whose square would overflow float still
        // yields a finite magnitude.
        const double re = src[i].real(), im = src[i].imag();
        dst[i] = static_cast<float>(std::sqrt(re * re + im * im));
    }
    return status::ok;
}

VectorStatus complexPhase(const Complex32* src, float* dst, int32_t len)
{
    return elementwise(len, [=](int32_t i) { dst[i] = std::atan2(src[i].imag(), src[i].real()); }, src, dst);
}

VectorStatus polarToComplex(const float* magnitude, const float* phase, Complex32* dst, int32_t len)
{
    const auto polar = [=](int32_t i) {
        dst[i] = Complex32(magnitude[i] * std::cos(phase[i]), magnitude[i] * std::sin(phase[i]));
    };
    return elementwise(len, polar, magnitude, phase, dst);
}

void checkStatus(VectorStatus code)
{
    // Only negative codes raise; warnings and ok return quietly.
    if (code < 0)
        throw std::runtime_error(std::string("IPP exception: ") + statusMessage(code));
}

namespace
{

// The byte count of a copy must fit the kit's signed 32-bit size; a count whose bytes
// do not fit is refused as a size error instead of wrapping into some other size.
template <typename T>
void moveElements(const T* src, T* dst, int32_t count)
{
    guardedCall(count, [&] {
        // Computed in 64 bits: 2^29 floats need 2^31 bytes, above INT32_MAX, which gives sizeError
        // and so a runtime_error.
        const int64_t bytes = static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(T));
        if (bytes > INT32_MAX)
            return status::sizeError;
        // moveBytes uses memmove, so overlapping source and destination are allowed.
        return moveBytes(src, dst, static_cast<int32_t>(bytes));
    });
}

} // namespace

void copySamples(const float* src, float* dst, int32_t count)
{
    moveElements(src, dst, count);
}

void copySamples(const Complex32* src, Complex32* dst, int32_t count)
{
    moveElements(src, dst, count);
}

void copySamples(const double* src, double* dst, int32_t count)
{
    moveElements(src, dst, count);
}

void checkedVectorAdd(const float* src1, const float* src2, float* dst, int32_t len)
{
    guardedCall(len, [&] { return vectorAdd(src1, src2, dst, len); });
}

void checkedVectorDivide(const float* divisor, const float* dividend, float* dst, int32_t len)
{
    // The divisor goes first, matching vectorDivide's operand order; zero divisors only warn and
    // do not raise.
    guardedCall(len, [&] { return vectorDivide(divisor, dividend, dst, len); });
}

void checkedVectorAddProductConst(const float* src, float value, float* srcDst, int32_t len)
{
    guardedCall(len, [&] { return vectorAddProductConst(src, value, srcDst, len); });
}

void checkedVectorZero(float* dst, int32_t len)
{
    guardedCall(len, [&] { return vectorZero(dst, len); });
}

void checkedVectorAddConst(const float* src, float value, float* dst, int32_t len)
{
    guardedCall(len, [&] { return vectorAddConst(src, value, dst, len); });
}

void checkedVectorLn(const float* src, float* dst, int32_t len)
{
    guardedCall(len, [&] { return vectorLn(src, dst, len); });
}

void checkedVectorExp(const float* src, float* dst, int32_t len)
{
    guardedCall(len, [&] { return vectorExp(src, dst, len); });
}

void clampBelow(const float* src, float* dst, float level, int32_t len)
{
    // value equals level, so every element below level, and any NaN, becomes level.
    guardedCall(len, [&] { return thresholdLessThan(src, dst, len, level, level); });
}

void clampAbove(const float* src, float* dst, float level, int32_t len)
{
    guardedCall(len, [&] { return thresholdGreaterThan(src, dst, len, level, level); });
}

} // namespace tovel

/*
 * Tests the vector-operation layer: raw operations that return a status code, checked wrappers
 * that skip counts of zero or less and turn error statuses into exceptions, copies, reductions,
 * conversions, decimation, complex operations, aligned allocation and the load-time floating-point
 * set-up. Most element-wise checks run each operation at lengths around the vector widths and at
 * unaligned offsets. They compare each result with a double-precision loop within a stated
 * relative tolerance, and they surround the destination with sentinels that must survive. The
 * narrowing test compares each supported instruction-set path against the portable conversion bit
 * for bit. The address-space test builds only on Linux without AddressSanitizer, and the denormal
 * test only with SSE.
 */
#include "signal/VectorOps.h"

#include "support/ElementsNear.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#endif
#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// Set when AddressSanitizer is active, detected through the GCC macro or Clang's __has_feature. It
// excludes the death test that caps the address space, because the sanitizer's large shadow
// reservations cannot fit under that cap.
#define TOVEL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVEL_TEST_UNDER_ASAN 1
#endif
#endif

namespace tovel
{
namespace
{

using testing::ElementsAre;
using testing::FloatEq;
using testing::IsNull;
using testing::NanSensitiveFloatEq;
using testing::NotNull;
using testing::Pointwise;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Lengths below, at and around the widths a vectorised loop works in (4, 8 and 16
// floats), plus 0.
constexpr int32_t kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 33};

// Element offsets of the first source, second source and destination inside their
// buffers, so that no operation can rely on aligned or equally aligned operands.
struct Offsets
{
    int32_t a;
    int32_t b;
    int32_t d;
};
// The first row puts all operands at their buffer starts. The others give each operand a different
// misalignment, and the destination offset also leaves guard elements in front of it.
constexpr Offsets kOffsets[] = {{0, 0, 0}, {1, 3, 2}, {3, 1, 5}};

// Elements before and after every operand; the destination's are filled with a sentinel
// that must survive.
constexpr int32_t kGuard = 8;
// Far outside any value the cases below can produce from their input ranges, so a write to a guard
// element shows up.
constexpr float kSentinel = -12345.0f;

// Builds the trace label, for example "len 7, offsets a 1 b 3 d 2".
std::string describe(int32_t len, const Offsets& offsets)
{
    return "len " + std::to_string(len) + ", offsets a " + std::to_string(offsets.a) + " b " +
           std::to_string(offsets.b) + " d " + std::to_string(offsets.d);
}

// Draws n values in [low, high) from the shared generator. The values depend on the order of calls
// and repeat from the seed.
std::vector<float> randomValues(std::mt19937& random, size_t n, float low, float high)
{
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(n);
    for (auto& v : values)
        v = distribution(random);
    return values;
}

// Fails at the first index at which |actual - expected| exceeds tolerance * max(1, |expected|).
void expectClose(const float* actual, const std::vector<double>& expected, double tolerance)
{
    EXPECT_TRUE(test::elementsNear(expected.size(), actual, expected, test::relativeBound(expected, tolerance), "index"));
}

// ---- The status rule -----------------------------------------------------------

struct GuardedWrapperCase
{
    const char* name;
    // Passes null for every buffer, so the wrapper's count check alone decides whether anything is
    // touched.
    std::function<void(int32_t count)> callWithNullBuffers;
};

std::vector<GuardedWrapperCase> guardedWrappers()
{
    // Casting nullptr selects the copySamples overload by element type, since a bare nullptr would
    // match all three. guardedCall is exercised through vectorFill, which takes a single buffer.
    return {
        {"copySamples float", [](int32_t n) { copySamples(static_cast<const float*>(nullptr), nullptr, n); }},
        {"copySamples complex", [](int32_t n) { copySamples(static_cast<const Complex32*>(nullptr), nullptr, n); }},
        {"copySamples double", [](int32_t n) { copySamples(static_cast<const double*>(nullptr), nullptr, n); }},
        {"checkedVectorAdd", [](int32_t n) { checkedVectorAdd(nullptr, nullptr, nullptr, n); }},
        {"checkedVectorDivide", [](int32_t n) { checkedVectorDivide(nullptr, nullptr, nullptr, n); }},
        {"checkedVectorAddProductConst", [](int32_t n) { checkedVectorAddProductConst(nullptr, 2.0f, nullptr, n); }},
        {"checkedVectorZero", [](int32_t n) { checkedVectorZero(nullptr, n); }},
        {"checkedVectorAddConst", [](int32_t n) { checkedVectorAddConst(nullptr, 1.0f, nullptr, n); }},
        {"checkedVectorLn", [](int32_t n) { checkedVectorLn(nullptr, nullptr, n); }},
        {"checkedVectorExp", [](int32_t n) { checkedVectorExp(nullptr, nullptr, n); }},
        {"clampBelow", [](int32_t n) { clampBelow(nullptr, nullptr, 0.0f, n); }},
        {"clampAbove", [](int32_t n) { clampAbove(nullptr, nullptr, 1.0f, n); }},
        {"guardedCall vectorFill", [](int32_t n) { guardedCall(n, [&] { return vectorFill(1.0f, nullptr, n); }); }},
    };
}

// Each count must return before any pointer is used. INT32_MIN covers the most negative value.
TEST(StatusRule, CountOfZeroOrLessMakesNoCallEvenWithNullPointers)
{
    for (const auto& wrapper : guardedWrappers())
        for (int32_t count : {0, -5, std::numeric_limits<int32_t>::min()})
        {
            SCOPED_TRACE(std::string(wrapper.name) + ", count " + std::to_string(count));
            EXPECT_NO_THROW(wrapper.callWithNullBuffers(count));
        }
}

// With count 4 and null buffers, the raw call reports the null-pointer status, and every wrapper
// raises std::runtime_error with the kit's prefixed text.
TEST(StatusRule, NullBufferWithPositiveCountRaisesTheKitMessage)
{
    for (const auto& wrapper : guardedWrappers())
    {
        SCOPED_TRACE(wrapper.name);
        try
        {
            wrapper.callWithNullBuffers(4);
            ADD_FAILURE() << "expected an exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "IPP exception: ippStsNullPtrErr: Null pointer error");
        }
    }
}

// Real buffers are used here, so only the count stops the wrappers from writing. Every destination
// element must keep its earlier value.
TEST(StatusRule, CountOfZeroOrLessLeavesTheDestinationUntouched)
{
    const std::vector<float> source{1.0f, 2.0f, 3.0f};
    for (int32_t count : {0, -1})
    {
        SCOPED_TRACE(count);
        std::vector<float> destination{7.0f, 8.0f, 9.0f};
        checkedVectorAdd(source.data(), source.data(), destination.data(), count);
        checkedVectorZero(destination.data(), count);
        copySamples(source.data(), destination.data(), count);
        clampBelow(source.data(), destination.data(), 10.0f, count);
        EXPECT_THAT(destination, ElementsAre(7.0f, 8.0f, 9.0f));
    }
}

// Each code's text; a negative code raises "IPP exception: " followed by it, success and
// warnings raise nothing. Codes outside the table read as the unknown-status text.
TEST(StatusRule, WarningsAreIgnoredAndErrorsRaiseTheirText)
{
    constexpr const char* kUnknown = "ippStsUnknownStatusCodeErr: Unknown status code";
    struct Row
    {
        VectorStatus code;
        const char* text;
    };
    const Row rows[] = {
        {status::ok, "ippStsNoErr: No errors"},
        {status::nullPointer, "ippStsNullPtrErr: Null pointer error"},
        {status::sizeError, "ippStsSizeErr: Incorrect value for data size"},
        {status::thresholdError, "ippStsThresholdErr: Invalid threshold bounds"},
        {status::unknownStatus, kUnknown},
        {-12345, kUnknown},
        {status::divideByZero, "ippStsDivByZero: Zero value(s) for the divisor in the Div function"},
        {status::lnZeroArgument, "ippStsLnZeroArg: Zero value(s) for the argument in the Ln function"},
        {777, kUnknown},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.code);
        EXPECT_STREQ(statusMessage(row.code), row.text);
        // Only the sign decides whether a code raises. Codes of zero and above never raise, even
        // when statusMessage has no text for them, as with 777, while -12345 raises with the
        // unknown-status text.
        if (row.code >= 0)
        {
            EXPECT_NO_THROW(checkStatus(row.code));
            continue;
        }
        try
        {
            checkStatus(row.code);
            ADD_FAILURE() << "expected an exception";
        }
        catch (const std::runtime_error& e)
        {
            // The exception text is the fixed prefix followed by exactly the statusMessage text.
            EXPECT_EQ(std::string(e.what()), std::string("IPP exception: ") + row.text);
        }
    }
}

// ---- Element-wise float operations against plain loops -------------------------

struct Range
{
    float low;
    float high;
};

struct ElementwiseCase
{
    const char* name;
    // a and b are the sources, d the destination (or source-and-destination).
    std::function<VectorStatus(const float* a, const float* b, float* d, int32_t n)> run;
    // The expected element from the sources and the destination's earlier value.
    std::function<double(double a, double b, double dBefore)> reference;
    // Relative to max(1, |expected|).
    double tolerance;
    // Ranges the random sources are drawn from. Each operation picks ranges that keep it defined
    // and small, such as divisors in [0.5, 2) and logarithm arguments in [0.1, 4).
    Range aRange;
    Range bRange;
};

constexpr Range kSigned{-2.0f, 2.0f};
constexpr Range kDivisor{0.5f, 2.0f};
constexpr Range kPositive{0.1f, 4.0f};
constexpr Range kExponent{-5.0f, 5.0f};
// One float rounding of an exact value: the double reference rounded to float is met
// exactly, so only the rounding itself (half an ulp, 2^-24 relative) is allowed.
constexpr double kOneRounding = 6.0e-8;
// Two float roundings (product, then sum) on values of magnitude below 8.
constexpr double kTwoRoundings = 1.0e-6;
// The C library's float exp and log are within one or two ulps.
constexpr double kLibm = 3.0e-7;

// The argument order follows the kit: vectorSubtract gives b - a and vectorDivide gives b / a.
// One-source operations ignore b, and fill and zero ignore both sources; a tolerance of 0 demands
// exact results. thresholdLessThan keeps values of at least 0.25 and replaces the rest with -7.
// thresholdGreaterThan replaces values above 0.25 with 7, so 0.25 itself is kept by both.
// moveBytes takes bytes, hence 4 * n for floats.
std::vector<ElementwiseCase> elementwiseCases()
{
    return {
        {"vectorAdd", [](const float* a, const float* b, float* d, int32_t n) { return vectorAdd(a, b, d, n); },
         [](double a, double b, double) { return a + b; }, kOneRounding, kSigned, kSigned},
        {"vectorSubtract",
         [](const float* a, const float* b, float* d, int32_t n) { return vectorSubtract(a, b, d, n); },
         [](double a, double b, double) { return b - a; }, kOneRounding, kSigned, kSigned},
        {"vectorMultiply",
         [](const float* a, const float* b, float* d, int32_t n) { return vectorMultiply(a, b, d, n); },
         [](double a, double b, double) { return a * b; }, kOneRounding, kSigned, kSigned},
        {"vectorDivide", [](const float* a, const float* b, float* d, int32_t n) { return vectorDivide(a, b, d, n); },
         [](double a, double b, double) { return b / a; }, kOneRounding, kDivisor, kSigned},
        {"vectorAddConst",
         [](const float* a, const float*, float* d, int32_t n) { return vectorAddConst(a, 0.75f, d, n); },
         [](double a, double, double) { return a + 0.75; }, kOneRounding, kSigned, kSigned},
        {"vectorSubtractConst",
         [](const float* a, const float*, float* d, int32_t n) { return vectorSubtractConst(a, 0.75f, d, n); },
         [](double a, double, double) { return a - 0.75; }, kOneRounding, kSigned, kSigned},
        {"vectorMultiplyConst",
         [](const float* a, const float*, float* d, int32_t n) { return vectorMultiplyConst(a, -1.5f, d, n); },
         [](double a, double, double) { return a * -1.5; }, kOneRounding, kSigned, kSigned},
        {"vectorAddProduct",
         [](const float* a, const float* b, float* d, int32_t n) { return vectorAddProduct(a, b, d, n); },
         [](double a, double b, double d) { return d + a * b; }, kTwoRoundings, kSigned, kSigned},
        {"vectorAddProductConst",
         [](const float* a, const float*, float* d, int32_t n) { return vectorAddProductConst(a, 1.25f, d, n); },
         [](double a, double, double d) { return d + a * 1.25; }, kTwoRoundings, kSigned, kSigned},
        {"vectorFill", [](const float*, const float*, float* d, int32_t n) { return vectorFill(0.375f, d, n); },
         [](double, double, double) { return 0.375; }, 0.0, kSigned, kSigned},
        {"vectorZero", [](const float*, const float*, float* d, int32_t n) { return vectorZero(d, n); },
         [](double, double, double) { return 0.0; }, 0.0, kSigned, kSigned},
        {"vectorExp", [](const float* a, const float*, float* d, int32_t n) { return vectorExp(a, d, n); },
         [](double a, double, double) { return std::exp(a); }, kLibm, kExponent, kSigned},
        {"vectorLn", [](const float* a, const float*, float* d, int32_t n) { return vectorLn(a, d, n); },
         [](double a, double, double) { return std::log(a); }, kLibm, kPositive, kSigned},
        {"thresholdLessThan",
         [](const float* a, const float*, float* d, int32_t n) { return thresholdLessThan(a, d, n, 0.25f, -7.0f); },
         [](double a, double, double) { return 0.25 <= a ? a : -7.0; }, 0.0, kSigned, kSigned},
        {"thresholdGreaterThan",
         [](const float* a, const float*, float* d, int32_t n) { return thresholdGreaterThan(a, d, n, 0.25f, 7.0f); },
         [](double a, double, double) { return a > 0.25 ? 7.0 : a; }, 0.0, kSigned, kSigned},
        {"thresholdLessGreater",
         [](const float* a, const float*, float* d, int32_t n) {
             // Values below -0.5 become -9 and values above 0.5 become 9; both bounds themselves
             // are kept.
             return thresholdLessGreater(a, d, n, -0.5f, -9.0f, 0.5f, 9.0f);
         },
         [](double a, double, double) { return a > 0.5 ? 9.0 : (-0.5 <= a ? a : -9.0); }, 0.0, kSigned, kSigned},
        {"moveBytes",
         [](const float* a, const float*, float* d, int32_t n) { return moveBytes(a, d, 4 * n); },
         [](double a, double, double) { return a; }, 0.0, kSigned, kSigned},
    };
}

// For each operation, length and offset triple, the test runs the operation on fresh random data.
// It then checks the status, the values against the reference within tolerance, and the sentinels
// before and after the destination. One generator serves every iteration, so adding a case changes
// the data of every later one.
TEST(VectorOps, ElementwiseOperationsMatchPlainLoops)
{
    std::mt19937 random(1234);
    for (const auto& op : elementwiseCases())
        for (int32_t len : kLengths)
            for (const auto& offsets : kOffsets)
            {
                SCOPED_TRACE(std::string(op.name) + ", " + describe(len, offsets));
                // Each buffer has kGuard spare elements on top of len. The largest offset, 5, plus
                // len plus kGuard behind the destination still fits, since 5 + 8 < 16.
                const size_t size = static_cast<size_t>(len + 2 * kGuard);
                const auto a = randomValues(random, size, op.aRange.low, op.aRange.high);
                const auto b = randomValues(random, size, op.bRange.low, op.bRange.high);
                auto d = randomValues(random, size, -1.0f, 1.0f);
                // Sentinels fill the kGuard elements after the destination and the offsets.d
                // elements before it. The destination itself keeps random values, because the
                // accumulate operations read them as dBefore.
                for (int32_t i = 0; i < kGuard; ++i)
                {
                    d[static_cast<size_t>(offsets.d + len + i)] = kSentinel;
                    if (i < offsets.d)
                        d[static_cast<size_t>(i)] = kSentinel;
                }
                // Keeps the destination's earlier values for the accumulate references and for the
                // empty-length check.
                const auto before = d;

                const VectorStatus result = op.run(a.data() + offsets.a, b.data() + offsets.b, d.data() + offsets.d, len);

                if (len == 0)
                {
                    // The kit refuses an empty vector; the status rule never lets such a call through.
                    EXPECT_EQ(result, status::sizeError);
                    EXPECT_EQ(d, before);
                    continue;
                }
                EXPECT_EQ(result, status::ok);
                std::vector<double> expected(static_cast<size_t>(len));
                // The reference reads the inputs and before, all kept apart from the buffer under
                // test, so it sees the values as they were before the operation.
                for (int32_t i = 0; i < len; ++i)
                    expected[static_cast<size_t>(i)] = op.reference(a[static_cast<size_t>(offsets.a + i)],
                                                                    b[static_cast<size_t>(offsets.b + i)],
                                                                    before[static_cast<size_t>(offsets.d + i)]);
                expectClose(d.data() + offsets.d, expected, op.tolerance);
                for (int32_t i = 0; i < offsets.d; ++i)
                    EXPECT_EQ(d[static_cast<size_t>(i)], kSentinel) << "written before the destination at " << i;
                for (int32_t i = 0; i < kGuard; ++i)
                    EXPECT_EQ(d[static_cast<size_t>(offsets.d + len + i)], kSentinel)
                        << "written past the destination at " << i;
            }
}

// Several callers run these operations with the destination equal to the first source.
TEST(VectorOps, ElementwiseOperationsWorkInPlace)
{
    std::mt19937 random(99);
    for (const auto& op : elementwiseCases())
        for (int32_t len : {1, 9, 33})
        {
            SCOPED_TRACE(std::string(op.name) + ", len " + std::to_string(len));
            const size_t size = static_cast<size_t>(len);
            auto a = randomValues(random, size, op.aRange.low, op.aRange.high);
            const auto b = randomValues(random, size, op.bRange.low, op.bRange.high);
            const auto before = a;
            // With the destination equal to the first source, the reference takes the earlier
            // values as both a and dBefore. For example, vectorAddProduct must give d + d * b.
            ASSERT_EQ(op.run(a.data(), b.data(), a.data(), len), status::ok);
            std::vector<double> expected(size);
            for (size_t i = 0; i < size; ++i)
                expected[i] = op.reference(before[i], b[i], before[i]);
            expectClose(a.data(), expected, op.tolerance);
        }
}

// With a = {1, 2, 4} and b = 8, subtract gives 8-1, 8-2 and 8-4, and divide gives 8/1, 8/2 and
// 8/4. The first argument is what is taken away or divided by, and the checked wrapper keeps the
// same order.
TEST(VectorOps, SubtractAndDivideTakeTheSubtrahendAndDivisorFirst)
{
    const std::vector<float> a{1.0f, 2.0f, 4.0f};
    const std::vector<float> b{8.0f, 8.0f, 8.0f};
    std::vector<float> d(3);
    ASSERT_EQ(vectorSubtract(a.data(), b.data(), d.data(), 3), status::ok);
    EXPECT_THAT(d, ElementsAre(7.0f, 6.0f, 4.0f));
    ASSERT_EQ(vectorDivide(a.data(), b.data(), d.data(), 3), status::ok);
    EXPECT_THAT(d, ElementsAre(8.0f, 4.0f, 2.0f));
    checkedVectorDivide(a.data(), b.data(), d.data(), 3);
    EXPECT_THAT(d, ElementsAre(8.0f, 4.0f, 2.0f));
}

TEST(VectorOps, DivideByZeroCompletesWithAWarning)
{
    const std::vector<float> divisor{2.0f, 0.0f, 4.0f, -0.0f, 0.0f};
    const std::vector<float> dividend{1.0f, 1.0f, 3.0f, 1.0f, 0.0f};
    std::vector<float> d(5);
    // Divisors of +0 and -0 give +inf and -inf, and 0/0 gives NaN. The status is the
    // divide-by-zero warning, so the checked wrapper completes without raising and writes the same
    // values.
    EXPECT_EQ(vectorDivide(divisor.data(), dividend.data(), d.data(), 5), status::divideByZero);
    EXPECT_THAT(d, Pointwise(NanSensitiveFloatEq(), std::vector<float>{0.5f, kInf, 0.75f, -kInf, kNaN}));

    std::vector<float> checked(5);
    EXPECT_NO_THROW(checkedVectorDivide(divisor.data(), dividend.data(), checked.data(), 5));
    EXPECT_THAT(checked, Pointwise(NanSensitiveFloatEq(), d));
}

TEST(VectorOps, LogarithmOfZeroAndNegativeCompletes)
{
    const std::vector<float> both{1.0f, 0.0f, -1.0f};
    std::vector<float> d(3);
    // For {1, 0, -1} the results are 0, -inf and NaN, and the status is the zero-argument one. For
    // {1, -1} it is the negative-argument status. The checked wrapper does not raise on the mixed
    // input.
    EXPECT_EQ(vectorLn(both.data(), d.data(), 3), status::lnZeroArgument);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[1], -kInf);
    EXPECT_TRUE(std::isnan(d[2]));

    const std::vector<float> negativeOnly{1.0f, -1.0f};
    EXPECT_EQ(vectorLn(negativeOnly.data(), d.data(), 2), status::lnNegativeArgument);

    EXPECT_NO_THROW(checkedVectorLn(both.data(), d.data(), 3));
    EXPECT_EQ(d[1], -kInf);
    EXPECT_TRUE(std::isnan(d[2]));
}

TEST(VectorOps, ExponentialOutOfRangeCompletes)
{
    const std::vector<float> source{0.0f, 200.0f, -200.0f};
    std::vector<float> d(3);
    // exp(200) overflows float to +inf, and exp(-200) underflows to 0; neither makes the checked
    // wrapper raise.
    EXPECT_NO_THROW(checkedVectorExp(source.data(), d.data(), 3));
    EXPECT_THAT(d, ElementsAre(1.0f, kInf, 0.0f));
}

TEST(VectorOps, MultiplyByExactlyZeroWritesZerosEverywhere)
{
    const std::vector<float> source{1.0f, -kInf, kInf, kNaN, -3.0f};
    // A gain of +0 or -0 writes zero to every element, including the infinities and NaN, for which
    // a plain product would be NaN. ElementsAre compares with ==, so either sign of zero passes.
    for (float zero : {0.0f, -0.0f})
    {
        SCOPED_TRACE(zero);
        std::vector<float> d(5, 9.0f);
        ASSERT_EQ(vectorMultiplyConst(source.data(), zero, d.data(), 5), status::ok);
        EXPECT_THAT(d, ElementsAre(0.0f, 0.0f, 0.0f, 0.0f, 0.0f));
    }
    // Any other gain, however small, keeps the special values' arithmetic.
    std::vector<float> d(5);
    ASSERT_EQ(vectorMultiplyConst(source.data(), 1e-30f, d.data(), 5), status::ok);
    EXPECT_EQ(d[1], -kInf);
    EXPECT_EQ(d[2], kInf);
    EXPECT_TRUE(std::isnan(d[3]));
}

TEST(VectorOps, ClampsFollowTheirNaNRules)
{
    const std::vector<float> source{-2.0f, -0.5f, 0.0f, 0.5f, 1.0f, 3.0f, kNaN, -kInf, kInf};
    std::vector<float> below(source.size());
    // clampBelow replaces NaN with its bound, while clampAbove passes NaN through: below[6] is 0
    // but above[6] is NaN. Both map an infinity beyond the bound to the bound.
    clampBelow(source.data(), below.data(), 0.0f, static_cast<int32_t>(source.size()));
    EXPECT_THAT(below, Pointwise(NanSensitiveFloatEq(),
                                 std::vector<float>{0.0f, 0.0f, 0.0f, 0.5f, 1.0f, 3.0f, 0.0f, 0.0f, kInf}));

    std::vector<float> above(source.size());
    clampAbove(source.data(), above.data(), 1.0f, static_cast<int32_t>(source.size()));
    EXPECT_THAT(above, Pointwise(NanSensitiveFloatEq(),
                                 std::vector<float>{-2.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.0f, kNaN, -kInf, 1.0f}));

    // In place, as the activation layers call them.
    auto inPlace = source;
    clampBelow(inPlace.data(), inPlace.data(), 0.0f, static_cast<int32_t>(inPlace.size()));
    EXPECT_THAT(inPlace, Pointwise(NanSensitiveFloatEq(), below));

    // Both bounds: a NaN element is below nothing and above nothing, so it takes the low value.
    std::vector<float> both(source.size());
    ASSERT_EQ(thresholdLessGreater(source.data(), both.data(), static_cast<int32_t>(source.size()), -1.0f, -1.0f,
                                   1.0f, 1.0f),
              status::ok);
    EXPECT_THAT(both, Pointwise(NanSensitiveFloatEq(),
                                std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f}));
}

TEST(VectorOps, ThresholdBoundsInTheWrongOrderRaise)
{
    const std::vector<float> source{0.0f, 1.0f};
    std::vector<float> d(2, 5.0f);
    // A low bound of 1 above a high bound of -1 is refused with the threshold status before
    // anything is written, so the destination keeps 5 and 5. guardedCall turns the same status
    // into an exception.
    EXPECT_EQ(thresholdLessGreater(source.data(), d.data(), 2, 1.0f, 0.0f, -1.0f, 0.0f), status::thresholdError);
    EXPECT_THAT(d, ElementsAre(5.0f, 5.0f));
    try
    {
        guardedCall(2, [&] { return thresholdLessGreater(source.data(), d.data(), 2, 1.0f, 0.0f, -1.0f, 0.0f); });
        ADD_FAILURE() << "expected an exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "IPP exception: ippStsThresholdErr: Invalid threshold bounds");
    }
}

// ---- Copies ---------------------------------------------------------------------

TEST(VectorOps, OverlappingCopiesMatchACopyThroughATemporary)
{
    struct Row
    {
        int32_t from;
        int32_t to;
        int32_t count;
    };
    // The rows cover a forward and a backward overlap of a few elements, overlaps of one element,
    // and a copy onto itself. The expectation is built through a temporary, so it holds the source
    // as it was before any element moved.
    const Row rows[] = {{2, 5, 20}, {5, 2, 20}, {0, 1, 33}, {1, 0, 33}, {3, 3, 10}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE("from " + std::to_string(row.from) + " to " + std::to_string(row.to));
        std::vector<float> buffer(40);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<float>(i);
        auto expected = buffer;
        const std::vector<float> temporary(expected.begin() + row.from, expected.begin() + row.from + row.count);
        std::copy(temporary.begin(), temporary.end(), expected.begin() + row.to);

        copySamples(buffer.data() + row.from, buffer.data() + row.to, row.count);
        EXPECT_EQ(buffer, expected);
    }
}

// Complex and double copies at each length land one element into a larger destination. The leading
// sentinel must survive, and everything after it must equal the source.
TEST(VectorOps, CopySamplesCopiesEveryElementType)
{
    for (int32_t len : kLengths)
    {
        SCOPED_TRACE(len);
        const size_t n = static_cast<size_t>(len);
        std::vector<Complex32> complexSource(n);
        std::vector<double> doubleSource(n);
        for (size_t i = 0; i < n; ++i)
        {
            complexSource[i] = Complex32(static_cast<float>(i), -static_cast<float>(i) - 0.5f);
            doubleSource[i] = 1.0 / (static_cast<double>(i) + 3.0);
        }
        std::vector<Complex32> complexDestination(n + 1, Complex32(kSentinel, kSentinel));
        std::vector<double> doubleDestination(n + 1, kSentinel);
        copySamples(complexSource.data(), complexDestination.data() + 1, len);
        copySamples(doubleSource.data(), doubleDestination.data() + 1, len);
        EXPECT_EQ(complexDestination[0], Complex32(kSentinel, kSentinel));
        EXPECT_EQ(doubleDestination[0], kSentinel);
        EXPECT_EQ(std::vector<Complex32>(complexDestination.begin() + 1, complexDestination.end()), complexSource);
        EXPECT_EQ(std::vector<double>(doubleDestination.begin() + 1, doubleDestination.end()), doubleSource);
    }
}

// A count whose byte size does not fit the kit's 32-bit size is refused, never wrapped
// into a smaller copy.
TEST(VectorOps, CopyWhoseByteCountOverflowsIsRefused)
{
    float element = 1.0f;
    try
    {
        // 0x40000001 floats is 0x100000004 bytes, which does not fit in 32 bits. Wrapped, it would
        // become 4 bytes, one float, and the copy would succeed quietly; instead the size error
        // must be raised.
        copySamples(&element, &element, 0x40000001);
        ADD_FAILURE() << "expected an exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "IPP exception: ippStsSizeErr: Incorrect value for data size");
    }
}

// ---- Reductions -----------------------------------------------------------------

TEST(VectorOps, ReductionsMatchDoublePrecisionSums)
{
    std::mt19937 random(7);
    for (int32_t len : kLengths)
    {
        // Length 0 is skipped because the raw reductions refuse it with the size error, as a later
        // test shows.
        if (len == 0)
            continue;
        for (int32_t offset : {0, 1, 3})
        {
            SCOPED_TRACE("len " + std::to_string(len) + ", offset " + std::to_string(offset));
            const size_t size = static_cast<size_t>(len + offset);
            const auto a = randomValues(random, size, -2.0f, 2.0f);
            const auto b = randomValues(random, size, -2.0f, 2.0f);
            double sum = 0.0, dot = 0.0, squares = 0.0, magnitudes = 0.0;
            for (int32_t i = offset; i < len + offset; ++i)
            {
                const double x = a[static_cast<size_t>(i)], y = b[static_cast<size_t>(i)];
                sum += x;
                dot += x * y;
                squares += x * x;
                // |x| * (|y| + 1) equals |x*y| + |x|, so this one sum bounds both the sum of |x|
                // for vectorSum and the sum of |x*y| for dotProduct. With len 33, eps is 1.98e-6
                // times this total.
                magnitudes += std::fabs(x) * (std::fabs(y) + 1.0);
            }
            // Float accumulation over at most 33 terms of magnitude below 4: each partial
            // sum rounds by 2^-24 of the running magnitude, bounded by len * eps * sum |terms|.
            const double eps = 6.0e-8 * len;

            float result = 0.0f;
            ASSERT_EQ(vectorSum(a.data() + offset, len, &result, 1), status::ok);
            EXPECT_NEAR(result, sum, eps * magnitudes + 1e-7);
            ASSERT_EQ(dotProduct(a.data() + offset, b.data() + offset, len, &result), status::ok);
            EXPECT_NEAR(result, dot, eps * magnitudes + 1e-7);
            ASSERT_EQ(normL2(a.data() + offset, len, &result), status::ok);
            // The norm gets a relative bound of 1e-6 on max(1, expected).
            EXPECT_NEAR(result, std::sqrt(squares), 1e-6 * std::max(1.0, std::sqrt(squares)));

            std::vector<double> da(a.begin(), a.end()), db(b.begin(), b.end());
            double doubleResult = 0.0;
            ASSERT_EQ(dotProductDouble(da.data() + offset, db.data() + offset, len, &doubleResult), status::ok);
            // Double accumulation of float-exact products: only double roundings remain.
            EXPECT_NEAR(doubleResult, dot, 1e-12);
        }
    }
}

TEST(VectorOps, ReductionsWithNullResultRaiseThroughTheStatusRule)
{
    const float x = 1.0f;
    // Raw reductions return the null-pointer status for a null result pointer and the size error
    // for length 0; they do not raise.
    EXPECT_EQ(vectorSum(&x, 1, nullptr, 1), status::nullPointer);
    EXPECT_EQ(dotProduct(&x, &x, 1, nullptr), status::nullPointer);
    EXPECT_EQ(normL2(&x, 1, nullptr), status::nullPointer);
    float result = 0.0f;
    EXPECT_EQ(vectorSum(&x, 0, &result, 1), status::sizeError);
}

// ---- Conversions and decimation ------------------------------------------------

TEST(VectorOps, ConversionsWidenExactlyAndNarrowWithSaturation)
{
    const std::vector<float> floats{0.1f, -3.5f, 1e-30f, FLT_MAX, -kInf, kNaN, 0.0f};
    std::vector<double> widened(floats.size());
    // Widening must reproduce each float exactly, with NaN checked by isnan because NaN never
    // equals itself.
    ASSERT_EQ(convertFloatToDouble(floats.data(), widened.data(), static_cast<int32_t>(floats.size())), status::ok);
    for (size_t i = 0; i < floats.size(); ++i)
    {
        SCOPED_TRACE(i);
        if (std::isnan(floats[i]))
        {
            EXPECT_TRUE(std::isnan(widened[i]));
        }
        else
        {
            EXPECT_EQ(widened[i], static_cast<double>(floats[i]));
        }
    }

    const std::vector<double> doubles{0.1, -3.5, 1e39, -1e39, std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(), 3.4028234663852886e38,
                                      std::numeric_limits<double>::quiet_NaN(), 1e-50};
    std::vector<float> narrowed(doubles.size());
    // Narrowing saturates: finite values beyond float range and infinities become FLT_MAX or
    // -FLT_MAX, and 1e-50 rounds to zero.
    ASSERT_EQ(convertDoubleToFloat(doubles.data(), narrowed.data(), static_cast<int32_t>(doubles.size())),
              status::ok);
    EXPECT_THAT(narrowed, Pointwise(NanSensitiveFloatEq(), std::vector<float>{0.1f, -3.5f, FLT_MAX, -FLT_MAX, FLT_MAX,
                                                                              -FLT_MAX, FLT_MAX, kNaN, 0.0f}));
}

// The converter narrows through its table's path: every path must give the portable floats
// bit for bit (clamping and one rounding are exact per element), NaNs included, at every
// length and alignment, and write nothing past the end.
TEST(VectorOps, NarrowingPathsMatchThePortableOneBitForBit)
{
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    constexpr double kMax = static_cast<double>(FLT_MAX);
    // 1 + 2^-24 lies exactly halfway between two floats and must round to even. The 2^-40 variant
    // lies just above halfway, and 1 + 3 * 2^-24 is a halfway case that rounds up. FLT_MIN / 3 and
    // 1e-46 fall among or below the subnormals.
    const double specials[] = {
        0.0, -0.0, kInfinity, -kInfinity, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        kMax, -kMax, std::nextafter(kMax, kInfinity), -std::nextafter(kMax, kInfinity), 3.4028235677973366e38, 1e300, -1e300,
        static_cast<double>(FLT_MIN), static_cast<double>(FLT_MIN) / 3.0, 1e-46, -1e-46, 1e-50,
        std::numeric_limits<double>::denorm_min(), 1.0 + 0x1p-24, 1.0 + 0x1p-24 + 0x1p-40, 1.0 + 3 * 0x1p-24,
        -(1.0 + 0x1p-24), 0.1, -3.5};
    constexpr int32_t kSpecialCount = static_cast<int32_t>(sizeof(specials) / sizeof(specials[0]));
    constexpr int32_t kNarrowLengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, kSpecialCount, 100};
    constexpr int32_t kNarrowOffsets[] = {0, 1, 3};
    constexpr int32_t kRoom = 128;
    // Compares raw bit patterns, so the sign of zero and NaN sign and payload must match as well,
    // which a value comparison would not check.
    const auto bits = [](float f) {
        uint32_t u = 0;
        std::memcpy(&u, &f, sizeof u);
        return u;
    };
    std::mt19937 rng(37);
    std::uniform_real_distribution<double> wide(-4e38, 4e38);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const InstructionSet set : {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512})
    {
        // Paths this CPU cannot run are skipped, so a machine without some instruction sets covers
        // only the rest.
        if (!instructionSetSupported(set))
            continue;
        const ConvertDoubleToFloatFn narrow = doubleDotProducts(set).narrow;
        SCOPED_TRACE("instruction set " + std::to_string(static_cast<int>(set)));
        float unused = kSentinel;
        // A length of 0 or less gives the size error, and a null source or destination gives the
        // null-pointer status; none of these calls writes to the destination.
        EXPECT_EQ(narrow(specials, &unused, 0), status::sizeError);
        EXPECT_EQ(narrow(specials, &unused, -1), status::sizeError);
        EXPECT_EQ(narrow(nullptr, &unused, 1), status::nullPointer);
        EXPECT_EQ(narrow(specials, nullptr, 1), status::nullPointer);
        EXPECT_EQ(unused, kSentinel);
        for (const int32_t len : kNarrowLengths)
            for (const int32_t offset : kNarrowOffsets)
            {
                SCOPED_TRACE("length " + std::to_string(len) + ", offset " + std::to_string(offset));
                std::vector<double> source(kRoom);
                // Every third element is a special value; the others are drawn either from ±4e38,
                // partly beyond float range, or from (-1, 1).
                for (int32_t i = 0; i < kRoom; ++i)
                    source[i] = i % 3 == 0 ? specials[(i / 3) % kSpecialCount] : (i % 3 == 1 ? wide(rng) : unit(rng));
                // The specials in every lane position as well, from the first element on.
                for (int32_t i = 0; i < kSpecialCount && i < len; ++i)
                    source[offset + i] = specials[(i + offset) % kSpecialCount];
                std::vector<float> expected(kRoom, kSentinel);
                std::vector<float> actual(kRoom, kSentinel);
                // Both converters read the same source at the same offset. Comparing all kRoom
                // elements also checks that the sentinels beyond the written range are untouched.
                ASSERT_EQ(convertDoubleToFloat(source.data() + offset, expected.data() + offset, len), status::ok);
                ASSERT_EQ(narrow(source.data() + offset, actual.data() + offset, len), status::ok);
                for (int32_t i = 0; i < kRoom; ++i)
                {
                    SCOPED_TRACE("element " + std::to_string(i));
                    EXPECT_EQ(bits(actual[i]), bits(expected[i]));
                }
            }
    }
}

TEST(VectorOps, DownsampleKeepsEveryFactorthSampleFromThePhase)
{
    std::vector<float> source(10);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float>(i);
    struct Row
    {
        int32_t factor;
        int32_t phase;
        std::vector<float> expected;
        int32_t nextPhase;
    };
    // phase is the index of the first kept sample, and afterwards it holds where the next block's
    // first kept sample falls. With factor 3 and phase 0 on 10 samples, indices 0, 3, 6 and 9 are
    // kept; the next would be 12, so the new phase is 12 - 10 = 2. With factor 12 and phase 11,
    // nothing is kept and the phase becomes 1.
    const Row rows[] = {
        {3, 0, {0, 3, 6, 9}, 2}, {3, 1, {1, 4, 7}, 0}, {3, 2, {2, 5, 8}, 1},
        {1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0}, {12, 11, {}, 1}, {10, 9, {9}, 9}, {4, 1, {1, 5, 9}, 3},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE("factor " + std::to_string(row.factor) + ", phase " + std::to_string(row.phase));
        std::vector<float> destination(10, kSentinel);
        // Starting count at -1 makes a call that never sets it fail the size check.
        int32_t count = -1;
        int32_t phase = row.phase;
        ASSERT_EQ(downsample(source.data(), 10, destination.data(), &count, row.factor, &phase), status::ok);
        ASSERT_EQ(count, static_cast<int32_t>(row.expected.size()));
        EXPECT_EQ(std::vector<float>(destination.begin(), destination.begin() + count), row.expected);
        EXPECT_EQ(phase, row.nextPhase);
        // Nothing may be written beyond the returned count.
        for (size_t i = static_cast<size_t>(count); i < destination.size(); ++i)
            EXPECT_EQ(destination[i], kSentinel);
    }
}

TEST(VectorOps, DownsampleInBlocksMatchesDownsamplingTheWhole)
{
    std::mt19937 random(5);
    const auto source = randomValues(random, 100, -1.0f, 1.0f);
    // The block lengths add up to 100, the source length, which the position check confirms.
    const int32_t blockLengths[] = {1, 2, 7, 3, 16, 5, 1, 30, 35};
    for (int32_t factor : {1, 2, 3, 4, 7})
    {
        SCOPED_TRACE(factor);
        std::vector<float> expected;
        for (size_t i = 0; i < source.size(); i += static_cast<size_t>(factor))
            expected.push_back(source[i]);

        std::vector<float> collected;
        int32_t phase = 0;
        size_t position = 0;
        for (int32_t length : blockLengths)
        {
            // A block can keep at most as many samples as it has, which bounds the output buffer
            // for every factor used.
            std::vector<float> out(static_cast<size_t>(length));
            int32_t count = 0;
            // guardedCall raises on any error status. The phase carried from call to call is what
            // makes the blocks join without gaps or repeats.
            guardedCall(length, [&] {
                return downsample(source.data() + position, length, out.data(), &count, factor, &phase);
            });
            collected.insert(collected.end(), out.begin(), out.begin() + count);
            position += static_cast<size_t>(length);
        }
        ASSERT_EQ(position, source.size());
        EXPECT_EQ(collected, expected);
    }
}

TEST(VectorOps, DownsampleRefusesABadFactorOrPhase)
{
    const std::vector<float> source(8, 1.0f);
    std::vector<float> destination(8);
    int32_t count = 0;
    struct Row
    {
        int32_t factor;
        int32_t phase;
        VectorStatus expected;
        const char* text;
    };
    // Factors of 0 or less, and phases outside [0, factor), are refused with their statuses;
    // guardedCall raises them with the kit's text.
    const Row rows[] = {
        {0, 0, status::sampleFactorError, "IPP exception: ippStsSampleFactorErr: Incorrect value for the sample factor"},
        {-2, 0, status::sampleFactorError, "IPP exception: ippStsSampleFactorErr: Incorrect value for the sample factor"},
        {3, 3, status::samplePhaseError, "IPP exception: ippStsSamplePhaseErr: Incorrect value for the sample phase"},
        {3, -1, status::samplePhaseError, "IPP exception: ippStsSamplePhaseErr: Incorrect value for the sample phase"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE("factor " + std::to_string(row.factor) + ", phase " + std::to_string(row.phase));
        int32_t phase = row.phase;
        EXPECT_EQ(downsample(source.data(), 8, destination.data(), &count, row.factor, &phase), row.expected);
        try
        {
            guardedCall(8, [&] { return downsample(source.data(), 8, destination.data(), &count, row.factor, &phase); });
            ADD_FAILURE() << "expected an exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), row.text);
        }
    }
}

// ---- Complex operations ---------------------------------------------------------

using ComplexD = std::complex<double>;

std::vector<Complex32> randomComplex(std::mt19937& random, size_t n)
{
    // Real and imaginary parts are each drawn from [-2, 2).
    std::uniform_real_distribution<float> distribution(-2.0f, 2.0f);
    std::vector<Complex32> values(n);
    for (auto& v : values)
        v = Complex32(distribution(random), distribution(random));
    return values;
}

void expectComplexClose(const Complex32* actual, const std::vector<ComplexD>& expected, double tolerance)
{
    EXPECT_TRUE(test::elementsNear(expected.size(), actual, expected, test::relativeBound(expected, tolerance), "index"));
}

TEST(VectorOps, ComplexOperationsMatchPlainLoops)
{
    std::mt19937 random(31);
    const Complex32 constant(0.5f, -1.25f);
    // A complex product rounds each of its two products and their sum: a few float
    // roundings on values of magnitude below 16.
    constexpr double kProductTolerance = 4.0e-7;
    for (int32_t len : kLengths)
        for (const auto& offsets : kOffsets)
        {
            if (len == 0)
                continue;
            SCOPED_TRACE(describe(len, offsets));
            const size_t n = static_cast<size_t>(len);
            // The sources get four spare elements and the destination eight, which covers the
            // largest offsets and leaves room for a trailing sentinel.
            const auto a = randomComplex(random, n + 4);
            const auto b = randomComplex(random, n + 4);
            const Complex32* pa = a.data() + offsets.a;
            const Complex32* pb = b.data() + offsets.b;
            std::vector<Complex32> d(n + 8, Complex32(kSentinel, kSentinel));
            Complex32* pd = d.data() + offsets.d;

            std::vector<ComplexD> sum(n), product(n), scaled(n);
            for (size_t i = 0; i < n; ++i)
            {
                const ComplexD x(pa[i].real(), pa[i].imag()), y(pb[i].real(), pb[i].imag());
                sum[i] = x + y;
                product[i] = x * y;
                scaled[i] = x * ComplexD(constant.real(), constant.imag());
            }
            // The three operations write the same destination in turn, and each result is checked
            // before the next one overwrites it.
            ASSERT_EQ(complexAdd(pa, pb, pd, len), status::ok);
            expectComplexClose(pd, sum, kOneRounding * 2);
            ASSERT_EQ(complexMultiply(pa, pb, pd, len), status::ok);
            expectComplexClose(pd, product, kProductTolerance);
            ASSERT_EQ(complexMultiplyConst(pa, constant, pd, len), status::ok);
            expectComplexClose(pd, scaled, kProductTolerance);
            // Only the element right after the destination is checked for a sentinel, plus d[0]
            // when the offset leaves room before it.
            EXPECT_EQ(d[static_cast<size_t>(offsets.d) + n], Complex32(kSentinel, kSentinel));
            if (offsets.d > 0)
            {
                EXPECT_EQ(d[0], Complex32(kSentinel, kSentinel));
            }

            std::vector<float> magnitude(n), phase(n);
            ASSERT_EQ(complexMagnitude(pa, magnitude.data(), len), status::ok);
            ASSERT_EQ(complexPhase(pa, phase.data(), len), status::ok);
            std::vector<double> expectedMagnitude(n), expectedPhase(n);
            for (size_t i = 0; i < n; ++i)
            {
                expectedMagnitude[i] = std::hypot(static_cast<double>(pa[i].real()), static_cast<double>(pa[i].imag()));
                expectedPhase[i] = std::atan2(static_cast<double>(pa[i].imag()), static_cast<double>(pa[i].real()));
            }
            // Square root of a sum of squares: one rounding into float. The phase goes
            // through the C library's float atan2 (a couple of ulps of pi).
            expectClose(magnitude.data(), expectedMagnitude, kOneRounding * 2);
            expectClose(phase.data(), expectedPhase, kLibm);

            std::vector<Complex32> polar(n);
            ASSERT_EQ(polarToComplex(magnitude.data(), phase.data(), polar.data(), len), status::ok);
            std::vector<ComplexD> expectedPolar(n);
            for (size_t i = 0; i < n; ++i)
                expectedPolar[i] = std::polar(static_cast<double>(magnitude[i]), static_cast<double>(phase[i]));
            // Float cosine and sine, then one product each.
            expectComplexClose(polar.data(), expectedPolar, 1.0e-6);
        }
}

TEST(VectorOps, ComplexMultiplyDoesNotConjugate)
{
    const std::vector<Complex32> a{{0.0f, 1.0f}, {1.0f, 2.0f}};
    const std::vector<Complex32> b{{0.0f, 1.0f}, {3.0f, -1.0f}};
    std::vector<Complex32> d(2);
    ASSERT_EQ(complexMultiply(a.data(), b.data(), d.data(), 2), status::ok);
    // i * i = -1, and (1+2i)(3-i) = 3 - i + 6i + 2 = 5+5i. With the first operand conjugated, the
    // first product would instead be 1.
    EXPECT_EQ(d[0], Complex32(-1.0f, 0.0f));
    EXPECT_EQ(d[1], Complex32(5.0f, 5.0f));
}

// ---- Aligned allocation and load-time set-up -----------------------------------

TEST(AlignedMalloc, RefusesEmptyAndOversizedRequestsWithNull)
{
    // Sizes of zero or less, and sizes above kMaxAlignedBytes, return null without raising;
    // freeing null is accepted.
    for (int32_t bytes :
         {0, -1, std::numeric_limits<int32_t>::min(), kMaxAlignedBytes + 1, std::numeric_limits<int32_t>::max()})
    {
        SCOPED_TRACE(bytes);
        void* block = nullptr;
        EXPECT_NO_THROW(block = alignedMalloc(bytes));
        EXPECT_THAT(block, IsNull());
    }
    EXPECT_NO_THROW(alignedFree(nullptr));
}

TEST(AlignedMalloc, BlocksStartOn64ByteBoundariesAndHoldTheirSize)
{
    // Sizes just under, at and over 64 check that every requested byte is writable, whatever
    // rounding the allocator does.
    for (int32_t bytes : {1, 3, 63, 64, 65, 1000, 4096})
    {
        SCOPED_TRACE(bytes);
        auto* block = static_cast<unsigned char*>(alignedMalloc(bytes));
        ASSERT_THAT(block, NotNull());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
        for (int32_t i = 0; i < bytes; ++i)
            block[i] = static_cast<unsigned char>(i);
        EXPECT_EQ(block[bytes - 1], static_cast<unsigned char>(bytes - 1));
        alignedFree(block);
    }
}

#if defined(__linux__) && !defined(TOVEL_TEST_UNDER_ASAN)
// Run in a child process whose address space is capped at 1 GiB: the largest request
// within the limit cannot be served and raises std::bad_alloc, while the first request
// beyond it still yields null without an exception.
TEST(AlignedMallocDeathTest, PositiveSizeThatCannotBeServedRaisesBadAlloc)
{
    // Inside the child, exit code 3 means the limit could not be set, 4 that the oversize request
    // did not return null, and 5 that the largest request was served. Only 0, reached through
    // std::bad_alloc, passes. std::_Exit ends the child at once, without running exit handlers.
    EXPECT_EXIT(
        {
            rlimit cap{};
            cap.rlim_cur = cap.rlim_max = rlim_t{1} << 30;
            if (setrlimit(RLIMIT_AS, &cap) != 0)
                std::_Exit(3);
            if (alignedMalloc(kMaxAlignedBytes + 1) != nullptr)
                std::_Exit(4);
            try
            {
                void* block = alignedMalloc(kMaxAlignedBytes);
                alignedFree(block);
                std::_Exit(5);
            }
            catch (const std::bad_alloc&)
            {
                std::_Exit(0);
            }
        },
        testing::ExitedWithCode(0), "");
}
#endif

#if defined(__SSE__) || defined(_M_X64)
// The load-time set-up switches flush-to-zero and denormals-are-zero on for the calling
// thread. The test restores the thread's control register afterwards.
TEST(VectorLibraryInit, FlushesDenormalsOnTheCallingThread)
{
    // Saves the thread's SSE control and status register, which initializeVectorLibrary changes.
    const unsigned int savedControl = _mm_getcsr();
    initializeVectorLibrary();

    // The volatile operands stop the compiler from folding the products at compile time, where the
    // control register would have no effect.
    volatile float smallestNormal = FLT_MIN;
    volatile float half = 0.5f;
    // FLT_MIN * 0.5 is below the smallest normal float, so flush-to-zero turns it into 0 instead
    // of a denormal. The denormal times 1 shows that denormal inputs are read as 0.
    const float flushedResult = smallestNormal * half;
    volatile float denormal = std::numeric_limits<float>::denorm_min();
    volatile float one = 1.0f;
    const float flushedOperand = denormal * one;

    // The register is restored before the checks, so later tests on this thread run with the
    // earlier settings whatever the checks find.
    _mm_setcsr(savedControl);
    EXPECT_EQ(flushedResult, 0.0f) << "a denormal result was not flushed to zero";
    EXPECT_EQ(flushedOperand, 0.0f) << "a denormal operand was not read as zero";
}
#endif

} // namespace
} // namespace tovel

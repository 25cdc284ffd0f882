/*
 * Tests the free reader and writer functions that convert float samples to and from packed
 * little-endian buffers in seven formats, and the SampleFormatConverter object that installs them.
 * allFormats ties each format code to its width and function pair, and the helpers below decode
 * and encode stored integers independently, so that the converters are never checked against
 * themselves. Writers are compared with worked tables and a direct reference formula, readers with
 * exact scaled values. Round trips, strides, counts of zero or less, refused strides and init
 * follow. The float-format tests repeat under each floating-point mode from the support header,
 * where the shipped mode reads subnormals as zero.
 */
#include "signal/SampleFormatConverter.h"

#include "support/FloatModes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using Bytes = std::vector<unsigned char>;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Fill byte for output buffers: a byte that still holds it after a call was not written.
constexpr unsigned char kSentinel = 0xA5;

// One format's code, display name, bytes per stored sample, and its free reader and writer.
struct FormatInfo
{
    int32_t code;
    const char* name;
    int32_t bytes;
    SampleFormatConverter::Reader reader;
    SampleFormatConverter::Writer writer;
};

// formatInfo indexes this vector by the format code itself, so the entries must stay in code
// order. A code outside it makes at() throw std::out_of_range.
const std::vector<FormatInfo>& allFormats()
{
    static const std::vector<FormatInfo> formats{
        {SampleFormat::UInt8, "UInt8", 1, readUInt8, writeUInt8},
        {SampleFormat::Int8, "Int8", 1, readInt8, writeInt8},
        {SampleFormat::Int16, "Int16", 2, readInt16, writeInt16},
        {SampleFormat::Int24, "Int24", 3, readInt24, writeInt24},
        {SampleFormat::Int32, "Int32", 4, readInt32, writeInt32},
        {SampleFormat::Float32, "Float32", 4, readFloat32, writeFloat32},
        {SampleFormat::Float64, "Float64", 8, readFloat64, writeFloat64},
    };
    return formats;
}

const FormatInfo& formatInfo(int32_t code)
{
    return allFormats().at(static_cast<size_t>(code));
}

// Stored integer sample `index` of a little-endian buffer, decoded here independently of
// the converters (UInt8 as unsigned, the others sign-extended from their width).
int64_t storedInteger(const Bytes& buffer, int32_t code, size_t index)
{
    const size_t width = static_cast<size_t>(formatInfo(code).bytes);
    uint64_t raw = 0;
    for (size_t b = 0; b < width; ++b)
        raw |= static_cast<uint64_t>(buffer[index * width + b]) << (8 * b);
    if (code == SampleFormat::UInt8)
        return static_cast<int64_t>(raw);
    // Flipping the sign bit and then subtracting it sign-extends. For Int16, 0xFFFF gives 0x7FFF -
    // 0x8000 = -1, and 0x7FFF gives 0xFFFF - 0x8000 = 32767.
    const uint64_t signBit = uint64_t{1} << (8 * width - 1);
    return static_cast<int64_t>(raw ^ signBit) - static_cast<int64_t>(signBit);
}

// Keeps the low width bytes of the value's two's-complement form, lowest first, and drops the
// higher bytes. For example, -1 as Int24 becomes three 0xFF bytes.
Bytes encodeInteger(int64_t value, int32_t code)
{
    const size_t width = static_cast<size_t>(formatInfo(code).bytes);
    Bytes out(width);
    for (size_t b = 0; b < width; ++b)
        out[b] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * b));
    return out;
}

// Reference writer: the direct formula with the C library's nearbyint (ties to even under
// the default rounding mode) instead of the converters' rounding bias.
int64_t referenceStored(int32_t code, float x)
{
    double v = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    switch (code)
    {
    case SampleFormat::UInt8:
        // UInt8 is centred on 127: -1 maps to -1 and clamps to 0, 0 maps to 127, and +1 maps to
        // 255. The first three formats scale in float, as the converters are expected to.
        v = static_cast<double>(x * 128.0f + 127.0f), lo = 0, hi = 255;
        break;
    case SampleFormat::Int8:
        v = static_cast<double>(x * 128.0f), lo = -128, hi = 127;
        break;
    case SampleFormat::Int16:
        v = static_cast<double>(x * 32768.0f), lo = -32768, hi = 32767;
        break;
    default: // Int24 and Int32 scale in double
        // Int24 is worked out as a 32-bit value and narrowed at the end. A float times 2^31 is
        // exact in double, and +1.0 gives 2147483648, which the clamp brings down to 2147483647.
        v = static_cast<double>(x) * 2147483648.0, lo = -2147483648.0, hi = 2147483647.0;
        break;
    }
    // The clamp comes before rounding and the cast, so infinities and out-of-range inputs reach
    // int64_t already inside the stored range.
    v = v < lo ? lo : (v > hi ? hi : v);
    // The current mode is left at round-to-nearest, so this rounds ties to even. For Int24, the
    // floor division then maps r = -1 to -1, r = 255 to 0 and r = 256 to 1.
    const auto r = static_cast<int64_t>(std::nearbyint(v));
    // 24-bit storage keeps the top three bytes: an arithmetic shift, i.e. floor division.
    return code == SampleFormat::Int24 ? (r >= 0 ? r / 256 : -((-r + 255) / 256)) : r;
}

// ---- Writers ------------------------------------------------------------------------

struct WriteRow
{
    // Format under test, the float given to the writer, and the integer the written bytes must
    // decode to.
    int32_t code;
    float input;
    int64_t stored;
};

std::string describe(const WriteRow& row)
{
    return std::string(formatInfo(row.code).name) + " <- " + std::to_string(row.input);
}

TEST(SampleFormatWriters, StoreTheScaledClampedValueRoundedHalfToEven)
{
    // Worked ties: for UInt8, 0.5/128 gives 0.5 + 127 = 127.5, which goes to the even 128, and
    // -0.5/128 gives 126.5, which goes to 126. For Int24, -0.5/2^23 scales to -128 in 32 bits, and
    // the floor of -128/256 is -1.
    const WriteRow rows[] = {
        // extremes, and out-of-range input clamping to them
        {SampleFormat::UInt8, -1.0f, 0}, {SampleFormat::UInt8, 1.0f, 255}, {SampleFormat::UInt8, 0.0f, 127},
        {SampleFormat::UInt8, 2.0f, 255}, {SampleFormat::UInt8, -2.0f, 0}, {SampleFormat::UInt8, kInf, 255},
        {SampleFormat::UInt8, -kInf, 0},
        {SampleFormat::Int8, -1.0f, -128}, {SampleFormat::Int8, 1.0f, 127}, {SampleFormat::Int8, 0.0f, 0},
        {SampleFormat::Int8, 2.0f, 127}, {SampleFormat::Int8, -kInf, -128},
        {SampleFormat::Int16, -1.0f, -32768}, {SampleFormat::Int16, 1.0f, 32767}, {SampleFormat::Int16, 0.0f, 0},
        {SampleFormat::Int16, -2.0f, -32768}, {SampleFormat::Int16, kInf, 32767},
        {SampleFormat::Int24, -1.0f, -8388608}, {SampleFormat::Int24, 1.0f, 8388607}, {SampleFormat::Int24, 0.0f, 0},
        {SampleFormat::Int24, 2.0f, 8388607}, {SampleFormat::Int24, -kInf, -8388608},
        {SampleFormat::Int32, -1.0f, -2147483648LL}, {SampleFormat::Int32, 1.0f, 2147483647},
        {SampleFormat::Int32, 0.0f, 0}, {SampleFormat::Int32, -2.0f, -2147483648LL},
        {SampleFormat::Int32, kInf, 2147483647},
        // UInt8: ties around the 127 offset
        {SampleFormat::UInt8, 0.5f / 128.0f, 128}, {SampleFormat::UInt8, -0.5f / 128.0f, 126},
        {SampleFormat::UInt8, -0.5f, 63},
        // Int16: ties go to the even neighbour
        {SampleFormat::Int16, 0.5f / 32768.0f, 0}, {SampleFormat::Int16, 1.5f / 32768.0f, 2},
        {SampleFormat::Int16, 2.5f / 32768.0f, 2}, {SampleFormat::Int16, -0.5f / 32768.0f, 0},
        {SampleFormat::Int16, -1.5f / 32768.0f, -2},
        // Int24: the lowest byte of the 32-bit result is dropped, not rounded
        {SampleFormat::Int24, 1.0f / 8388608.0f, 1}, {SampleFormat::Int24, 0.5f / 8388608.0f, 0},
        {SampleFormat::Int24, -0.5f / 8388608.0f, -1}, {SampleFormat::Int24, -1e-9f, -1},
        {SampleFormat::Int24, 1e-9f, 0},
        // Int32: ties to even at the last place
        {SampleFormat::Int32, 0.5f / 2147483648.0f, 0}, {SampleFormat::Int32, 1.5f / 2147483648.0f, 2},
        {SampleFormat::Int32, -2.5f / 2147483648.0f, -2},
    };
    for (const WriteRow& row : rows)
    {
        SCOPED_TRACE(describe(row));
        const FormatInfo& info = formatInfo(row.code);
        // The buffer is exactly one sample wide, so storedInteger decodes only the bytes the
        // writer produced.
        Bytes stored(static_cast<size_t>(info.bytes), kSentinel);
        // A writer takes the source floats, the destination bytes, a count and a stride counted in
        // destination samples.
        info.writer(&row.input, stored.data(), 1, 1);
        EXPECT_EQ(storedInteger(stored, row.code, 0), row.stored);
    }
}

TEST(SampleFormatWriters, Int24StoresTheExtremesLowByteFirst)
{
    Bytes stored(6, kSentinel);
    const float extremes[] = {-1.0f, 1.0f};
    writeInt24(extremes, stored.data(), 2, 1);
    // -8388608 is 0x800000 and 8388607 is 0x7FFFFF, each written with its lowest byte first.
    EXPECT_THAT(stored, testing::ElementsAre(0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F));
}

TEST(SampleFormatWriters, IntegerFormatsMatchTheDirectFormulaOnRandomAndTieInputs)
{
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<float> wide(-1.2f, 1.2f);
    std::uniform_int_distribution<int32_t> halfSteps(-600, 600);
    const int32_t codes[] = {SampleFormat::UInt8, SampleFormat::Int8, SampleFormat::Int16, SampleFormat::Int24,
                             SampleFormat::Int32};
    const float fullScale[] = {128.0f, 128.0f, 128.0f, 32768.0f, 8388608.0f, 2147483648.0f};
    for (int32_t code : codes)
    {
        SCOPED_TRACE(formatInfo(code).name);
        std::vector<float> input;
        for (int i = 0; i < 2000; ++i)
            input.push_back(wide(rng));
        // Exact half steps of the format's quantum hit every kind of tie.
        const float quantum = 1.0f / fullScale[static_cast<size_t>(code)];
        for (int i = 0; i < 2000; ++i)
            input.push_back(static_cast<float>(halfSteps(rng)) * 0.5f * quantum);
        const FormatInfo& info = formatInfo(code);
        // Interleaved as well as packed: the writers round in pieces, whose seams the
        // 4000 samples cross either way.
        for (const size_t stride : {size_t{1}, size_t{2}})
        {
            SCOPED_TRACE("stride " + std::to_string(stride));
            const auto width = static_cast<size_t>(info.bytes);
            // The buffer has room for stride slots per input, so the slots skipped after each
            // written sample can be checked for the sentinel.
            Bytes stored(stride * input.size() * width, kSentinel);
            info.writer(input.data(), stored.data(), static_cast<int32_t>(input.size()), static_cast<int32_t>(stride));
            for (size_t i = 0; i < input.size(); ++i)
            {
                ASSERT_EQ(storedInteger(stored, code, stride * i), referenceStored(code, input[i]))
                    << "first mismatch at index " << i << ", input " << input[i];
                // With stride 2, the slot after sample i belongs to no input and must still hold
                // the sentinel in every byte.
                for (size_t b = 0; stride > 1 && b < width; ++b)
                    ASSERT_EQ(stored[(stride * i + 1) * width + b], kSentinel) << "sample between written at " << i;
            }
        }
    }
}

// Float32 stores the bits; Float64 the exact double, which the shipped mode's
// denormals-are-zero makes +0 for a subnormal float.
TEST(SampleFormatWriters, FloatFormatsStoreTheValueExactly)
{
    // Index of 1e-40f in the input, the only subnormal float there.
    constexpr size_t kSubnormal = 4;
    const std::vector<float> input{0.0f, -0.0f, 1.0f, -3.5f, 1e-40f, FLT_MAX, -kInf, 0.1f};
    std::vector<double> exact(input.size());
    {
        // The exact doubles are taken with IEEE handling, so the subnormal converts to its true
        // value rather than to zero.
        test::ScopedFloatMode ieee(test::FloatMode::ieee);
        for (size_t i = 0; i < input.size(); ++i)
            exact[i] = static_cast<double>(input[i]);
    }
    for (test::FloatMode mode : test::kFloatModes)
    {
        SCOPED_TRACE(testing::PrintToString(mode));
        std::vector<double> expected64 = exact;
        // The subnormal is expected as +0 only when the shipped mode can really be switched on.
        // Otherwise the exact double is expected in every mode.
        if (mode == test::FloatMode::shipped && test::kFloatModesSwitchable)
            expected64[kSubnormal] = 0.0;
        Bytes stored32(input.size() * 4);
        Bytes stored64(input.size() * 8);
        {
            test::ScopedFloatMode scoped(mode);
            writeFloat32(input.data(), stored32.data(), static_cast<int32_t>(input.size()), 1);
            writeFloat64(input.data(), stored64.data(), static_cast<int32_t>(input.size()), 1);
        }
        for (size_t i = 0; i < input.size(); ++i)
        {
            SCOPED_TRACE(i);
            // The stored bytes are put back together little-endian and compared bit for bit with
            // memcpy'd expectations. This way -0.0 and +0.0 are told apart, and the subnormal must
            // match exactly.
            uint32_t bits32 = 0;
            uint64_t bits64 = 0;
            for (size_t b = 0; b < 4; ++b)
                bits32 |= static_cast<uint32_t>(stored32[i * 4 + b]) << (8 * b);
            for (size_t b = 0; b < 8; ++b)
                bits64 |= static_cast<uint64_t>(stored64[i * 8 + b]) << (8 * b);
            uint32_t expected32 = 0;
            std::memcpy(&expected32, &input[i], 4);
            uint64_t expectedBits64 = 0;
            std::memcpy(&expectedBits64, &expected64[i], 8);
            EXPECT_EQ(bits32, expected32);
            EXPECT_EQ(bits64, expectedBits64);
        }
    }
}

// ---- Readers ------------------------------------------------------------------------

struct ReadRow
{
    // Format, the integer encoded into the buffer, and the float the reader must produce from it.
    int32_t code;
    int64_t stored;
    float expected;
};

TEST(SampleFormatReaders, ScaleEachFormatToUnitRange)
{
    // UInt8 reads as (stored - 127) / 128, so 0 gives -0.9921875, 128 gives 0.0078125 and 255
    // gives 1. The signed formats divide by 2^(bits - 1), so their most negative value reads as
    // exactly -1 and their largest as just under 1.
    const ReadRow rows[] = {
        {SampleFormat::UInt8, 0, -0.9921875f}, {SampleFormat::UInt8, 127, 0.0f},
        {SampleFormat::UInt8, 128, 0.0078125f}, {SampleFormat::UInt8, 255, 1.0f},
        {SampleFormat::Int8, -128, -1.0f}, {SampleFormat::Int8, 127, 0.9921875f}, {SampleFormat::Int8, 0, 0.0f},
        {SampleFormat::Int16, -32768, -1.0f}, {SampleFormat::Int16, 32767, 0.999969482421875f},
        {SampleFormat::Int16, 1, 3.0517578125e-05f},
        {SampleFormat::Int24, -8388608, -1.0f}, {SampleFormat::Int24, 8388607, 0.99999988079071044921875f},
        {SampleFormat::Int24, -1, -1.0f / 8388608.0f},
        // 2147483647 rounds to the float 2^31 before scaling
        {SampleFormat::Int32, -2147483648LL, -1.0f}, {SampleFormat::Int32, 2147483647, 1.0f},
        {SampleFormat::Int32, 256, 256.0f / 2147483648.0f},
    };
    for (const ReadRow& row : rows)
    {
        SCOPED_TRACE(std::string(formatInfo(row.code).name) + " " + std::to_string(row.stored));
        const Bytes stored = encodeInteger(row.stored, row.code);
        // Starting at 99 shows whether the reader wrote the output at all.
        float out = 99.0f;
        formatInfo(row.code).reader(stored.data(), &out, 1, 1);
        EXPECT_EQ(out, row.expected);
    }
}

TEST(SampleFormatReaders, Float64RoundsToNearestFloatAndOverflowsToInfinity)
{
    const double halfwayAboveMax = 0x1.ffffffp127; // ties to the even neighbour, 2^128
    // 1e300 and -1e39 are beyond the float range and become infinities. The double just below the
    // halfway point rounds down to FLT_MAX, and -1e-50 underflows to a zero that keeps its minus
    // sign.
    const double input[] = {1e300, -1e39, halfwayAboveMax, std::nextafter(halfwayAboveMax, 0.0),
                            static_cast<double>(FLT_MAX), 0.1, -1e-50};
    const float expected[] = {kInf, -kInf, kInf, FLT_MAX, FLT_MAX, 0.1f, -0.0f};
    Bytes stored(sizeof(input));
    for (size_t i = 0; i < std::size(input); ++i)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &input[i], 8);
        for (size_t b = 0; b < 8; ++b)
            stored[i * 8 + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    std::vector<float> out(std::size(input));
    readFloat64(stored.data(), out.data(), static_cast<int32_t>(out.size()), 1);
    EXPECT_THAT(out, testing::ElementsAreArray(expected));
    // ElementsAreArray compares with ==, which treats -0.0 as equal to 0.0, so the sign of the
    // last element is checked on its own.
    EXPECT_TRUE(std::signbit(out.back()));
}

// ---- Round trips --------------------------------------------------------------------

TEST(SampleFormatRoundTrip, WritingWhatWasReadGivesBackEveryStoredValue)
{
    // Inclusive bounds of one format's stored values, and the step between the values tested.
    struct Range
    {
        int32_t code;
        int64_t lo;
        int64_t hi;
        int64_t step;
    };
    // Every value of the narrow formats; every 7th of the 24-bit range plus both ends.
    const Range ranges[] = {{SampleFormat::UInt8, 0, 255, 1},
                            {SampleFormat::Int8, -128, 127, 1},
                            {SampleFormat::Int16, -32768, 32767, 1},
                            {SampleFormat::Int24, -8388608, 8388607, 7}};
    for (const Range& r : ranges)
    {
        SCOPED_TRACE(formatInfo(r.code).name);
        const FormatInfo& info = formatInfo(r.code);
        std::vector<int64_t> values;
        for (int64_t v = r.lo; v <= r.hi; v += r.step)
            values.push_back(v);
        // Pushing r.hi again makes sure the top value is included whatever the step. Where the
        // loop already reached it, it is simply tested twice.
        values.push_back(r.hi);
        Bytes stored;
        for (int64_t v : values)
        {
            const Bytes one = encodeInteger(v, r.code);
            stored.insert(stored.end(), one.begin(), one.end());
        }
        const auto n = static_cast<int32_t>(values.size());
        std::vector<float> floats(values.size());
        // Reading every stored value and writing the floats back must reproduce each integer
        // exactly. The reader's scale and the writer's rounding therefore have to invert each
        // other for these widths.
        info.reader(stored.data(), floats.data(), n, 1);
        Bytes again(stored.size(), kSentinel);
        info.writer(floats.data(), again.data(), n, 1);
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(storedInteger(again, r.code, i), values[i]) << "first mismatch at index " << i;
    }
}

TEST(SampleFormatRoundTrip, Int32KeepsTheValueToFloatPrecision)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> any(std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max());
    // Fixed edge values: the minimum, the values around zero, and 2^24, up to which every integer
    // is exact in a float.
    std::vector<int64_t> values{std::numeric_limits<int32_t>::min(), -1, 0, 1, 16777216};
    for (int i = 0; i < 1000; ++i)
        values.push_back(any(rng));
    Bytes stored;
    for (int64_t v : values)
    {
        const Bytes one = encodeInteger(v, SampleFormat::Int32);
        stored.insert(stored.end(), one.begin(), one.end());
    }
    const auto n = static_cast<int32_t>(values.size());
    std::vector<float> floats(values.size());
    readInt32(stored.data(), floats.data(), n, 1);
    Bytes again(stored.size());
    writeInt32(floats.data(), again.data(), n, 1);
    for (size_t i = 0; i < values.size(); ++i)
    {
        // A float keeps 24 significant bits: up to half of 2^8 lost below 2^31, and the
        // top values clamp to 2147483647 after reading as 1.0.
        ASSERT_LE(std::llabs(storedInteger(again, SampleFormat::Int32, i) - values[i]), 128)
            << "first mismatch at index " << i;
    }
}

// Float32 copies bits, so it keeps a subnormal in either mode. Float64 converts through
// double: with denormals handled normally that is exact both ways, but in the shipped mode
// (denormals-are-zero, flush-to-zero) the conversion reads a subnormal float as zero, which
// comes back as +0; every other value is still exact.
TEST(SampleFormatRoundTrip, FloatFormatsGiveBackTheFloatsBitForBit)
{
    constexpr size_t kSubnormal = 4;
    const std::vector<float> input{0.0f, -0.0f, 1.0f, -3.5f, 1e-40f, FLT_MAX, -kInf, 0.1f, 123456.78f};
    for (test::FloatMode mode : test::kFloatModes)
        for (int32_t code : {SampleFormat::Float32, SampleFormat::Float64})
        {
            SCOPED_TRACE(testing::PrintToString(mode));
            SCOPED_TRACE(formatInfo(code).name);
            std::vector<float> expected = input;
            // As in the writer test, only a switchable shipped mode turns the subnormal into +0,
            // and only through Float64.
            if (mode == test::FloatMode::shipped && code == SampleFormat::Float64 && test::kFloatModesSwitchable)
                expected[kSubnormal] = 0.0f;
            const FormatInfo& info = formatInfo(code);
            Bytes stored(input.size() * static_cast<size_t>(info.bytes));
            std::vector<float> out(input.size(), 99.0f);
            {
                test::ScopedFloatMode scoped(mode);
                info.writer(input.data(), stored.data(), static_cast<int32_t>(input.size()), 1);
                info.reader(stored.data(), out.data(), static_cast<int32_t>(out.size()), 1);
            }
            // memcmp compares the bits, so the sign of -0.0 and the exact subnormal both count.
            ASSERT_EQ(std::memcmp(out.data(), expected.data(), expected.size() * sizeof(float)), 0)
                << "value 4 came back as " << out[kSubnormal];
        }
}

// ---- Strides, counts and bad arguments ----------------------------------------------

TEST(SampleFormatStrides, StrideTwoTouchesOnlyEverySecondSample)
{
    // Samples spread over the range, including -1 and an exact 0, so that every format writes
    // distinct bytes.
    const std::vector<float> input{-1.0f, -0.5f, 0.0f, 0.25f, 0.5f};
    const auto count = static_cast<int32_t>(input.size());
    for (const FormatInfo& info : allFormats())
    {
        SCOPED_TRACE(info.name);
        const auto width = static_cast<size_t>(info.bytes);
        // Stored buffer of 2 * count samples, all sentinel bytes before the write.
        Bytes strided(2 * input.size() * width, kSentinel);
        info.writer(input.data(), strided.data(), count, 2);
        Bytes planar(input.size() * width);
        info.writer(input.data(), planar.data(), count, 1);
        for (size_t i = 0; i < input.size(); ++i)
        {
            SCOPED_TRACE(i);
            for (size_t b = 0; b < width; ++b)
            {
                // Even slots of the strided buffer must hold the same bytes as the packed write,
                // and odd slots must keep the sentinel.
                EXPECT_EQ(strided[2 * i * width + b], planar[i * width + b]);
                EXPECT_EQ(strided[(2 * i + 1) * width + b], kSentinel) << "odd sample was written";
            }
        }
        // Reading every second sample gives the contiguous floats back, and as many.
        std::vector<float> fromStrided(input.size() + 1, 99.0f);
        info.reader(strided.data(), fromStrided.data(), count, 2);
        std::vector<float> fromPlanar(input.size());
        info.reader(planar.data(), fromPlanar.data(), count, 1);
        for (size_t i = 0; i < input.size(); ++i)
            EXPECT_EQ(fromStrided[i], fromPlanar[i]) << "at index " << i;
        EXPECT_EQ(fromStrided.back(), 99.0f) << "reader wrote past count";
    }
}

TEST(SampleFormatStrides, Float32StridedReaderHandlesWideStridesAndUnalignedBuffers)
{
    // Stride 3 over an aligned buffer, and the same samples one byte off alignment.
    const int32_t count = 6;
    const int32_t stride = 3;
    // Just enough floats that the last sample read sits at (count - 1) * stride = 15.
    std::vector<float> samples(static_cast<size_t>((count - 1) * stride + 1));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i) * 0.5f - 2.0f;
    // The same floats copied one byte into a byte buffer, so the reader's source address is not
    // float-aligned.
    Bytes shifted(samples.size() * 4 + 1);
    std::memcpy(shifted.data() + 1, samples.data(), samples.size() * 4);
    std::vector<float> expected;
    for (int32_t i = 0; i < count; ++i)
        expected.push_back(samples[static_cast<size_t>(i * stride)]);

    std::vector<float> fromAligned(count);
    readFloat32(samples.data(), fromAligned.data(), count, stride);
    EXPECT_THAT(fromAligned, testing::ElementsAreArray(expected));
    std::vector<float> fromShifted(count);
    readFloat32(shifted.data() + 1, fromShifted.data(), count, stride);
    EXPECT_THAT(fromShifted, testing::ElementsAreArray(expected));
}

TEST(SampleFormatStrides, CountOfZeroOrLessChangesNothing)
{
    const std::vector<float> input(4, 0.5f);
    // A readable 64-byte source, so a reader that ignored the count would still leave visible
    // output.
    const Bytes stored(64, 0x11);
    for (const FormatInfo& info : allFormats())
    {
        // Zero and negative counts both mean there is nothing to do, for every stride, and raise
        // no exception.
        for (int32_t count : {0, -1, -100})
        {
            for (int32_t stride : {1, 2, 5})
            {
                SCOPED_TRACE(std::string(info.name) + " count " + std::to_string(count) + " stride " +
                             std::to_string(stride));
                Bytes untouched(64, kSentinel);
                EXPECT_NO_THROW(info.writer(input.data(), untouched.data(), count, stride));
                EXPECT_THAT(untouched, testing::Each(kSentinel));
                std::vector<float> out(4, 99.0f);
                EXPECT_NO_THROW(info.reader(stored.data(), out.data(), count, stride));
                EXPECT_THAT(out, testing::Each(99.0f));
            }
        }
    }
}

TEST(SampleFormatStrides, StrideBelowOneIsRefusedBeforeAnythingIsTouched)
{
    const std::vector<float> input(4, 0.5f);
    for (const FormatInfo& info : allFormats())
    {
        // Stride 0, -1 and the int32 minimum are all refused with std::invalid_argument, even with
        // count 0, and before any byte or float is written.
        for (int32_t stride : {0, -1, std::numeric_limits<int32_t>::min()})
        {
            for (int32_t count : {0, 1, 4})
            {
                SCOPED_TRACE(std::string(info.name) + " stride " + std::to_string(stride) + " count " +
                             std::to_string(count));
                Bytes stored(64, kSentinel);
                EXPECT_THROW(info.writer(input.data(), stored.data(), count, stride), std::invalid_argument);
                EXPECT_THAT(stored, testing::Each(kSentinel));
                std::vector<float> out(4, 99.0f);
                EXPECT_THROW(info.reader(stored.data(), out.data(), count, stride), std::invalid_argument);
                EXPECT_THAT(out, testing::Each(99.0f));
            }
        }
    }
}

// ---- The converter object -----------------------------------------------------------

TEST(SampleFormatConverterInit, InstallsTheFormatsFunctionsAndSize)
{
    const float probe = 0.25f;
    for (const FormatInfo& info : allFormats())
    {
        SCOPED_TRACE(info.name);
        SampleFormatConverter converter;
        converter.init(info.code);
        // init sets the public format, bytesPerSample, reader and writer fields together.
        EXPECT_EQ(converter.format, info.code);
        EXPECT_EQ(converter.bytesPerSample, info.bytes);
        ASSERT_TRUE(converter.reader);
        ASSERT_TRUE(converter.writer);
        // The installed pair behaves like the format's free functions.
        Bytes viaConverter(8, kSentinel);
        Bytes viaFunction(8, kSentinel);
        converter.writer(&probe, viaConverter.data(), 1, 1);
        info.writer(&probe, viaFunction.data(), 1, 1);
        EXPECT_EQ(viaConverter, viaFunction);
        // a and b start at different values, so equal results show that both readers wrote.
        float a = 0.0f;
        float b = 1.0f;
        converter.reader(viaConverter.data(), &a, 1, 1);
        info.reader(viaFunction.data(), &b, 1, 1);
        EXPECT_EQ(a, b);
    }
}

TEST(SampleFormatConverterInit, UnknownCodesKeepTheInstalledFunctions)
{
    SampleFormatConverter fresh;
    // A default-constructed converter has zero bytesPerSample and empty reader and writer slots.
    EXPECT_EQ(fresh.bytesPerSample, 0);
    EXPECT_FALSE(fresh.reader);
    EXPECT_FALSE(fresh.writer);
    // An unknown code is still stored in format, and bytesPerSample is reset to 0. The reader and
    // writer slots are left as they were, which here means empty.
    fresh.init(7);
    EXPECT_EQ(fresh.format, 7);
    EXPECT_EQ(fresh.bytesPerSample, 0);
    EXPECT_FALSE(fresh.reader) << "an unknown code installs nothing";

    for (int32_t unknown : {7, -1})
    {
        SCOPED_TRACE(unknown);
        SampleFormatConverter converter;
        converter.init(SampleFormat::Int24);
        // After a known format, an unknown code zeroes the size but keeps the previously installed
        // functions.
        converter.init(unknown);
        EXPECT_EQ(converter.format, unknown);
        EXPECT_EQ(converter.bytesPerSample, 0);
        ASSERT_TRUE(converter.writer);
        // Still the 24-bit writer: three bytes per sample.
        Bytes stored(4, kSentinel);
        const float one = 1.0f;
        converter.writer(&one, stored.data(), 1, 1);
        // 1.0 stores 8388607 as three bytes, lowest first, and the fourth byte keeps the sentinel.
        EXPECT_THAT(stored, testing::ElementsAre(0xFF, 0xFF, 0x7F, kSentinel));
    }
}

TEST(SampleFormatConverterInit, Int24IsThreeBytesAndInitInt16AlwaysSucceeds)
{
    SampleFormatConverter converter;
    converter.init(3);
    EXPECT_EQ(converter.bytesPerSample, 3);
    // initInt16 returns true and replaces the earlier Int24 setup. After that, -1.0 stores -32768
    // as 0x8000, lowest byte first.
    EXPECT_TRUE(converter.initInt16());
    EXPECT_EQ(converter.format, SampleFormat::Int16);
    EXPECT_EQ(converter.bytesPerSample, 2);
    Bytes stored(2);
    const float x = -1.0f;
    converter.writer(&x, stored.data(), 1, 1);
    EXPECT_THAT(stored, testing::ElementsAre(0x00, 0x80));
}

} // namespace
} // namespace tovel

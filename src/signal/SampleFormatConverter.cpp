#include "signal/SampleFormatConverter.h"

#include "signal/VectorOps.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <iterator>
#include <stdexcept>

namespace tovel
{

// The contiguous Float32 paths move bytes unchanged, which stores little-endian floats
// only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "stored floats are moved as host bytes");

namespace
{

// 1.5 * 2^52: adding it to a double of magnitude below 2^31 leaves the value rounded to
// an integer (ties to even, under the default rounding mode) in the low 32 bits of the
// sum's bit pattern, in two's complement. Cheaper than a conversion instruction and
// independent of how the compiler converts.
constexpr double kRoundingBias = 6755399441055744.0;

constexpr float kInv128 = 0.0078125f;            // 2^-7
constexpr float kInv32768 = 3.0517578125e-05f;   // 2^-15
constexpr float kInv2147483648 = 4.656612873077392578125e-10f; // 2^-31
constexpr float kUInt8Offset = 127.0f; // silence; 128 would make +1.0 unreachable

// The smallest double that no longer rounds to a finite float (halfway between the
// largest float and 2^128; the tie rounds to the even neighbour, 2^128).
constexpr double kFloatOverflowThreshold = 0x1.ffffffp127;

// moveBytes takes a 32-bit byte count; contiguous float copies go in pieces of this many
// samples so that no count can overflow it.
constexpr int32_t kMaxCopyPiece = 1 << 28;

void requireStride(int32_t stride)
{
    if (stride < 1)
        throw std::invalid_argument("sample stride must be at least 1");
}

// Byte offset of stored sample i; computed wide so that no product can overflow.
inline std::size_t byteOffset(int32_t i, int32_t stride, std::size_t bytesPerSample)
{
    return static_cast<std::size_t>(i) * static_cast<std::size_t>(stride) * bytesPerSample;
}

inline int32_t roundHalfEven(double clamped)
{
    const uint64_t bits = std::bit_cast<uint64_t>(clamped + kRoundingBias);
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

// If the lower bound is greater, the lower bound; otherwise the smaller of v and the
// upper bound. A NaN falls through unchanged.
template <typename T>
inline T clampTo(T v, T lower, T upper)
{
    if (lower > v)
        return lower;
    return upper < v ? upper : v;
}

inline uint32_t loadLittle(const unsigned char* p, int bytes)
{
    uint32_t v = 0;
    for (int b = 0; b < bytes; ++b)
        v |= static_cast<uint32_t>(p[b]) << (8 * b);
    return v;
}

inline void storeLittle(unsigned char* p, uint32_t v, int bytes)
{
    for (int b = 0; b < bytes; ++b)
        p[b] = static_cast<unsigned char>(v >> (8 * b));
}

inline uint64_t loadLittle64(const unsigned char* p)
{
    return static_cast<uint64_t>(loadLittle(p, 4)) | (static_cast<uint64_t>(loadLittle(p + 4, 4)) << 32);
}

inline void storeLittle64(unsigned char* p, uint64_t v)
{
    storeLittle(p, static_cast<uint32_t>(v), 4);
    storeLittle(p + 4, static_cast<uint32_t>(v >> 32), 4);
}

// Unaligned loads and stores in host order, which is little-endian (asserted above).
inline uint32_t loadHost32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storeHost32(unsigned char* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

inline void storeHost16(unsigned char* p, uint16_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// The common walk of every reader: `decode` turns the bytes of one stored sample into a float.
template <std::size_t Bytes, typename Decode>
void readStrided(const void* src, float* dst, int32_t count, int32_t stride, Decode decode)
{
    requireStride(stride);
    const auto* bytes = static_cast<const unsigned char*>(src);
    for (int32_t i = 0; i < count; ++i)
        dst[i] = decode(bytes + byteOffset(i, stride, Bytes));
}

// The common walk of every writer: `encode` stores one float as the bytes of one sample.
template <std::size_t Bytes, typename Encode>
void writeStrided(const float* src, void* dst, int32_t count, int32_t stride, Encode encode)
{
    requireStride(stride);
    auto* bytes = static_cast<unsigned char*>(dst);
    for (int32_t i = 0; i < count; ++i)
        encode(src[i], bytes + byteOffset(i, stride, Bytes));
}

// Overlap-safe contiguous copy of `count` floats through the kit's byte move.
void copyFloats(const void* src, void* dst, int32_t count)
{
    const auto* from = static_cast<const unsigned char*>(src);
    auto* to = static_cast<unsigned char*>(dst);
    for (int32_t done = 0; done < count;)
    {
        const int32_t piece = count - done < kMaxCopyPiece ? count - done : kMaxCopyPiece;
        const std::size_t offset = static_cast<std::size_t>(done) * sizeof(float);
        guardedCall(piece, [&] { return moveBytes(from + offset, to + offset, piece * 4); });
        done += piece;
    }
}

// The opening steps of both float32 directions: the stride is checked; a count of 0 or
// less, or contiguous samples (stored as they are, so one overlap-safe copy), leave
// nothing for the strided paths. True when nothing is left.
bool copiedContiguously(const void* src, void* dst, int32_t count, int32_t stride)
{
    requireStride(stride);
    if (count <= 0)
        return true;
    if (stride != 1)
        return false;
    copyFloats(src, dst, count);
    return true;
}

float decodeFloat32(const unsigned char* p)
{
    return std::bit_cast<float>(loadLittle(p, 4));
}

} // namespace

void readUInt8(const void* src, float* dst, int32_t count, int32_t stride)
{
    readStrided<1>(src, dst, count, stride,
                   [](const unsigned char* p) { return (static_cast<float>(p[0]) - kUInt8Offset) * kInv128; });
}

void writeUInt8(const float* src, void* dst, int32_t count, int32_t stride)
{
    writeStrided<1>(src, dst, count, stride, [](float x, unsigned char* p) {
        const float v = clampTo(x * 128.0f + kUInt8Offset, 0.0f, 255.0f);
        p[0] = static_cast<unsigned char>(roundHalfEven(v));
    });
}

void readInt8(const void* src, float* dst, int32_t count, int32_t stride)
{
    readStrided<1>(src, dst, count, stride, [](const unsigned char* p) {
        return static_cast<float>(static_cast<int8_t>(p[0])) * kInv128;
    });
}

void writeInt8(const float* src, void* dst, int32_t count, int32_t stride)
{
    writeStrided<1>(src, dst, count, stride, [](float x, unsigned char* p) {
        const float v = clampTo(x * 128.0f, -128.0f, 127.0f);
        p[0] = static_cast<unsigned char>(roundHalfEven(v));
    });
}

void readInt16(const void* src, float* dst, int32_t count, int32_t stride)
{
    readStrided<2>(src, dst, count, stride, [](const unsigned char* p) {
        return static_cast<float>(static_cast<int16_t>(loadLittle(p, 2))) * kInv32768;
    });
}

void writeInt16(const float* src, void* dst, int32_t count, int32_t stride)
{
    writeStrided<2>(src, dst, count, stride, [](float x, unsigned char* p) {
        const float v = clampTo(x * 32768.0f, -32768.0f, 32767.0f);
        storeLittle(p, static_cast<uint32_t>(roundHalfEven(v)), 2);
    });
}

void readInt24(const void* src, float* dst, int32_t count, int32_t stride)
{
    // The three bytes become bits 8..31 of a 32-bit integer, so the sign comes for free
    // and the scale is the same as for Int32.
    requireStride(stride);
    if (count <= 0)
        return;
    const auto* bytes = static_cast<const unsigned char*>(src);
    const std::size_t step = static_cast<std::size_t>(stride) * 3;
    // Every sample but the last has at least one more stored byte after it (the next
    // sample's), so one four-byte load serves it; the shift drops the extra byte.
    for (int32_t i = 0; i < count - 1; ++i, bytes += step)
        dst[i] = static_cast<float>(static_cast<int32_t>(loadHost32(bytes) << 8)) * kInv2147483648;
    dst[count - 1] = static_cast<float>(static_cast<int32_t>(loadLittle(bytes, 3) << 8)) * kInv2147483648;
}

void writeInt24(const float* src, void* dst, int32_t count, int32_t stride)
{
    requireStride(stride);
    if (count <= 0)
        return;
    auto* bytes = static_cast<unsigned char*>(dst);
    const std::size_t step = static_cast<std::size_t>(stride) * 3;
    // Stores the top three bytes of a rounded sample at p. Packed samples
    // (stride 1) take one four-byte store whose top byte the next sample overwrites.
    const auto store = [&](unsigned char* p, uint32_t rounded, bool last) {
        const uint32_t v = rounded >> 8;
        if (step == 3 && !last)
        {
            storeHost32(p, v);
            return;
        }
        storeHost16(p, static_cast<uint16_t>(v));
        p[2] = static_cast<unsigned char>(v >> 16);
    };
    for (int32_t i = 0; i < count; ++i, bytes += step)
    {
        const double v = clampTo(static_cast<double>(src[i]) * 2147483648.0, -2147483648.0, 2147483647.0);
        store(bytes, static_cast<uint32_t>(roundHalfEven(v)), i == count - 1);
    }
}

void readInt32(const void* src, float* dst, int32_t count, int32_t stride)
{
    readStrided<4>(src, dst, count, stride, [](const unsigned char* p) {
        return static_cast<float>(static_cast<int32_t>(loadLittle(p, 4))) * kInv2147483648;
    });
}

void writeInt32(const float* src, void* dst, int32_t count, int32_t stride)
{
    writeStrided<4>(src, dst, count, stride, [](float x, unsigned char* p) {
        const double v = clampTo(static_cast<double>(x) * 2147483648.0, -2147483648.0, 2147483647.0);
        storeLittle(p, static_cast<uint32_t>(roundHalfEven(v)), 4);
    });
}

void readFloat32(const void* src, float* dst, int32_t count, int32_t stride)
{
    if (copiedContiguously(src, dst, count, stride))
        return;
    // The kit's decimation needs the whole span in a 32-bit length and float-aligned
    // samples; any other buffer takes the byte-wise walk, with the same result.
    const int64_t span = static_cast<int64_t>(count - 1) * stride + 1;
    const bool aligned = reinterpret_cast<std::uintptr_t>(src) % alignof(float) == 0;
    if (span <= std::numeric_limits<int32_t>::max() && aligned)
    {
        const auto n = static_cast<int32_t>(span);
        const auto* samples = static_cast<const float*>(src);
        int32_t produced = 0;
        int32_t phase = 0;
        guardedCall(n, [&] { return downsample(samples, n, dst, &produced, stride, &phase); });
        return;
    }
    readStrided<4>(src, dst, count, stride, decodeFloat32);
}

void writeFloat32(const float* src, void* dst, int32_t count, int32_t stride)
{
    if (copiedContiguously(src, dst, count, stride))
        return;
    writeStrided<4>(src, dst, count, stride,
                    [](float x, unsigned char* p) { storeLittle(p, std::bit_cast<uint32_t>(x), 4); });
}

void readFloat64(const void* src, float* dst, int32_t count, int32_t stride)
{
    readStrided<8>(src, dst, count, stride, [](const unsigned char* p) {
        const double d = std::bit_cast<double>(loadLittle64(p));
        // Out-of-range narrowing is undefined in the language; spell out what IEEE
        // rounding gives so that it holds on every compiler.
        if (std::fabs(d) >= kFloatOverflowThreshold)
            return d > 0.0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        return static_cast<float>(d);
    });
}

void writeFloat64(const float* src, void* dst, int32_t count, int32_t stride)
{
    writeStrided<8>(src, dst, count, stride, [](float x, unsigned char* p) {
        storeLittle64(p, std::bit_cast<uint64_t>(static_cast<double>(x)));
    });
}

namespace
{

using ReadFunction = void (*)(const void*, float*, int32_t, int32_t);
using WriteFunction = void (*)(const float*, void*, int32_t, int32_t);

struct StoredFormat
{
    ReadFunction read;
    WriteFunction write;
    int32_t bytes;
};

// Indexed by format code.
constexpr StoredFormat kStoredFormats[] = {
    {readUInt8, writeUInt8, 1},   {readInt8, writeInt8, 1},       {readInt16, writeInt16, 2},
    {readInt24, writeInt24, 3},   {readInt32, writeInt32, 4},     {readFloat32, writeFloat32, 4},
    {readFloat64, writeFloat64, 8},
};
static_assert(SampleFormat::UInt8 == 0 && SampleFormat::Int8 == 1 && SampleFormat::Int16 == 2
                  && SampleFormat::Int24 == 3 && SampleFormat::Int32 == 4 && SampleFormat::Float32 == 5
                  && SampleFormat::Float64 == 6,
              "kStoredFormats is indexed by format code");

} // namespace

void SampleFormatConverter::init(int32_t newFormat)
{
    format = newFormat;
    if (newFormat < 0 || newFormat >= static_cast<int32_t>(std::size(kStoredFormats)))
    {
        bytesPerSample = 0;
        return;
    }
    const StoredFormat& stored = kStoredFormats[newFormat];
    reader = stored.read;
    writer = stored.write;
    bytesPerSample = stored.bytes;
}

bool SampleFormatConverter::initInt16()
{
    init(SampleFormat::Int16);
    return true;
}

} // namespace tovel

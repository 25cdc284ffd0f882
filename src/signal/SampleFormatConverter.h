#pragma once

// Conversion of stored PCM samples (8-, 16-, 24- and 32-bit integers, 32- and 64-bit
// floats, all little-endian) to 32-bit float samples and back.
//
// A caller picks a format once with init() and then calls `reader` and `writer` as often
// as it likes. Both walk a strided buffer, so one call converts one channel of
// interleaved data (stride = number of channels) or a planar block (stride 1). The
// stored side is addressed in whole samples of the format: sample i lives at byte offset
// i * stride * bytesPerSample, and is read and written byte by byte, so stored buffers
// need no alignment. The float side is always contiguous.
//
// The conversion functions keep no state: one converter may serve any number of buffers
// and threads at once. The converter itself is a plain value owned by its user; init()
// must not run while another thread calls its functions. Nothing here allocates except
// init(), which stores two std::function objects.

#include <cstdint>
#include <functional>

namespace tovel
{

// Stored sample format codes; every other code names no format.
namespace SampleFormat
{
inline constexpr int32_t UInt8 = 0;   // 1 byte, silence at 127
inline constexpr int32_t Int8 = 1;    // 1 byte
inline constexpr int32_t Int16 = 2;   // 2 bytes
inline constexpr int32_t Int24 = 3;   // 3 bytes, packed
inline constexpr int32_t Int32 = 4;   // 4 bytes
inline constexpr int32_t Float32 = 5; // 4 bytes, IEEE
inline constexpr int32_t Float64 = 6; // 8 bytes, IEEE
} // namespace SampleFormat

// Contract shared by the fourteen conversions:
// - reader(src, dst, count, stride): dst[i] = float value of stored sample i * stride,
//   for i in [0, count).
// - writer(src, dst, count, stride): stored sample i * stride = src[i], for i in
//   [0, count); stored bytes between the written samples are not touched.
// - A stride below 1 raises std::invalid_argument (checked before anything else); a count
//   of 0 or less converts nothing.
// - Integer writers scale, clamp to the format's range (infinities clamp to the bounds)
//   and round to the nearest integer with ties to even. Readers never fail.
// - The Float32 pair moves samples through the vector kit and raises its
//   "IPP exception: " error should the kit refuse.
void readUInt8(const void* src, float* dst, int32_t count, int32_t stride);
void writeUInt8(const float* src, void* dst, int32_t count, int32_t stride);
void readInt8(const void* src, float* dst, int32_t count, int32_t stride);
void writeInt8(const float* src, void* dst, int32_t count, int32_t stride);
void readInt16(const void* src, float* dst, int32_t count, int32_t stride);
void writeInt16(const float* src, void* dst, int32_t count, int32_t stride);
// The 24-bit writer keeps the top three bytes of the rounded 32-bit value: the lowest
// byte is dropped, not rounded, so -1e-9 stores -1 and 1e-9 stores 0.
void readInt24(const void* src, float* dst, int32_t count, int32_t stride);
void writeInt24(const float* src, void* dst, int32_t count, int32_t stride);
void readInt32(const void* src, float* dst, int32_t count, int32_t stride);
void writeInt32(const float* src, void* dst, int32_t count, int32_t stride);
void readFloat32(const void* src, float* dst, int32_t count, int32_t stride);
void writeFloat32(const float* src, void* dst, int32_t count, int32_t stride);
// Values beyond the float range read as infinities.
void readFloat64(const void* src, float* dst, int32_t count, int32_t stride);
void writeFloat64(const float* src, void* dst, int32_t count, int32_t stride);

class SampleFormatConverter
{
public:
    using Reader = std::function<void(const void* src, float* dst, int32_t count, int32_t stride)>;
    using Writer = std::function<void(const float* src, void* dst, int32_t count, int32_t stride)>;

    // Installs the reader and writer of a format code 0..6 and its size. Any other code
    // is stored in `format` but installs nothing: bytesPerSample becomes 0 and the
    // functions held before stay.
    void init(int32_t newFormat);
    // init(SampleFormat::Int16); always true.
    bool initInt16();

    // The code of the last init, also when it names no format; -1 before any init.
    int32_t format = -1;
    // Size of one stored sample; 0 when `format` names no format.
    int32_t bytesPerSample = 0;
    // Empty until a format has been installed.
    Reader reader;
    Writer writer;
};

} // namespace tovel

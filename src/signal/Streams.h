#pragma once

// Byte streams: the abstract source that the model reader, the tensor reader and the
// layer constructors read from, and the matching sink.

#include <cstdint>
#include <string>

namespace tovel
{

class BinaryInputStream
{
public:
    virtual ~BinaryInputStream() = default;
    // Reads up to `bytes` bytes; returns how many arrived (fewer at the end, 0 on failure).
    virtual int32_t read(void* dst, int32_t bytes) = 0;
    virtual bool setPosition(int64_t position) = 0;
    virtual int64_t getPosition() = 0;
    virtual int64_t getTotalLength() = 0;
    virtual void close() {}

    // Bytes between the current position and the end (0 at or past the end). Readers of
    // sized records ask it before allocating, so that a record declaring more data than
    // the stream holds is refused without first reserving memory for it. Raises what
    // getTotalLength and getPosition raise.
    int64_t remainingLength();

    // A length-prefixed string: int32 length, then that many bytes, no terminator.
    // A negative length raises std::length_error "vector too long"; a stream that ends
    // inside the string raises std::runtime_error (see readExact).
    std::string readString();

    // Reads exactly `bytes` bytes or raises std::runtime_error: model data is outside
    // input, and bytes that never arrived must not be used as data.
    void readExact(void* dst, int32_t bytes);

    // One little-endian value of a fixed-size type, read with readExact.
    template <typename T>
    T readValue()
    {
        T value{};
        readExact(&value, static_cast<int32_t>(sizeof(T)));
        return value;
    }
};

class InputStream : public BinaryInputStream
{
};

class BinaryOutputStream
{
public:
    virtual ~BinaryOutputStream() = default;
    virtual int32_t write(const void* src, int32_t bytes) = 0;
    virtual void flush() {}
    virtual bool setPosition(int64_t position) = 0;
    virtual int64_t getPosition() = 0;
    virtual void close() {}
};

class OutputStream : public BinaryOutputStream
{
};

// UTF-8 to UTF-16 (as wchar_t code units where wchar_t is 16 bits, code points elsewhere),
// taken up to the first zero unit. Input that is not valid UTF-8 raises
// std::range_error "bad conversion".
std::wstring utf8ToWide(const std::string& utf8);

// Raises std::range_error "bad conversion" unless `utf8` is valid UTF-8.
void validateUtf8(const std::string& utf8);

} // namespace tovel

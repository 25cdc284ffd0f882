#pragma once

// Writes the little-endian records of a model file: strings, tensor records, layer
// records and the model header, so that a fixture is a few lines in a test.
//
//   ByteWriter w;
//   w.str("input").tensor({2, 3}, values).i8(1);
//   auto stream = makeStream(w.bytes);

#include "support/MemoryStream.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovel::test
{

class ByteWriter
{
public:
    template <typename T>
    ByteWriter& raw(T value)
    {
        uint8_t buffer[sizeof(T)];
        std::memcpy(buffer, &value, sizeof(T));
        bytes.insert(bytes.end(), buffer, buffer + sizeof(T));
        return *this;
    }
    ByteWriter& i8(int8_t v) { return raw(v); }
    ByteWriter& i16(int16_t v) { return raw(v); }
    ByteWriter& i32(int32_t v) { return raw(v); }
    ByteWriter& f32(float v) { return raw(v); }
    ByteWriter& f64(double v) { return raw(v); }

    // int32 length, then the bytes; no terminator.
    ByteWriter& str(const std::string& text)
    {
        i32(static_cast<int32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }

    // int8 rank, the dims, then the values (which must number the dims' product).
    ByteWriter& tensor(const std::vector<int32_t>& shape, const std::vector<float>& values)
    {
        i8(static_cast<int8_t>(shape.size()));
        for (int32_t d : shape)
            i32(d);
        for (float v : values)
            f32(v);
        return *this;
    }
    // A rank-0 record: "no tensor".
    ByteWriter& emptyTensor() { return i8(0); }

    // A record of the given shape with every value `value`; an empty shape writes the
    // rank-0 record, and a shape with a zero dim writes no values.
    ByteWriter& filledTensor(const std::vector<int32_t>& shape, float value)
    {
        int64_t count = shape.empty() ? 0 : 1;
        for (int32_t d : shape)
            count *= d;
        return tensor(shape, std::vector<float>(static_cast<size_t>(count > 0 ? count : 0), value));
    }

    // Name and int16 type code; the body follows with the other calls.
    ByteWriter& layer(const std::string& name, int16_t typeCode) { return str(name).i16(typeCode); }

    ByteWriter& append(const std::vector<uint8_t>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }

    std::shared_ptr<BinaryInputStream> stream() const { return makeStream(bytes); }

    std::vector<uint8_t> bytes;
};

// The header values of a model file, with a small sound default.
struct ModelHeader
{
    std::string tag = "TOVEL.model";
    int32_t version = 4100;
    int16_t modelId = 1;
    double sampleRate = 48000.0;
    int8_t inputChannels = 1;
    int8_t inputCoding = 0;       // 2: complex and magnitude
    int16_t numComplexBins = 0;   // written only for input coding 2
    int16_t numMagnitudeBins = 5; // numBins for other codings
    int8_t outputMode = 0;
    int8_t outputChannels = 1;
    int8_t outputCoding = 0;
    int16_t outputBins1 = 0;      // written only for output coding 2
    int16_t outputBins2 = 5;
    int16_t frameSize = 8;
    int16_t hopSize = 4;

    // Items up to and including the hop size; the record count and records follow.
    void write(ByteWriter& w) const
    {
        w.str(tag).i32(version).i16(modelId).f64(sampleRate).i8(inputChannels).i8(inputCoding);
        if (inputCoding == 2)
            w.i16(numComplexBins).i16(numMagnitudeBins);
        else
            w.i16(numMagnitudeBins);
        w.i8(outputMode).i8(outputChannels).i8(outputCoding);
        if (outputCoding == 2)
            w.i16(outputBins1).i16(outputBins2);
        else
            w.i16(outputBins2);
        w.i16(frameSize).i16(hopSize);
    }
};

} // namespace tovel::test

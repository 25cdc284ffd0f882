#pragma once

// The writing side of the model file: its little-endian items (integers, floats, strings,
// tensor records, layer headings) and its header. The library only reads model files;
// this is what writes them, for the shipped models (make-models) and for the fixtures of
// the tests and benchmarks (tests/support/ModelBuilder.h).
//
// The writer appends to `bytes`; every call returns the writer, so a record is one chain:
//
//   w.layer("gate", kSigmoidLayer).str("level");
//
// A user that adds calls of its own derives from RecordWriter<ItsOwnType>, so that the
// chain keeps its own type.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovel::tools
{

template <typename Derived>
class RecordWriter
{
public:
    template <typename T>
    Derived& raw(T value)
    {
        uint8_t buffer[sizeof(T)];
        std::memcpy(buffer, &value, sizeof(T));
        // The file is little-endian; every platform this builds on is too.
        bytes.insert(bytes.end(), buffer, buffer + sizeof(T));
        return self();
    }
    Derived& i8(int8_t v) { return raw(v); }
    Derived& i16(int16_t v) { return raw(v); }
    Derived& i32(int32_t v) { return raw(v); }
    Derived& f32(float v) { return raw(v); }
    Derived& f64(double v) { return raw(v); }

    // int32 length, then the bytes; no terminator.
    Derived& str(const std::string& text)
    {
        i32(static_cast<int32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        return self();
    }

    // int8 rank, the dims, then the values (which must number the dims' product).
    Derived& tensor(const std::vector<int32_t>& shape, const std::vector<float>& values)
    {
        i8(static_cast<int8_t>(shape.size()));
        for (int32_t d : shape)
            i32(d);
        for (float v : values)
            f32(v);
        return self();
    }
    // A rank-0 record: "no tensor".
    Derived& emptyTensor() { return i8(0); }

    // A record of the given shape with every value `value`; an empty shape writes the
    // rank-0 record, and a shape with a zero dim writes no values.
    Derived& filledTensor(const std::vector<int32_t>& shape, float value)
    {
        int64_t count = shape.empty() ? 0 : 1;
        for (int32_t d : shape)
            count *= d;
        return tensor(shape, std::vector<float>(static_cast<size_t>(count > 0 ? count : 0), value));
    }

    // Name and int16 type code; the body follows with the other calls.
    Derived& layer(const std::string& name, int16_t typeCode) { return str(name).i16(typeCode); }

    Derived& append(const std::vector<uint8_t>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return self();
    }

    std::vector<uint8_t> bytes;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// A writer with nothing added.
class ModelWriter : public RecordWriter<ModelWriter>
{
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
    template <typename Writer>
    void write(Writer& w) const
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

} // namespace tovel::tools

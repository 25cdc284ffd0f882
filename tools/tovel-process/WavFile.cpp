#include "WavFile.h"

#include "PendingFile.h"

#include "signal/SampleFormatConverter.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

namespace tovel::tools
{
namespace
{

// The fixed tail of the sub-format GUID of WAVE_FORMAT_EXTENSIBLE; its first two bytes are
// the plain format tag.
constexpr std::array<uint8_t, 14> kSubFormatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Samples converted per call, so that the converters' int32 offsets (frame x channels x
// bytes) stay far from overflow whatever the file's length.
constexpr int64_t kFramesPerConversion = 1 << 16;

uint16_t readU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t readU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
           | (static_cast<uint32_t>(p[3]) << 24);
}

void putU16(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void putU32(std::vector<uint8_t>& out, uint32_t v)
{
    putU16(out, v & 0xFFFF);
    putU16(out, v >> 16);
}

void putTag(std::vector<uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

bool tagIs(const uint8_t* p, const char* tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

// The converter code for a coding and container size; -1 when unsupported.
int32_t converterFormat(uint16_t coding, int32_t bits)
{
    if (coding == WavFormat::kPcm)
    {
        switch (bits)
        {
        case 8:
            return SampleFormat::Int8; // after flipping the top bit, see the header
        case 16:
            return SampleFormat::Int16;
        case 24:
            return SampleFormat::Int24;
        case 32:
            return SampleFormat::Int32;
        default:
            return -1;
        }
    }
    if (coding == WavFormat::kIeeeFloat)
    {
        if (bits == 32)
            return SampleFormat::Float32;
        if (bits == 64)
            return SampleFormat::Float64;
    }
    return -1;
}

std::string unsupported(const WavFormat& f, uint16_t tag)
{
    if (tag != WavFormat::kPcm && tag != WavFormat::kIeeeFloat)
        return "unsupported sample format (format tag " + std::to_string(tag) + "); supported: PCM 8/16/24/32-bit, float 32/64-bit";
    return "unsupported sample format: " + std::to_string(f.bitsPerSample) + "-bit "
           + (tag == WavFormat::kPcm ? "PCM" : "float") + "; supported: PCM 8/16/24/32-bit, float 32/64-bit";
}

WavFormat parseFormatChunk(const uint8_t* p, uint32_t size)
{
    if (size < 16)
        throw WavError("fmt chunk too short (" + std::to_string(size) + " bytes)");
    WavFormat f;
    const uint16_t tag = readU16(p);
    f.channels = readU16(p + 2);
    f.sampleRate = readU32(p + 4);
    const uint16_t blockAlign = readU16(p + 12);
    f.bitsPerSample = readU16(p + 14);
    f.validBitsPerSample = f.bitsPerSample;
    f.coding = tag;

    if (tag == WavFormat::kExtensible)
    {
        if (size < 40 || readU16(p + 16) < 22)
            throw WavError("extensible fmt chunk too short (" + std::to_string(size) + " bytes)");
        f.extensible = true;
        f.validBitsPerSample = readU16(p + 18);
        f.channelMask = readU32(p + 20);
        const uint8_t* guid = p + 24;
        if (std::memcmp(guid + 2, kSubFormatTail.data(), kSubFormatTail.size()) != 0)
            throw WavError("unsupported extensible sub-format");
        f.coding = readU16(guid);
        if (f.validBitsPerSample == 0)
            f.validBitsPerSample = f.bitsPerSample; // 0 means "all bits", as some writers store it
    }

    if (converterFormat(f.coding, f.bitsPerSample) < 0)
        throw WavError(unsupported(f, f.coding));
    if (f.validBitsPerSample > f.bitsPerSample || (f.coding == WavFormat::kIeeeFloat && f.validBitsPerSample != f.bitsPerSample))
        throw WavError("unsupported sample format: " + std::to_string(f.validBitsPerSample) + " valid bits in a "
                       + std::to_string(f.bitsPerSample) + "-bit container");
    if (f.channels < 1)
        throw WavError("fmt chunk declares no channels");
    if (f.sampleRate == 0)
        throw WavError("fmt chunk declares a sample rate of 0");
    if (blockAlign != f.blockAlign())
        throw WavError("fmt chunk block size " + std::to_string(blockAlign) + " does not match "
                       + std::to_string(f.channels) + " channels of " + std::to_string(f.bitsPerSample) + " bits");
    return f;
}

// Converts `frames` interleaved frames starting at `src` into the channels at `offset`.
void decodeFrames(const WavFormat& f, const uint8_t* src, int64_t frames, WavAudio& audio, int64_t offset)
{
    SampleFormatConverter converter;
    converter.init(converterFormat(f.coding, f.bitsPerSample));
    const int32_t bytes = f.bytesPerSample();
    std::vector<uint8_t> flipped;
    for (int64_t start = 0; start < frames; start += kFramesPerConversion)
    {
        const auto count = static_cast<int32_t>(std::min(kFramesPerConversion, frames - start));
        const uint8_t* block = src + start * f.blockAlign();
        if (f.bitsPerSample == 8)
        {
            flipped.assign(block, block + static_cast<int64_t>(count) * f.blockAlign());
            for (uint8_t& b : flipped)
                b ^= 0x80;
            block = flipped.data();
        }
        for (int32_t c = 0; c < f.channels; ++c)
            converter.reader(block + c * bytes, audio.channels[c].data() + offset + start, count, f.channels);
    }
}

} // namespace

std::string WavFormat::describe() const
{
    std::string text = std::to_string(bitsPerSample) + "-bit " + (coding == kIeeeFloat ? "float" : "PCM");
    if (validBitsPerSample != bitsPerSample)
        text += " (" + std::to_string(validBitsPerSample) + " valid bits)";
    if (extensible)
        text += " (extensible)";
    return text;
}

WavAudio parseWav(const std::vector<uint8_t>& bytes)
{
    const size_t size = bytes.size();
    const uint8_t* p = bytes.data();
    if (size < 12 || !tagIs(p, "RIFF") || !tagIs(p + 8, "WAVE"))
    {
        if (size >= 4 && tagIs(p, "RIFF") && size < 12)
            throw WavError("file is cut short (RIFF header incomplete)");
        throw WavError("not a RIFF/WAVE file");
    }

    bool haveFormat = false;
    WavFormat format;
    const uint8_t* data = nullptr;
    uint64_t dataSize = 0;

    // Chunks are walked until both the format and the samples are found; whatever
    // follows them (metadata, padding, a truncated trailer) is not needed and not read.
    size_t pos = 12;
    while (!(haveFormat && data != nullptr))
    {
        if (pos + 8 > size)
        {
            if (pos < size)
                throw WavError("file is cut short (inside a chunk header)");
            throw WavError(haveFormat ? "file has no data chunk" : "file has no fmt chunk");
        }
        const uint8_t* chunk = p + pos;
        const uint32_t chunkSize = readU32(chunk + 4);
        const uint64_t available = size - pos - 8;
        if (tagIs(chunk, "fmt "))
        {
            if (chunkSize > available)
                throw WavError("file is cut short (inside the fmt chunk)");
            format = parseFormatChunk(chunk + 8, chunkSize);
            haveFormat = true;
        }
        else if (tagIs(chunk, "data"))
        {
            if (chunkSize > available)
                throw WavError("file is cut short: the data chunk declares " + std::to_string(chunkSize) + " bytes, "
                               + std::to_string(available) + " are present");
            data = chunk + 8;
            dataSize = chunkSize;
        }
        else if (chunkSize > available)
        {
            throw WavError("file is cut short (inside a chunk before the audio)");
        }
        pos += 8 + static_cast<size_t>(chunkSize) + (chunkSize & 1u);
    }

    if (dataSize % static_cast<uint64_t>(format.blockAlign()) != 0)
        throw WavError("file is cut short: the data chunk ends inside a sample frame");

    WavAudio audio;
    audio.format = format;
    const auto frames = static_cast<int64_t>(dataSize / static_cast<uint64_t>(format.blockAlign()));
    audio.channels.assign(format.channels, std::vector<float>(static_cast<size_t>(frames)));
    decodeFrames(format, data, frames, audio, 0);
    return audio;
}

WavAudio readWavFile(const std::filesystem::path& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw WavError(path.string() + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw WavError(path.string() + ": cannot open file (" + std::generic_category().message(errno) + ")");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw WavError(path.string() + ": cannot read file");
    try
    {
        return parseWav(bytes);
    }
    catch (const WavError& e)
    {
        throw WavError(path.string() + ": " + e.what());
    }
}

std::vector<uint8_t> encodeWav(const WavAudio& audio)
{
    const WavFormat& f = audio.format;
    const int32_t converterCode = converterFormat(f.coding, f.bitsPerSample);
    if (converterCode < 0)
        throw WavError(unsupported(f, f.coding));
    if (f.channels < 1 || f.channels > 0xFFFF || static_cast<int32_t>(audio.channels.size()) != f.channels)
        throw WavError("channel count does not match the audio");
    if (f.validBitsPerSample < 1 || f.validBitsPerSample > f.bitsPerSample)
        throw WavError("valid bits do not fit the container");
    const int64_t frames = audio.numFrames();
    for (const auto& channel : audio.channels)
        if (static_cast<int64_t>(channel.size()) != frames)
            throw WavError("channels differ in length");

    const bool isFloat = f.coding == WavFormat::kIeeeFloat;
    const uint32_t fmtSize = f.extensible ? 40 : (isFloat ? 18 : 16);
    const bool writeFact = isFloat;
    const uint64_t dataSize = static_cast<uint64_t>(frames) * static_cast<uint64_t>(f.blockAlign());
    const uint64_t riffSize = 4 + (8 + fmtSize) + (writeFact ? 12 : 0) + 8 + dataSize + (dataSize & 1u);
    if (riffSize > std::numeric_limits<uint32_t>::max())
        throw WavError("audio too long for a RIFF/WAVE file (over 4 GiB)");

    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(riffSize + 8));
    putTag(out, "RIFF");
    putU32(out, static_cast<uint32_t>(riffSize));
    putTag(out, "WAVE");

    putTag(out, "fmt ");
    putU32(out, fmtSize);
    putU16(out, f.extensible ? WavFormat::kExtensible : f.coding);
    putU16(out, static_cast<uint32_t>(f.channels));
    putU32(out, f.sampleRate);
    putU32(out, static_cast<uint32_t>(f.sampleRate * static_cast<uint64_t>(f.blockAlign())));
    putU16(out, static_cast<uint32_t>(f.blockAlign()));
    putU16(out, static_cast<uint32_t>(f.bitsPerSample));
    if (f.extensible)
    {
        putU16(out, 22);
        putU16(out, static_cast<uint32_t>(f.validBitsPerSample));
        putU32(out, f.channelMask);
        putU16(out, f.coding);
        out.insert(out.end(), kSubFormatTail.begin(), kSubFormatTail.end());
    }
    else if (isFloat)
    {
        putU16(out, 0);
    }
    if (writeFact)
    {
        putTag(out, "fact");
        putU32(out, 4);
        putU32(out, static_cast<uint32_t>(std::min<int64_t>(frames, std::numeric_limits<uint32_t>::max())));
    }

    putTag(out, "data");
    putU32(out, static_cast<uint32_t>(dataSize));
    const size_t dataStart = out.size();
    out.resize(dataStart + static_cast<size_t>(dataSize));

    SampleFormatConverter converter;
    converter.init(converterCode);
    const int32_t bytes = f.bytesPerSample();
    for (int64_t start = 0; start < frames; start += kFramesPerConversion)
    {
        const auto count = static_cast<int32_t>(std::min(kFramesPerConversion, frames - start));
        uint8_t* block = out.data() + dataStart + start * f.blockAlign();
        for (int32_t c = 0; c < f.channels; ++c)
            converter.writer(audio.channels[c].data() + start, block + c * bytes, count, f.channels);
        const size_t blockBytes = static_cast<size_t>(count) * static_cast<size_t>(f.blockAlign());
        if (f.bitsPerSample == 8)
            for (size_t i = 0; i < blockBytes; ++i)
                block[i] ^= 0x80;
        if (f.validBitsPerSample < f.bitsPerSample)
        {
            // Clear the bits below the valid ones in every little-endian sample.
            const int32_t unused = f.bitsPerSample - f.validBitsPerSample;
            for (size_t s = 0; s < blockBytes; s += static_cast<size_t>(bytes))
                for (int32_t b = 0; b < bytes && 8 * b < unused; ++b)
                {
                    const int32_t clear = std::min(8, unused - 8 * b);
                    block[s + b] = static_cast<uint8_t>(block[s + b] & (0xFF << clear));
                }
        }
    }
    if (dataSize & 1u)
        out.push_back(0);
    return out;
}

void writeWavFile(const std::filesystem::path& path, const WavAudio& audio)
{
    std::vector<uint8_t> bytes = encodeWav(audio);
    PendingFile file;
    file.open(path);
    file.commit(bytes);
}

} // namespace tovel::tools

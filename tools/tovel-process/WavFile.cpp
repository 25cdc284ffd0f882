/*
 * Reads and writes RIFF/WAVE audio as one float array per channel. Reading walks the chunks with
 * readHeader over a ByteSource: a MemorySource for a byte vector, or a FileSource for a stdio
 * stream whose length may be unknown. decodeBlock then converts interleaved frames in blocks of
 * about 256 KiB through SampleFormatConverter. WavReader streams a file or pipe block by block and
 * checks for truncation as it goes. WavWriter buffers encoded blocks after writeHeader, and finish
 * adds the pad byte and, where the stream can seek, rewrites the header with the frames actually
 * written. parseWav and encodeWav do a whole file in memory.
 */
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

#include <sys/stat.h>
#include <sys/types.h>

namespace tovel::tools
{
namespace
{

// The fixed tail of the sub-format GUID of WAVE_FORMAT_EXTENSIBLE; its first two bytes are
// the plain format tag.
constexpr std::array<uint8_t, 14> kSubFormatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// File bytes per converted block: large enough that a call's overhead is small, small
// enough that a block of 256 channels of doubles stays a few megabytes.
constexpr int64_t kBlockBytes = 1 << 18;

// Little-endian: the bytes 0x34, 0x12 give 0x1234.
uint16_t readU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t readU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
           | (static_cast<uint32_t>(p[3]) << 24);
}

// Takes a uint32 but writes only its low 16 bits, low byte first; putU32 is two of these, low half
// first.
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

// Compares exactly four bytes with no terminator, so a tag such as "fmt " keeps its trailing
// space.
bool tagIs(const uint8_t* p, const char* tag)
{
    return std::memcmp(p, tag, 4) == 0;
}

// The converter code for a coding and container size; -1 when unsupported.
int32_t converterFormat(uint16_t coding, int32_t bits)
{
    // Maps container sizes only; valid bits narrower than the container are checked in
    // parseFormatChunk and masked in encodeBlock.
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
    // A tag that is neither PCM nor float is named by number; otherwise the message names the
    // unsupported bit depth.
    if (tag != WavFormat::kPcm && tag != WavFormat::kIeeeFloat)
        return "unsupported sample format (format tag " + std::to_string(tag) + "); supported: PCM 8/16/24/32-bit, float 32/64-bit";
    return "unsupported sample format: " + std::to_string(f.bitsPerSample) + "-bit "
           + (tag == WavFormat::kPcm ? "PCM" : "float") + "; supported: PCM 8/16/24/32-bit, float 32/64-bit";
}

// `p` holds at most the first 40 bytes of the chunk, zero-filled past its end by readHeader, while
// `size` is the declared length. A longer chunk therefore still parses from those 40 bytes. The
// byte rate at offset 8 is never read.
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
        // The extension needs the whole 40-byte layout, and its own size field at offset 16 must
        // declare at least 22 bytes.
        if (size < 40 || readU16(p + 16) < 22)
            throw WavError("extensible fmt chunk too short (" + std::to_string(size) + " bytes)");
        f.extensible = true;
        f.validBitsPerSample = readU16(p + 18);
        f.channelMask = readU32(p + 20);
        const uint8_t* guid = p + 24;
        if (std::memcmp(guid + 2, kSubFormatTail.data(), kSubFormatTail.size()) != 0)
            throw WavError("unsupported extensible sub-format");
        // The first two bytes of the sub-format become the coding, so an extensible PCM or float
        // file goes on exactly as a plain one would.
        f.coding = readU16(guid);
        if (f.validBitsPerSample == 0)
            f.validBitsPerSample = f.bitsPerSample; // 0 means "all bits", as some writers store it
    }

    if (converterFormat(f.coding, f.bitsPerSample) < 0)
        throw WavError(unsupported(f, f.coding));
    // PCM may leave low bits unused, for example 20 valid bits in a 24-bit container. Float must
    // use every bit of its container.
    if (f.validBitsPerSample > f.bitsPerSample || (f.coding == WavFormat::kIeeeFloat && f.validBitsPerSample != f.bitsPerSample))
        throw WavError("unsupported sample format: " + std::to_string(f.validBitsPerSample) + " valid bits in a "
                       + std::to_string(f.bitsPerSample) + "-bit container");
    if (f.channels < 1)
        throw WavError("fmt chunk declares no channels");
    if (f.sampleRate == 0)
        throw WavError("fmt chunk declares a sample rate of 0");
    // The file's own block size must agree with WavFormat::blockAlign(), because every later frame
    // offset is computed from the format and not from this field.
    if (blockAlign != f.blockAlign())
        throw WavError("fmt chunk block size " + std::to_string(blockAlign) + " does not match "
                       + std::to_string(f.channels) + " channels of " + std::to_string(f.bitsPerSample) + " bits");
    return f;
}

// Converts `count` interleaved frames at `src` into one destination per channel.
void decodeBlock(const WavFormat& f, const uint8_t* src, int32_t count, float* const* channels,
                 std::vector<uint8_t>& scratch)
{
    // The converter is set up again on each call from the format alone, so the function keeps no
    // state between blocks.
    SampleFormatConverter converter;
    converter.init(converterFormat(f.coding, f.bitsPerSample));
    const int32_t bytes = f.bytesPerSample();
    // 8-bit WAV samples are unsigned. Flipping the top bit turns silence (0x80) into 0 for the
    // signed Int8 converter. The flip happens in `scratch` because `src` is const and may point
    // into the caller's file bytes.
    if (f.bitsPerSample == 8)
    {
        scratch.assign(src, src + static_cast<int64_t>(count) * f.blockAlign());
        for (uint8_t& b : scratch)
            b ^= 0x80;
        src = scratch.data();
    }
    // Channel c starts c samples into the first frame and steps by the channel count, so each
    // channel is de-interleaved into its own destination.
    for (int32_t c = 0; c < f.channels; ++c)
        converter.reader(src + c * bytes, channels[c], count, f.channels);
}

// Converts `count` frames from one source per channel into interleaved file bytes at `block`.
void encodeBlock(const WavFormat& f, const float* const* channels, int32_t count, uint8_t* block)
{
    SampleFormatConverter converter;
    converter.init(converterFormat(f.coding, f.bitsPerSample));
    const int32_t bytes = f.bytesPerSample();
    // Each channel is written at its slot in every frame. Only after all channels are written are
    // the top bits flipped and the unused bits cleared, over the whole interleaved block at once.
    for (int32_t c = 0; c < f.channels; ++c)
        converter.writer(channels[c], block + c * bytes, count, f.channels);
    const size_t blockBytes = static_cast<size_t>(count) * static_cast<size_t>(f.blockAlign());
    if (f.bitsPerSample == 8)
        for (size_t i = 0; i < blockBytes; ++i)
            block[i] ^= 0x80;
    if (f.validBitsPerSample < f.bitsPerSample)
    {
        // Clear the bits below the valid ones in every little-endian sample.
        const int32_t unused = f.bitsPerSample - f.validBitsPerSample;
        // For example, 20 valid bits in 32 leaves 12 unused. The low byte is masked with 0xFF <<
        // 8, which clears it completely, and the next byte is masked with 0xF0. The third byte is
        // untouched, since 16 is not below 12.
        for (size_t s = 0; s < blockBytes; s += static_cast<size_t>(bytes))
            for (int32_t b = 0; b < bytes && 8 * b < unused; ++b)
            {
                const int32_t clear = std::min(8, unused - 8 * b);
                block[s + b] = static_cast<uint8_t>(block[s + b] & (0xFF << clear));
            }
    }
}

// The bytes of a file, read in order. A stream over a pipe or a device cannot say how much
// is left, nor go back.
class ByteSource
{
public:
    // Offsets passed to position and seek count from where the source began, which may differ from
    // the start of an underlying file.
    virtual ~ByteSource() = default;
    // Reads up to n bytes; fewer only at the end. WavError when reading fails.
    virtual size_t read(uint8_t* to, size_t n) = 0;
    // Bytes left; -1 when unknown.
    virtual int64_t remaining() const = 0;
    // Offset from the start; moving it is possible only where remaining() is known.
    virtual uint64_t position() const = 0;
    virtual void seek(uint64_t offset) = 0;

    // Passes over n bytes; false when the end comes first.
    bool skip(uint64_t n)
    {
        // With a known length, skipping is a seek and a skip past the end is refused up front.
        // With an unknown length, the bytes are read and discarded in 4 KiB steps, and a short
        // read reports the end.
        const int64_t left = remaining();
        if (left >= 0)
        {
            if (n > static_cast<uint64_t>(left))
                return false;
            seek(position() + n);
            return true;
        }
        uint8_t scratch[4096];
        while (n > 0)
        {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
            if (read(scratch, step) != step)
                return false;
            n -= step;
        }
        return true;
    }
};

// Holds a reference to the vector, so the vector must outlive the source; parseWav keeps both in
// one scope.
class MemorySource : public ByteSource
{
public:
    explicit MemorySource(const std::vector<uint8_t>& contents) : bytes(contents) {}
    size_t read(uint8_t* to, size_t n) override
    {
        // Clamped to what is left, so reading at the end returns 0 instead of copying past the
        // vector.
        n = std::min(n, bytes.size() - offset);
        if (n == 0)
            return 0; // an empty vector's data() may be null, which memcpy may not take
        std::memcpy(to, bytes.data() + offset, n);
        offset += n;
        return n;
    }
    int64_t remaining() const override { return static_cast<int64_t>(bytes.size() - offset); }
    uint64_t position() const override { return offset; }
    // The clamp to the vector's size keeps `bytes.size() - offset` from wrapping below zero in
    // read and remaining.
    void seek(uint64_t to) override { offset = static_cast<size_t>(std::min<uint64_t>(to, bytes.size())); }

private:
    const std::vector<uint8_t>& bytes;
    size_t offset = 0;
};

class FileSource : public ByteSource
{
public:
    // `length` is what is left of a regular file from the stream's position, -1 for any
    // other file; `start` is that position, from which offsets count.
    FileSource(std::FILE* stream, int64_t length, int64_t start) : file(stream), size(length), base(start) {}
    size_t read(uint8_t* to, size_t n) override
    {
        // A short count without a stream error means end of file and is returned as is; only an
        // error from the stream throws.
        const size_t got = std::fread(to, 1, n, file);
        if (got < n && std::ferror(file) != 0)
            throw WavError("cannot read file (" + std::generic_category().message(errno) + ")");
        offset += got;
        return got;
    }
    int64_t remaining() const override
    {
        // The length is fixed at construction, so what is left is that length minus what was
        // consumed, never below 0. An unknown length stays -1.
        return size < 0 ? -1 : std::max<int64_t>(size - static_cast<int64_t>(offset), 0);
    }
    uint64_t position() const override { return offset; }
    // The seek adds `base`, so offset 0 is where the stream stood when the source was made. A
    // stream already positioned partway into a file therefore works.
    void seek(uint64_t to) override
    {
#if defined(_WIN32)
        const int failed = _fseeki64(file, base + static_cast<int64_t>(to), SEEK_SET);
#else
        const int failed = fseeko(file, static_cast<off_t>(base + static_cast<int64_t>(to)), SEEK_SET);
#endif
        if (failed != 0)
            throw WavError("cannot read file (" + std::generic_category().message(errno) + ")");
        offset = to;
    }

private:
    std::FILE* file;
    int64_t size;
    int64_t base;
    uint64_t offset = 0;
};

struct WavHeader
{
    WavFormat format;
    uint32_t riffSize = 0;
    // The data chunk's size as declared, already checked against what remains wherever the length
    // is known.
    uint64_t dataSize = 0;
};

// Printable ASCII, 0x20 to 0x7E, the range chunk tags are expected to use.
bool isTagCharacter(uint8_t c)
{
    return c >= 0x20 && c < 0x7F;
}

// Reads from the start of the file to the first sample of the data chunk. Chunks are
// walked until both the format and the samples are found; whatever follows them
// (metadata, padding, a truncated trailer) is not needed and not read.
WavHeader readHeader(ByteSource& in)
{
    uint8_t riff[12];
    const size_t got = in.read(riff, sizeof riff);
    if (got < 12 || !tagIs(riff, "RIFF") || !tagIs(riff + 8, "WAVE"))
    {
        // A file that begins with "RIFF" but ends within 12 bytes is reported as cut short, not as
        // some other kind of file.
        if (got >= 4 && tagIs(riff, "RIFF") && got < 12)
            throw WavError("file is cut short (RIFF header incomplete)");
        throw WavError("not a RIFF/WAVE file");
    }

    WavHeader header;
    header.riffSize = readU32(riff + 4);
    bool haveFormat = false;
    // A data chunk met before the fmt chunk, to come back to (only where the file can seek).
    bool haveData = false;
    uint64_t dataOffset = 0;
    while (true)
    {
        uint8_t chunk[8];
        const size_t headerBytes = in.read(chunk, sizeof chunk);
        // The end of the file fell exactly on a chunk boundary; which chunk is reported missing
        // depends on whether fmt was already seen.
        if (headerBytes == 0)
            throw WavError(haveFormat ? "file has no data chunk" : "file has no fmt chunk");
        if (headerBytes < sizeof chunk)
            throw WavError("file is cut short (inside a chunk header)");
        const uint32_t chunkSize = readU32(chunk + 4);
        // Measured after the 8-byte chunk header, so `fits` compares the chunk's body with the
        // bytes that actually follow it.
        const int64_t available = in.remaining();
        // A pipe's or a device's sizes are checked as it is read.
        const bool fits = available < 0 || chunkSize <= static_cast<uint64_t>(available);
        if (tagIs(chunk, "fmt "))
        {
            // Only the first 40 bytes carry anything this reader uses.
            uint8_t body[40] = {};
            // For example, an 18-byte fmt chunk reads 18 bytes and skips 0, while a 60-byte one
            // reads 40 bytes and skips the other 20.
            const size_t wanted = std::min<size_t>(chunkSize, sizeof body);
            if (!fits || in.read(body, wanted) != wanted || !in.skip(chunkSize - wanted))
                throw WavError("file is cut short (inside the fmt chunk)");
            header.format = parseFormatChunk(body, chunkSize);
            haveFormat = true;
        }
        else if (tagIs(chunk, "data"))
        {
            if (!fits)
                throw WavError("file is cut short: the data chunk declares " + std::to_string(chunkSize) + " bytes, "
                               + std::to_string(available) + " are present");
            // With the format already known, the loop stops here, leaving the source at the first
            // sample.
            header.dataSize = chunkSize;
            if (haveFormat)
                break;
            // Data found before fmt can be returned to only by seeking, so a source of unknown
            // length refuses it. Otherwise its offset is kept and its body skipped.
            if (in.remaining() < 0)
                throw WavError("the data chunk comes before the fmt chunk, which a pipe cannot go back to");
            haveData = true;
            dataOffset = in.position();
            in.skip(chunkSize);
        }
        else if (!fits || !in.skip(chunkSize))
        {
            throw WavError("file is cut short (inside a chunk before the audio)");
        }

        // Both chunks are now known, so the source goes back to the first sample of the data chunk
        // found earlier.
        if (haveFormat && haveData)
        {
            in.seek(dataOffset);
            break;
        }
        // A chunk of odd size is followed by one pad byte. The byte is consumed whatever it holds,
        // and it is rejected only when it is printable, which marks the start of the next tag.
        if ((chunkSize & 1u) != 0)
        {
            uint8_t pad = 0;
            // A tag character where the zero pad byte belongs: the writer left the pad out.
            if (in.read(&pad, 1) == 1 && pad != 0 && isTagCharacter(pad))
                throw WavError("the '" + std::string(reinterpret_cast<const char*>(chunk), 4) + "' chunk has an odd size ("
                               + std::to_string(chunkSize) + " bytes) and no pad byte after it");
        }
    }

    // A stream's declared size may be a guess; it is held to whole frames where it ends.
    if (in.remaining() >= 0 && header.dataSize % static_cast<uint64_t>(header.format.blockAlign()) != 0)
        throw WavError("file is cut short: the data chunk ends inside a sample frame");
    // On return, the source stands at the first byte of the samples, and dataSize counts whole
    // frames wherever the length is known.
    return header;
}

// Frames converted per call, so that the converters' int32 offsets (frame x channels x
// bytes) stay far from overflow whatever the file's length.
int32_t framesPerBlock(const WavFormat& f)
{
    // For example, 16-bit stereo (4 bytes a frame) gives 65536 frames a block. A frame larger than
    // 256 KiB gives blocks of 1 frame.
    return static_cast<int32_t>(std::max<int64_t>(1, kBlockBytes / f.blockAlign()));
}

// The header of a file of `frames` frames; WavError when the format cannot be written or
// the file would pass 4 GiB. `declared`, when given, replaces the sizes that follow from
// `frames` (see WavWriter).
std::vector<uint8_t> headerBytes(const WavFormat& f, int64_t frames, const UnknownLength* declared = nullptr)
{
    if (converterFormat(f.coding, f.bitsPerSample) < 0)
        throw WavError(unsupported(f, f.coding));
    if (f.channels < 1 || f.channels > 0xFFFF)
        throw WavError("channel count does not match the audio");
    if (f.validBitsPerSample < 1 || f.validBitsPerSample > f.bitsPerSample)
        throw WavError("valid bits do not fit the container");

    const bool isFloat = f.coding == WavFormat::kIeeeFloat;
    // The fmt chunk is 40 bytes when extensible, 18 for plain float (ending with a zero extension
    // size), and 16 for plain PCM.
    const uint32_t fmtSize = f.extensible ? 40 : (isFloat ? 18 : 16);
    const bool writeFact = isFloat;
    // The size covers "WAVE", the fmt chunk with its 8-byte header, an optional 12-byte fact chunk
    // and the data chunk's 8-byte header. For example, 16-bit stereo PCM of 1000 frames gives 36 +
    // 4000 = 4036.
    const uint64_t headerSize = 4 + (8 + fmtSize) + (writeFact ? 12 : 0) + 8;
    uint64_t dataSize = static_cast<uint64_t>(frames) * static_cast<uint64_t>(f.blockAlign());
    uint64_t riffSize = headerSize + dataSize + (dataSize & 1u);
    // The declared sizes are written instead of the real ones. A RIFF size of 0xFFFFFFFF is kept
    // as it is, and any other value is recomputed from the declared data and capped to 32 bits.
    // The fact frame count follows the declared data bytes.
    if (declared != nullptr)
    {
        dataSize = declared->dataBytes;
        frames = static_cast<int64_t>(dataSize / static_cast<uint64_t>(f.blockAlign()));
        riffSize = declared->riffBytes == 0xFFFFFFFF
                       ? 0xFFFFFFFF
                       : std::min<uint64_t>(headerSize + dataSize + (dataSize & 1u), std::numeric_limits<uint32_t>::max());
    }
    // A negative frame count or a RIFF size beyond 32 bits is refused before any byte is built, so
    // a caller never receives a wrapped header.
    if (frames < 0 || riffSize > std::numeric_limits<uint32_t>::max())
        throw WavError("audio too long for a RIFF/WAVE file (over 4 GiB)");

    std::vector<uint8_t> out;
    // Enough for the largest header: RIFF and WAVE, the fmt chunk, a fact chunk and the data
    // chunk's header.
    out.reserve(8 + 4 + 8 + fmtSize + 12 + 8);
    putTag(out, "RIFF");
    putU32(out, static_cast<uint32_t>(riffSize));
    putTag(out, "WAVE");

    putTag(out, "fmt ");
    putU32(out, fmtSize);
    putU16(out, f.extensible ? WavFormat::kExtensible : f.coding);
    putU16(out, static_cast<uint32_t>(f.channels));
    putU32(out, f.sampleRate);
    // The byte rate is the sample rate times the frame size, computed in 64 bits and then
    // truncated to the 32-bit field.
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
        // The fact chunk holds a 32-bit frame count, so the count is capped there rather than
        // wrapped.
        putU32(out, static_cast<uint32_t>(std::min<int64_t>(frames, std::numeric_limits<uint32_t>::max())));
    }

    putTag(out, "data");
    putU32(out, static_cast<uint32_t>(dataSize));
    return out;
}

} // namespace

// For example, "24-bit PCM (20 valid bits) (extensible)".
std::string WavFormat::describe() const
{
    std::string text = std::to_string(bitsPerSample) + "-bit " + (coding == kIeeeFloat ? "float" : "PCM");
    if (validBitsPerSample != bitsPerSample)
        text += " (" + std::to_string(validBitsPerSample) + " valid bits)";
    if (extensible)
        text += " (extensible)";
    return text;
}

// readHeader has already held the declared data size to the bytes present, so every frame decoded
// here lies inside `bytes`. in.position() is the first sample, even when fmt followed data and the
// source sought back.
WavAudio parseWav(const std::vector<uint8_t>& bytes)
{
    MemorySource in(bytes);
    const WavHeader header = readHeader(in);
    WavAudio audio;
    audio.format = header.format;
    const int32_t align = header.format.blockAlign();
    const auto frames = static_cast<int64_t>(header.dataSize / static_cast<uint64_t>(align));
    audio.channels.assign(header.format.channels, std::vector<float>(static_cast<size_t>(frames)));
    const uint8_t* data = bytes.data() + in.position();
    const int32_t block = framesPerBlock(header.format);
    std::vector<float*> pointers(audio.channels.size());
    std::vector<uint8_t> scratch;
    for (int64_t start = 0; start < frames; start += block)
    {
        const auto count = static_cast<int32_t>(std::min<int64_t>(block, frames - start));
        for (size_t c = 0; c < pointers.size(); ++c)
            pointers[c] = audio.channels[c].data() + start;
        decodeBlock(header.format, data + start * align, count, pointers.data(), scratch);
    }
    return audio;
}

// A directory is refused by name before it is opened. A file whose status or size cannot be read
// is then handled like a stream of unknown length.
WavReader::WavReader(const std::filesystem::path& filePath) : name(filePath.string())
{
    std::error_code ec;
    if (std::filesystem::is_directory(filePath, ec))
        throw WavError(name + ": is a directory");
    file = std::fopen(name.c_str(), "rb");
    if (file == nullptr)
        throw WavError(name + ": cannot open file (" + std::generic_category().message(errno) + ")");
    const auto status = std::filesystem::status(filePath, ec);
    const int64_t size =
        std::filesystem::is_regular_file(status) ? static_cast<int64_t>(std::filesystem::file_size(filePath, ec)) : -1;
    readHeaderFrom(ec ? -1 : size);
}

// The caller keeps ownership of `stream`. Its length counts from the current position, so a stream
// already partway into a file is read from there.
WavReader::WavReader(std::FILE* stream, const std::string& streamName) : name(streamName), file(stream), ownsFile(false)
{
    // What is left of a regular file from the stream's position; -1 for anything else.
    int64_t left = -1;
#if defined(_WIN32)
    struct _stat64 st
    {
    };
    if (_fstat64(_fileno(stream), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG)
    {
        const int64_t at = _ftelli64(stream);
        left = at < 0 ? -1 : std::max<int64_t>(st.st_size - at, 0);
    }
#else
    struct stat st
    {
    };
    if (fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode))
    {
        const int64_t at = ftello(stream);
        left = at < 0 ? -1 : std::max<int64_t>(st.st_size - at, 0);
    }
#endif
    readHeaderFrom(left);
}

// Only a stream of known length records its start position, because only such a stream is ever
// sought. The constructor fails if this throws, so a file the reader owns is closed here on any
// exception, and a WavError gains the file's name.
void WavReader::readHeaderFrom(int64_t size)
{
    try
    {
        int64_t start = 0;
        if (size >= 0)
        {
#if defined(_WIN32)
            start = _ftelli64(file);
#else
            start = ftello(file);
#endif
        }
        FileSource source(file, size, std::max<int64_t>(start, 0));
        const WavHeader header = readHeader(source);
        wavFormat = header.format;
        seekable = size >= 0;
        riffBytes = header.riffSize;
        // The declared size fits 32 bits, since it came from a 32-bit chunk field.
        dataBytes = static_cast<uint32_t>(header.dataSize);
        totalFrames = static_cast<int64_t>(header.dataSize / static_cast<uint64_t>(wavFormat.blockAlign()));
        framesLeft = totalFrames;
        pointers.resize(static_cast<size_t>(wavFormat.channels));
    }
    catch (const WavError& e)
    {
        if (ownsFile)
            std::fclose(file);
        throw WavError(name + ": " + e.what());
    }
    catch (...)
    {
        // Memory ran out: no destructor will close the file.
        if (ownsFile)
            std::fclose(file);
        throw;
    }
}

WavReader::~WavReader()
{
    if (ownsFile)
        std::fclose(file);
}

// Each call asks for no more than the frames still declared. It refills the buffer as needed and
// stops early only where a stream ended, so a short count means the data is over.
int32_t WavReader::read(float* const* channels, int32_t maxFrames)
{
    const auto wanted = static_cast<int32_t>(std::min<int64_t>({framesLeft, maxFrames}));
    const auto align = static_cast<size_t>(wavFormat.blockAlign());
    int32_t done = 0;
    while (done < wanted)
    {
        if (bufferedFrames == 0)
        {
            if (ended)
                break;
            fillBuffer(framesLeft - done, wanted - done);
            if (bufferedFrames == 0)
                break;
        }
        const int32_t count = std::min(bufferedFrames, wanted - done);
        for (size_t c = 0; c < pointers.size(); ++c)
            pointers[c] = channels[c] + done;
        decodeBlock(wavFormat, bytes.data() + static_cast<size_t>(bufferedStart) * align, count, pointers.data(), flipped);
        bufferedStart += count;
        bufferedFrames -= count;
        done += count;
    }
    framesLeft -= done;
    // For a stream, once the declared frames are used up, any partial frame the declared size
    // leaves is looked for now, before the caller trusts the end.
    if (framesLeft == 0 && !ended && !seekable)
        checkNoPartialFrame();
    return done;
}

// Frames already delivered times the frame size. Bytes buffered but not yet decoded are not
// counted.
uint64_t WavReader::dataBytesRead() const
{
    return static_cast<uint64_t>(totalFrames - framesLeft) * static_cast<uint64_t>(wavFormat.blockAlign());
}

// True only for a stream that ran out while frames were still declared. A declared size of all
// ones, or one equal in whole frames to kSoxGuess (both divided by the frame size), does not
// count, because the header only estimated it.
bool WavReader::endedBeforeDeclaredSize() const
{
    constexpr uint32_t kSoxGuess = 0x7FFFF000;
    constexpr uint32_t kUnknown = 0xFFFFFFFF;
    const auto align = static_cast<uint32_t>(wavFormat.blockAlign());
    const bool guessed = dataBytes == kUnknown || dataBytes / align == kSoxGuess / align;
    return !seekable && ended && framesLeft > 0 && !guessed;
}

// `unread` is the frames declared and not yet delivered; `asked` is what the current read still
// needs.
void WavReader::fillBuffer(int64_t unread, int32_t asked)
{
    // A regular file is read ahead in whole blocks, a few hundred kilobytes per system
    // call; a pipe or a device only as far as asked, so that a stream is never waited on
    // for more than the caller wants now.
    const int64_t frames = std::min<int64_t>(framesPerBlock(wavFormat), seekable ? unread : asked);
    const auto align = static_cast<size_t>(wavFormat.blockAlign());
    const size_t size = static_cast<size_t>(frames) * align;
    bytes.resize(size);
    const size_t got = std::fread(bytes.data(), 1, size, file);
    if (got < size)
    {
        if (std::ferror(file) != 0)
            throw WavError(name + ": cannot read file (" + std::generic_category().message(errno) + ")");
        // Bytes of samples delivered before this call, plus those that arrived in it.
        const uint64_t present = static_cast<uint64_t>(totalFrames - unread) * align + got;
        // A regular file's size was checked against the header, so falling short here is an error.
        // A stream is allowed to end early, but only on a frame boundary.
        if (seekable)
            throw WavError(name + ": file is cut short: the data chunk declares "
                           + std::to_string(static_cast<uint64_t>(totalFrames) * align) + " bytes, "
                           + std::to_string(present) + " are present");
        if (got % align != 0)
            throw WavError(name + ": file is cut short: the stream ends inside a sample frame (after "
                           + std::to_string(present) + " bytes of samples, " + std::to_string(align)
                           + " to a frame)");
        // The stream ended before the size its header guessed: its end is the data's.
        ended = true;
    }
    bufferedStart = 0;
    // Only whole frames count as buffered. Once `ended` is set, read stops asking for more.
    bufferedFrames = static_cast<int32_t>(got / align);
}

// Marks the data as finished. When the declared size is not whole frames (for example, 4002 bytes
// at 4 bytes a frame), a further byte on the stream means a partial frame was sent, and it is
// rejected.
void WavReader::checkNoPartialFrame()
{
    ended = true;
    if (dataBytes % static_cast<uint32_t>(wavFormat.blockAlign()) == 0)
        return;
    uint8_t next = 0;
    if (std::fread(&next, 1, 1, file) == 1)
        throw WavError(name + ": file is cut short: the data chunk ends inside a sample frame");
}

// Decodes a whole file through WavReader into arrays sized from the declared frame count.
WavAudio readWavFile(const std::filesystem::path& path)
{
    WavReader reader(path);
    WavAudio audio;
    audio.format = reader.format();
    const int64_t frames = reader.numFrames();
    audio.channels.assign(audio.format.channels, std::vector<float>(static_cast<size_t>(frames)));
    std::vector<float*> pointers(audio.channels.size());
    // One read() call takes at most INT32_MAX frames; an 8-bit mono file may hold twice that.
    for (int64_t done = 0; done < frames;)
    {
        for (size_t c = 0; c < pointers.size(); ++c)
            pointers[c] = audio.channels[c].data() + done;
        // Each read is capped at INT32_MAX frames, so a long file is read over several calls.
        done += reader.read(pointers.data(), static_cast<int32_t>(std::min<int64_t>(frames - done, INT32_MAX)));
    }
    return audio;
}

// The header is built at once with sizes for `length` frames, so an unwritable format or a file
// over 4 GiB fails here, before anything is written.
WavWriter::WavWriter(std::FILE* output, const WavFormat& format, int64_t length)
    : stream(output), wavFormat(format), lengthKnown(true), frames(length)
{
    bytes = headerBytes(format, length);
    pointers.resize(static_cast<size_t>(format.channels));
}

// The header carries the caller's declared sizes, and `frames` stays 0, so the real count is known
// only from `written` at finish.
WavWriter::WavWriter(std::FILE* output, const WavFormat& format, const UnknownLength& declared)
    : stream(output), wavFormat(format), lengthKnown(false), frames(0), declaredDataBytes(declared.dataBytes)
{
    bytes = headerBytes(format, 0, &declared);
    pointers.resize(static_cast<size_t>(format.channels));
}

// The position is recorded before writing. A negative value, which a stream that cannot report one
// gives, rules out the header rewrite in finish.
bool WavWriter::writeHeader()
{
#if defined(_WIN32)
    headerStart = _ftelli64(stream);
#else
    headerStart = ftello(stream);
#endif
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

// Encodes into `pending` until a whole block is held, then writes that block. For example, with
// blocks of 65536 frames, 65000 pending and 1000 more given, 536 complete the block and are
// written, and 464 stay pending.
bool WavWriter::write(const float* const* channels, int32_t count)
{
    const int32_t block = framesPerBlock(wavFormat);
    const auto align = static_cast<size_t>(wavFormat.blockAlign());
    for (int32_t done = 0; done < count;)
    {
        const int32_t n = std::min(block - pendingFrames, count - done);
        pending.resize(static_cast<size_t>(pendingFrames + n) * align);
        for (size_t c = 0; c < pointers.size(); ++c)
            pointers[c] = channels[c] + done;
        encodeBlock(wavFormat, pointers.data(), n, pending.data() + static_cast<size_t>(pendingFrames) * align);
        pendingFrames += n;
        done += n;
        written += n;
        if (pendingFrames == block && !writePending())
            return false;
    }
    return true;
}

bool WavWriter::writePending()
{
    // The count is reset even when the write then fails. `pending` keeps its size and is resized
    // again by write.
    const size_t size = static_cast<size_t>(pendingFrames) * static_cast<size_t>(wavFormat.blockAlign());
    pendingFrames = 0;
    return size == 0 || std::fwrite(pending.data(), 1, size, stream) == size;
}

// Must come after the last write: it flushes what is pending, then adds the pad byte.
bool WavWriter::finish(bool rewritable)
{
    if (!writePending())
        return false;
    // The header is rewritten only when the caller allows it, its start position is known, and its
    // sizes differ from what was written. A known length that was met exactly needs no rewrite.
    const bool rewrite = rewritable && headerStart >= 0 && (!lengthKnown || written != frames);
    const uint64_t dataSize = static_cast<uint64_t>(written) * static_cast<uint64_t>(wavFormat.blockAlign());
    // A header that declared another size than was written is read to the stream's end,
    // where a pad byte would be a partial frame.
    if (!lengthKnown && !rewrite && dataSize != declaredDataBytes)
        return true;
    // Checked before anything is written, so that a failure leaves the stream as it was.
    const std::vector<uint8_t> header = rewrite ? headerBytes(wavFormat, written) : std::vector<uint8_t>();
    // An odd data size, possible only with an odd frame size and an odd frame count, takes one
    // zero pad byte after the samples.
    if ((dataSize & 1u) != 0 && std::fputc(0, stream) == EOF)
        return false;
    if (!rewrite)
        return true;
#if defined(_WIN32)
    // The end is recorded before seeking back, so the stream is left after the samples once the
    // header is replaced.
    const int64_t end = _ftelli64(stream);
    const auto seek = [this](int64_t to) { return to >= 0 && _fseeki64(stream, to, SEEK_SET) == 0; };
#else
    const int64_t end = ftello(stream);
    const auto seek = [this](int64_t to) { return to >= 0 && fseeko(stream, static_cast<off_t>(to), SEEK_SET) == 0; };
#endif
    return seek(headerStart) && std::fwrite(header.data(), 1, header.size(), stream) == header.size() && seek(end);
}

std::vector<uint8_t> encodeWav(const WavAudio& audio)
{
    const WavFormat& f = audio.format;
    // The channels must match the format and all have one length, because headerBytes and the
    // block loop take both from the first channel.
    if (f.channels < 1 || static_cast<int32_t>(audio.channels.size()) != f.channels)
        throw WavError("channel count does not match the audio");
    const int64_t frames = audio.numFrames();
    for (const auto& channel : audio.channels)
        if (static_cast<int64_t>(channel.size()) != frames)
            throw WavError("channels differ in length");

    std::vector<uint8_t> out = headerBytes(f, frames);
    const uint64_t dataSize = static_cast<uint64_t>(frames) * static_cast<uint64_t>(f.blockAlign());
    const size_t dataStart = out.size();
    // The buffer is zero-filled, so an odd data size already ends with its zero pad byte.
    out.resize(dataStart + static_cast<size_t>(dataSize) + (dataSize & 1u), 0);
    const int32_t block = framesPerBlock(f);
    std::vector<const float*> pointers(audio.channels.size());
    for (int64_t start = 0; start < frames; start += block)
    {
        const auto count = static_cast<int32_t>(std::min<int64_t>(block, frames - start));
        for (size_t c = 0; c < pointers.size(); ++c)
            pointers[c] = audio.channels[c].data() + start;
        // Each block is encoded straight into its place in the output, at the data start plus its
        // first frame times the frame size.
        encodeBlock(f, pointers.data(), count, out.data() + dataStart + start * f.blockAlign());
    }
    return out;
}

void writeWavFile(const std::filesystem::path& path, const WavAudio& audio)
{
    // The whole file is encoded in memory before the destination is opened, so a format or size
    // error throws while nothing is open.
    std::vector<uint8_t> bytes = encodeWav(audio);
    PendingFile file;
    file.open(path);
    file.commit(bytes);
}

} // namespace tovel::tools

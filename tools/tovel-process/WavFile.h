#pragma once

// RIFF/WAVE files for the command-line host: parsing a whole file held in memory into
// planar float channels, and encoding planar float channels back into a file of the same
// sample format.
//
// Supported: PCM 8, 16, 24 and 32 bit, IEEE float 32 and 64 bit, plain or as
// WAVE_FORMAT_EXTENSIBLE (an extensible PCM file may declare fewer valid bits than its
// container; it is read through its container and written back with the unused low bits
// cleared). Samples are converted by the library's SampleFormatConverter. Eight-bit WAV
// samples are unsigned with silence at 128, so they are read and written through the
// signed 8-bit conversion with the top bit flipped: silence reads as exactly 0.
//
// Every refusal is a WavError whose text is one line a user can act on. WavReader and
// WavWriter stream a file block by block, holding one block; parseWav, readWavFile,
// encodeWav and writeWavFile hold the whole file and the decoded audio in memory.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel::tools
{

class WavError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct WavFormat
{
    static constexpr uint16_t kPcm = 1;
    static constexpr uint16_t kIeeeFloat = 3;
    static constexpr uint16_t kExtensible = 0xFFFE;

    // kPcm or kIeeeFloat: the coding of the samples, also for an extensible file (whose
    // sub-format names it).
    uint16_t coding = kPcm;
    bool extensible = false;
    int32_t channels = 1;
    uint32_t sampleRate = 48000;
    // Bits of the container each sample is stored in: 8, 16, 24, 32 or 64.
    int32_t bitsPerSample = 16;
    // Bits that carry the sample; equal to bitsPerSample unless an extensible file says less.
    int32_t validBitsPerSample = 16;
    // Speaker mask of an extensible file; 0 otherwise.
    uint32_t channelMask = 0;

    int32_t bytesPerSample() const { return bitsPerSample / 8; }
    int32_t blockAlign() const { return channels * bytesPerSample(); }
    // "16-bit PCM", "32-bit float", with " (extensible)" when so stored.
    std::string describe() const;
};

struct WavAudio
{
    WavFormat format;
    // One vector per channel, all of the same length.
    std::vector<std::vector<float>> channels;

    int64_t numFrames() const { return channels.empty() ? 0 : static_cast<int64_t>(channels.front().size()); }
};

// Reads a file from its start to the first sample, then the samples block by block. The
// input may be a pipe or a device: chunks before the samples are skipped by reading, and a
// file that ends early is reported when the end is reached. For a regular file the sizes
// are checked against the file's length before any sample is read.
class WavReader
{
public:
    // Opens and reads the header; WavError naming the path for a file that cannot be
    // opened or read, or is not a supported RIFF/WAVE file.
    explicit WavReader(const std::filesystem::path& path);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    const WavFormat& format() const { return wavFormat; }
    // Frames the data chunk declares.
    int64_t numFrames() const { return totalFrames; }
    // Reads and converts the next min(maxFrames, frames left) frames into one destination
    // per channel; returns their count (0 at the end). WavError when the file ends early or
    // cannot be read.
    int32_t read(float* const* channels, int32_t maxFrames);

private:
    std::filesystem::path path;
    std::FILE* file = nullptr;
    WavFormat wavFormat;
    int64_t totalFrames = 0;
    int64_t framesLeft = 0;
    // Kept from block to block: one block of file bytes, its 8-bit samples flipped, and
    // the destinations offset into the caller's channels.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> flipped;
    std::vector<float*> pointers;
};

// Writes a file of a known length: the header first (its sizes follow from the length),
// then the samples block by block, then the pad byte. Writes into a stream it does not own.
class WavWriter
{
public:
    // WavError for a format that cannot be written or a length above 4 GiB; nothing is
    // written then.
    WavWriter(std::FILE* stream, const WavFormat& format, int64_t frames);
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // False when the stream refused a write (errno says why).
    bool writeHeader();
    // Converts and writes `count` frames from one source per channel; false as above.
    bool write(const float* const* channels, int32_t count);
    // Writes the pad byte after an odd-sized data chunk; false as above.
    bool finish();

private:
    std::FILE* stream;
    WavFormat wavFormat;
    int64_t frames;
    // Kept from block to block: one block of file bytes and the sources offset into the
    // caller's channels.
    std::vector<uint8_t> bytes;
    std::vector<const float*> pointers;
};

// Decodes a whole file. Raises WavError for anything that is not a complete RIFF/WAVE
// file in a supported format.
WavAudio parseWav(const std::vector<uint8_t>& bytes);
// Reads and decodes a file; WavError names the path for a file that cannot be read.
WavAudio readWavFile(const std::filesystem::path& path);

// Encodes the audio in its format. Raises WavError for a format that cannot be written
// (unsupported coding or size, channels of unequal length, a file above 4 GiB).
std::vector<uint8_t> encodeWav(const WavAudio& audio);

// encodeWav, then the bytes written whole or not at all (PendingFile).
void writeWavFile(const std::filesystem::path& path, const WavAudio& audio);

} // namespace tovel::tools

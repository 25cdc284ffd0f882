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
// Every refusal is a WavError whose text is one line a user can act on. Nothing here
// keeps state between calls; the whole file and the decoded audio are held in memory.

#include <cstdint>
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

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
// input may be a pipe or a device: chunks before the samples are skipped by reading. For a
// regular file the sizes are checked against the file's length before any sample is read,
// and a file that ends early is an error. A pipe or a device cannot tell its length, and
// programs that write WAV files to one declare a size they cannot know yet (0x7FFFF000 or
// 0xFFFFFFFF bytes): there the data chunk ends at its declared size or at the end of the
// stream, whichever comes first, and only a stream that ends inside a sample frame is cut
// short.
class WavReader
{
public:
    // Opens and reads the header; WavError naming the path for a file that cannot be
    // opened or read, or is not a supported RIFF/WAVE file.
    explicit WavReader(const std::filesystem::path& path);
    // Reads from an open stream it does not own (standard input), from its current
    // position; `name` stands for the path in messages.
    WavReader(std::FILE* stream, const std::string& name);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    const WavFormat& format() const { return wavFormat; }
    // True when the input is a regular file, whose length numFrames() is.
    bool lengthKnown() const { return seekable; }
    // Frames the data chunk declares; for a pipe or a device, at most that many follow.
    int64_t numFrames() const { return totalFrames; }
    // The sizes the RIFF and data chunk headers declare, as they stand.
    uint32_t declaredRiffBytes() const { return riffBytes; }
    uint32_t declaredDataBytes() const { return dataBytes; }
    // Reads and converts the next min(maxFrames, frames left) frames into one destination
    // per channel; returns their count (0 at the end). WavError when the file ends early or
    // cannot be read (a regular file, read ahead, may report it a block early).
    int32_t read(float* const* channels, int32_t maxFrames);
    // Data bytes read so far.
    uint64_t dataBytesRead() const;
    // Once read() has returned 0: true when a pipe or a device ended before the data size
    // its header declares, and that size was not one a writer declares because it cannot
    // know the length (sox's 0x7FFFF000, rounded down to whole frames, or 0xFFFFFFFF).
    bool endedBeforeDeclaredSize() const;

private:
    void readHeaderFrom(int64_t size);
    // Reads the next block of file bytes into `bytes`: `unread` frames of the data chunk
    // are left in the file, `asked` of them wanted now.
    void fillBuffer(int64_t unread, int32_t asked);
    // After the declared frames of a pipe whose data size is not a whole number of frames:
    // WavError when the stream goes on into the partial frame.
    void checkNoPartialFrame();

    std::string name;
    std::FILE* file = nullptr;
    bool ownsFile = true;
    bool seekable = false;
    bool ended = false;
    WavFormat wavFormat;
    int64_t totalFrames = 0;
    int64_t framesLeft = 0;
    uint32_t riffBytes = 0;
    uint32_t dataBytes = 0;
    // Kept from block to block: one block of file bytes, its 8-bit samples flipped, and
    // the destinations offset into the caller's channels. The frames of `bytes` from
    // bufferedStart on, bufferedFrames of them, are read and not yet converted.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> flipped;
    std::vector<float*> pointers;
    int32_t bufferedStart = 0;
    int32_t bufferedFrames = 0;
};

// The sizes a header declares when the length is not known while it is written: those of
// an input that did not know its own (WavReader's declared sizes).
struct UnknownLength
{
    uint32_t riffBytes = 0xFFFFFFFF;
    uint32_t dataBytes = 0xFFFFFFFF;
};

// Writes a file block by block into a stream it does not own: the header first, then the
// samples, then (finish) the pad byte and, where the stream can go back, the header again
// with the length actually written. A header written before the length is known declares
// the sizes given as UnknownLength: its data size as it stands, and its RIFF size as the
// unknown-size marker 0xFFFFFFFF when it was that, otherwise as following from the data size.
class WavWriter
{
public:
    // A file of `frames` frames. WavError for a format that cannot be written or a length
    // above 4 GiB; nothing is written then.
    WavWriter(std::FILE* stream, const WavFormat& format, int64_t frames);
    // A file of a length not known yet. WavError for a format that cannot be written.
    WavWriter(std::FILE* stream, const WavFormat& format, const UnknownLength& declared);
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // False when the stream refused a write (errno says why).
    bool writeHeader();
    // Converts `count` frames from one source per channel and writes them, a block of a
    // few hundred kilobytes at a time (finish writes the rest); false as above.
    bool write(const float* const* channels, int32_t count);
    // Ends the data chunk. `rewritable`: the stream is a regular file that can go back to
    // the header, which then states the frames written and the data chunk gets its pad
    // byte. Otherwise the pad byte follows when the header's data size is the one written,
    // and not when it declared another (its reader reads to the end, where the byte would
    // be part of a frame). False as above; WavError when the frames
    // written do not fit a RIFF/WAVE file.
    bool finish(bool rewritable);
    int64_t framesWritten() const { return written; }

private:
    std::FILE* stream;
    WavFormat wavFormat;
    bool lengthKnown;
    int64_t frames;
    uint64_t declaredDataBytes = 0;
    int64_t written = 0;
    // Where the header starts in the stream; -1 when the stream cannot tell.
    int64_t headerStart = -1;
    // Writes the converted frames not yet written; false as above.
    bool writePending();

    // The header's bytes; the converted frames not yet written (pendingFrames of them, at
    // most a block); the sources offset into the caller's channels.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> pending;
    int32_t pendingFrames = 0;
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

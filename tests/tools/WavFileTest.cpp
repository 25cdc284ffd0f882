/*
 * Tests the WAV reader and writer against their own output, against files built byte by byte with
 * the test::Bytes builder and the riffWave, fmtChunk and dataChunk helpers, and against broken
 * input. Round trips check that encodeWav followed by parseWav keeps every format field and sample
 * of each supported format. Error tests expect one-line WavError reasons, both from bytes in
 * memory and through readWavFile. On non-Windows builds, WavReader reads through a pipe and
 * WavWriter writes a stream, testing how declared and unknown chunk sizes are handled. The last
 * tests check that PendingFile leaves a target file only after commit, and that ScratchDirectory
 * holds no stray entries.
 */
#include "ToolTestFiles.h"

#include "tovel-process/PendingFile.h"
#include "tovel-process/WavFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tovel::tools
{
namespace
{

using test::Bytes;
using test::dataChunk;
using test::fmtChunk;
using test::riffWave;
using test::ScratchDirectory;
using ::testing::HasSubstr;

// Builds a 44100 Hz format for the tests; every field the round trip compares is set here, so
// decoded formats can be checked field by field.
WavFormat makeFormat(uint16_t coding, int32_t bits, int32_t channels, bool extensible = false, int32_t validBits = 0)
{
    WavFormat f;
    f.coding = coding;
    f.bitsPerSample = bits;
    // A validBits of 0 or less means the whole container is valid, e.g. makeFormat(kPcm, 24, 1)
    // gives 24 valid bits.
    f.validBitsPerSample = validBits > 0 ? validBits : bits;
    f.channels = channels;
    f.sampleRate = 44100;
    f.extensible = extensible;
    // Only extensible formats carry a mask: 3 for two channels, 4 for any other channel count, and
    // 0 when not extensible.
    f.channelMask = extensible ? (channels == 2 ? 3u : 4u) : 0u;
    return f;
}

// Values every format stores exactly: multiples of 2^-(valid bits - 1) within [-1, 1),
// drawn at random, plus both extremes. Float formats take arbitrary floats.
std::vector<float> exactValues(const WavFormat& f, size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<float> values(count);
    // A float has 24 significant bits, so the grid is capped at 24 bits. Float formats and 32-bit
    // PCM both use that 24-bit grid, because a finer grid could not be held exactly in the float
    // samples.
    const int32_t bits = f.coding == WavFormat::kIeeeFloat ? 24 : std::min(f.validBitsPerSample, 24);
    // For 16 bits, step is 2^-15 and pick spans -32768..32767, so values run from -1 to
    // 32767/32768 in steps the format stores exactly.
    const double step = std::ldexp(1.0, -(bits - 1));
    const auto steps = static_cast<int64_t>(1) << (bits - 1);
    std::uniform_int_distribution<int64_t> pick(-steps, steps - 1);
    for (auto& v : values)
        v = static_cast<float>(static_cast<double>(pick(generator)) * step);
    // The two extremes replace the first and last random values, so each channel tests both ends
    // of the range, e.g. 1 - 2^-15 at 16 bits.
    values.front() = -1.0f;
    values.back() = static_cast<float>(1.0 - step);
    return values;
}

// One row of the parameterised round trip; validBits 0 means the container's bit count, as in
// makeFormat.
struct RoundTripRow
{
    const char* name;
    uint16_t coding;
    int32_t bits;
    int32_t channels;
    bool extensible;
    int32_t validBits;

    // Lets gtest show the row by its name instead of its raw bytes in failure output.
    friend void PrintTo(const RoundTripRow& row, std::ostream* os) { *os << row.name; }
};

class WavRoundTrip : public ::testing::TestWithParam<RoundTripRow>
{
};

TEST_P(WavRoundTrip, EncodesAndDecodesEveryChannelExactly)
{
    const RoundTripRow& row = GetParam();
    WavAudio audio;
    audio.format = makeFormat(row.coding, row.bits, row.channels, row.extensible, row.validBits);
    // An odd frame count exercises the pad byte of 8- and 24-bit mono data.
    for (int32_t c = 0; c < row.channels; ++c)
        audio.channels.push_back(exactValues(audio.format, 1001, static_cast<uint32_t>(7 + c)));

    const std::vector<uint8_t> bytes = encodeWav(audio);
    // Mono 8-bit data with 1001 frames has an odd byte count, so this size check fails unless a
    // pad byte is written.
    ASSERT_EQ(bytes.size() % 2, 0u) << "RIFF chunks are padded to even sizes";
    const WavAudio decoded = parseWav(bytes);

    EXPECT_EQ(decoded.format.coding, row.coding);
    EXPECT_EQ(decoded.format.bitsPerSample, row.bits);
    // Compared with audio.format, not row.validBits, because most rows give 0 and makeFormat has
    // already turned that into the container size.
    EXPECT_EQ(decoded.format.validBitsPerSample, audio.format.validBitsPerSample);
    EXPECT_EQ(decoded.format.channels, row.channels);
    EXPECT_EQ(decoded.format.sampleRate, 44100u);
    EXPECT_EQ(decoded.format.extensible, row.extensible);
    EXPECT_EQ(decoded.format.channelMask, audio.format.channelMask);
    ASSERT_EQ(decoded.channels.size(), audio.channels.size());
    for (int32_t c = 0; c < row.channels; ++c)
    {
        // Reports the failing channel index, since channels are filled with different seeds (7 +
        // c).
        SCOPED_TRACE(c);
        // Every value is exactly representable in the format, so nothing may change.
        EXPECT_THAT(decoded.channels[c], ::testing::Pointwise(::testing::FloatEq(), audio.channels[c]));
    }
}

// Rows cover plain PCM at 8, 16, 24 and 32 bits, float at 32 and 64 bits, and extensible headers,
// including two with fewer valid bits than the container; the lambda uses each row's name as the
// test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Formats, WavRoundTrip,
    ::testing::Values(RoundTripRow{"pcm8", WavFormat::kPcm, 8, 1, false, 0},
                      RoundTripRow{"pcm16", WavFormat::kPcm, 16, 2, false, 0},
                      RoundTripRow{"pcm24", WavFormat::kPcm, 24, 1, false, 0},
                      RoundTripRow{"pcm32", WavFormat::kPcm, 32, 3, false, 0},
                      RoundTripRow{"float32", WavFormat::kIeeeFloat, 32, 2, false, 0},
                      RoundTripRow{"float64", WavFormat::kIeeeFloat, 64, 1, false, 0},
                      RoundTripRow{"extensible_pcm16", WavFormat::kPcm, 16, 2, true, 0},
                      RoundTripRow{"extensible_pcm24", WavFormat::kPcm, 24, 2, true, 0},
                      RoundTripRow{"extensible_pcm24_in_32", WavFormat::kPcm, 32, 1, true, 24},
                      RoundTripRow{"extensible_pcm20_in_24", WavFormat::kPcm, 24, 1, true, 20},
                      RoundTripRow{"extensible_float32", WavFormat::kIeeeFloat, 32, 2, true, 0},
                      RoundTripRow{"extensible_float64", WavFormat::kIeeeFloat, 64, 1, true, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// Files written byte by byte here decode to the values their formats define.
TEST(WavParse, DecodesHandWrittenSamplesOfEveryFormat)
{
    // A single-channel fmt chunk, raw little-endian sample bytes, and the floats they must decode
    // to.
    struct Row
    {
        const char* name;
        std::vector<uint8_t> fmt;
        std::vector<uint8_t> samples;
        std::vector<float> expected;
    };
    // Traced values: pcm8 64 gives (64 - 128) / 128 = -0.5; pcm24 0xC00000 is -4194304 / 8388608 =
    // -0.5; pcm32 0xE0000000 is -2^29 / 2^31 = -0.25. Float samples outside [-1, 1], such as -3.5,
    // come back unchanged.
    const Row rows[] = {
        // Unsigned 8-bit: silence at 128.
        {"pcm8", fmtChunk(1, 1, 8000, 8), Bytes().u8(0).u8(128).u8(255).u8(64).data, {-1.0f, 0.0f, 127.0f / 128, -0.5f}},
        {"pcm16", fmtChunk(1, 1, 8000, 16), Bytes().u16(0x8000).u16(0).u16(0x7FFF).u16(0x4000).data,
         {-1.0f, 0.0f, 32767.0f / 32768, 0.5f}},
        {"pcm24", fmtChunk(1, 1, 8000, 24), Bytes().u24(0x800000).u24(0x000001).u24(0x7FFFFF).u24(0xC00000).data,
         {-1.0f, 1.0f / 8388608, 8388607.0f / 8388608, -0.5f}},
        {"pcm32", fmtChunk(1, 1, 8000, 32), Bytes().u32(0x80000000u).u32(0x40000000u).u32(0xE0000000u).data,
         {-1.0f, 0.5f, -0.25f}},
        {"float32", fmtChunk(3, 1, 8000, 32), Bytes().f32(0.125f).f32(-3.5f).data, {0.125f, -3.5f}},
        {"float64", fmtChunk(3, 1, 8000, 64), Bytes().f64(0.1).f64(-1.0).data, {0.1f, -1.0f}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // riffWave wraps the fmt and data chunks in the RIFF/WAVE header, so each row is a whole
        // file.
        const WavAudio audio = parseWav(riffWave(Bytes().append(row.fmt).append(dataChunk(row.samples)).data));
        ASSERT_EQ(audio.channels.size(), 1u);
        EXPECT_THAT(audio.channels[0], ::testing::Pointwise(::testing::FloatEq(), row.expected));
        // fmtChunk's third argument is the rate; all rows use 8000.
        EXPECT_EQ(audio.format.sampleRate, 8000u);
    }
}

// A LIST chunk of size 3 followed by its 0 pad byte, and a 2-byte junk chunk, must both be
// skipped. Stereo frames (0x4000, 0xC000) and (0x2000, 0xE000) must be split into channel 0 = 0.5,
// 0.25 and channel 1 = -0.5, -0.25.
TEST(WavParse, InterleavedChannelsSkipOtherChunksAndTheirPadding)
{
    // A LIST chunk of odd size (padded) before fmt, a cue-like chunk between fmt and data.
    const auto bytes = riffWave(Bytes()
                                    .tag("LIST")
                                    .u32(3)
                                    .u8('a')
                                    .u8('b')
                                    .u8('c')
                                    .u8(0)
                                    .append(fmtChunk(1, 2, 22050, 16))
                                    .tag("junk")
                                    .u32(2)
                                    .u16(0xFFFF)
                                    .append(dataChunk(Bytes().u16(0x4000).u16(0xC000).u16(0x2000).u16(0xE000).data))
                                    .data);
    const WavAudio audio = parseWav(bytes);
    ASSERT_EQ(audio.channels.size(), 2u);
    EXPECT_THAT(audio.channels[0], ::testing::ElementsAre(0.5f, 0.25f));
    EXPECT_THAT(audio.channels[1], ::testing::ElementsAre(-0.5f, -0.25f));
}

// The fields of the written header, read back by hand rather than by the parser.
TEST(WavEncode, WritesCanonicalHeadersAndLittleEndianSamples)
{
    // Channels are given planar and must come out interleaved: frame one is 0.5 → 0x4000 and 0.0 →
    // 0; frame two is -1.0 → 0x8000 and 2.0, clamped, → 0x7FFF.
    WavAudio audio;
    audio.format = makeFormat(WavFormat::kPcm, 16, 2);
    audio.channels = {{0.5f, -1.0f}, {0.0f, 2.0f}};
    const std::vector<uint8_t> bytes = encodeWav(audio);
    const std::vector<uint8_t> expected = riffWave(
        Bytes().append(fmtChunk(1, 2, 44100, 16)).append(dataChunk(Bytes().u16(0x4000).u16(0).u16(0x8000).u16(0x7FFF).data)).data);
    EXPECT_EQ(bytes, expected) << "2.0 clamps to the largest sample";

    // 8-bit: silence is stored as 128.
    audio.format = makeFormat(WavFormat::kPcm, 8, 1);
    // At 8 bits, 0.0 → 128, -1.0 → 0, and 1.0 → 255, the largest stored value.
    audio.channels = {{0.0f, -1.0f, 1.0f}};
    const std::vector<uint8_t> eight = encodeWav(audio);
    const std::vector<uint8_t> expectedEight =
        riffWave(Bytes().append(fmtChunk(1, 1, 44100, 8)).append(dataChunk(Bytes().u8(128).u8(0).u8(255).data)).data);
    EXPECT_EQ(eight, expectedEight);

    // Extensible: 40-byte fmt body naming the sub-format and the valid bits; 24 valid bits
    // in a 32-bit container keep the lowest byte clear.
    audio.format = makeFormat(WavFormat::kPcm, 32, 1, true, 24);
    audio.channels = {{0.3f}};
    const std::vector<uint8_t> ext = encodeWav(audio);
    // 12 bytes of RIFF header, 48 for the fmt chunk (8 header + 40 body), 8 for the data header,
    // and 4 for one 32-bit sample.
    ASSERT_EQ(ext.size(), 12u + 48u + 8u + 4u);
    // Body offsets start at byte 20: format tag at 20, container bits at 34, valid bits at 38, and
    // the sub-format code at 44, the first field of the GUID.
    EXPECT_EQ(ext[20] | (ext[21] << 8), 0xFFFE);
    EXPECT_EQ(ext[34] | (ext[35] << 8), 32);          // container bits
    EXPECT_EQ(ext[38] | (ext[39] << 8), 24);          // valid bits
    EXPECT_EQ(ext[44] | (ext[45] << 8), 1);           // PCM sub-format
    // The sample occupies bytes 68..71, little-endian; with 24 valid bits of 32, the low byte is
    // zero while the high byte of 0.3 is not.
    EXPECT_EQ(ext[68], 0) << "unused low bits cleared";
    EXPECT_NE(ext[71], 0);
}

TEST(WavParse, RefusesBrokenAndUnsupportedFilesWithOneLineReasons)
{
    const auto pcm16 = fmtChunk(1, 1, 8000, 16);
    const auto someData = dataChunk(Bytes().u16(1).u16(2).data);
    // Overwrites one 16-bit field of the fmt body; offset is relative to the body, so 8 skips the
    // chunk header. The rows use 0 for the format tag, 2 for channels, 12 for block size and 14
    // for bits.
    auto withFmtField = [&](size_t offset, uint16_t value) {
        auto fmt = pcm16;
        fmt[8 + offset] = static_cast<uint8_t>(value & 0xFF);
        fmt[8 + offset + 1] = static_cast<uint8_t>(value >> 8);
        return riffWave(Bytes().append(fmt).append(someData).data);
    };
    // Builds a 40-byte extensible fmt: 1 channel, 8000 Hz, block 2, 16 bits, 22 extension bytes,
    // 16 valid bits, mask 4, then the sub-format code and the rest of the GUID.
    auto extensible = [&](uint16_t subFormat, uint8_t guidByte) {
        Bytes b;
        b.tag("fmt ").u32(40).u16(0xFFFE).u16(1).u32(8000).u32(16000).u16(2).u16(16).u16(22).u16(16).u32(4).u16(subFormat);
        for (uint32_t g : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
            b.u8(g);
        // Replacing the final GUID byte is the only difference between the two extensible rows:
        // 0x71 reaches the sub-format check, 0x72 does not.
        b.data[b.data.size() - 1] = guidByte;
        return riffWave(b.append(someData).data);
    };
    // Dropping the last byte leaves the data chunk one byte short of its declared size.
    auto truncated = riffWave(Bytes().append(pcm16).append(someData).data);
    truncated.resize(truncated.size() - 1);
    // Declares 3 data bytes for mono 16-bit, whose frames are 2 bytes; the trailing 0 is the pad
    // byte, so only the frame rule is broken.
    auto partialFrame = riffWave(Bytes().append(pcm16).tag("data").u32(3).u16(1).u8(2).u8(0).data);

    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // Each reason is matched as a substring. fmt_too_short declares a 4-byte body; pcm12 sets 12
    // bits; block_mismatch sets block size 4 where mono 16-bit needs 2; chunk_beyond_the_end
    // declares 100 bytes but has only 4.
    const Row rows[] = {
        {"empty", {}, "not a RIFF/WAVE file"},
        {"text", Bytes().tag("hell").tag("o wo").tag("rld!").data, "not a RIFF/WAVE file"},
        {"riff_not_wave", Bytes().tag("RIFF").u32(4).tag("AVI ").data, "not a RIFF/WAVE file"},
        {"riff_header_cut", Bytes().tag("RIFF").u32(4).data, "cut short"},
        {"no_chunks", riffWave({}), "no fmt chunk"},
        {"no_data", riffWave(pcm16), "no data chunk"},
        {"chunk_header_cut", riffWave(Bytes().append(pcm16).u8('d').u8('a').data), "cut short"},
        {"data_cut", truncated, "cut short"},
        {"partial_frame", partialFrame, "inside a sample frame"},
        {"fmt_cut", riffWave(Bytes().tag("fmt ").u32(16).u16(1).data), "cut short"},
        {"fmt_too_short", riffWave(Bytes().tag("fmt ").u32(4).u32(0).append(someData).data), "fmt chunk too short"},
        {"adpcm", withFmtField(0, 2), "unsupported sample format"},
        {"pcm12", withFmtField(14, 12), "unsupported sample format"},
        {"float16", riffWave(Bytes().append(fmtChunk(3, 1, 8000, 16)).append(someData).data), "unsupported sample format"},
        {"no_channels", withFmtField(2, 0), "no channels"},
        {"zero_rate", riffWave(Bytes().append(fmtChunk(1, 1, 0, 16)).append(someData).data), "sample rate of 0"},
        {"block_mismatch", withFmtField(12, 4), "block size"},
        {"extensible_unknown_guid", extensible(1, 0x72), "unsupported extensible sub-format"},
        {"extensible_adpcm", extensible(2, 0x71), "unsupported sample format"},
        {"odd_chunk_without_pad", riffWave(Bytes().tag("LIST").u32(3).u8('a').u8('b').u8('c').append(pcm16).append(someData).data),
         "'LIST' chunk has an odd size (3 bytes) and no pad byte"},
        {"chunk_beyond_the_end", riffWave(Bytes().tag("LIST").u32(100).u32(0).data), "cut short"},
    };
    // The same reasons from the bytes in memory and from a file read block by block.
    ScratchDirectory dir;
    // Each row is written to the same file path before both reads, so the file read always sees
    // the current row's bytes.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        test::writeBytes(dir / "broken.wav", row.bytes);
        for (const bool fromFile : {false, true})
        {
            SCOPED_TRACE(fromFile ? "file" : "memory");
            try
            {
                if (fromFile)
                    readWavFile(dir / "broken.wav");
                else
                    parseWav(row.bytes);
                // Reached only if neither call threw. Any exception other than WavError escapes
                // the catch and fails the test.
                ADD_FAILURE() << "accepted";
            }
            catch (const WavError& e)
            {
                EXPECT_THAT(e.what(), HasSubstr(row.reason));
                // A reason must fit on one line, so no newline may appear anywhere in the message.
                EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
            }
        }
    }
}

// A data chunk before the fmt chunk, and odd-sized chunks with their pad bytes: read
// alike from memory and from a file (which goes back for the samples).
TEST(WavParse, AcceptsDataBeforeFormatAndPaddedOddChunks)
{
    const auto samples = Bytes().u16(0x4000).u16(0xC000).u16(0x2000).data;
    const std::vector<float> expected = {0.5f, -0.5f, 0.25f};
    const auto data = dataChunk(samples);
    const auto fmt = fmtChunk(1, 1, 8000, 16);
    // A 1-byte chunk followed by its pad byte, placed before, between and after the other chunks.
    const auto odd = Bytes().tag("junk").u32(1).u8(7).u8(0).data;
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
        {"data_first", riffWave(Bytes().append(data).append(odd).append(fmt).data)},
        {"odd_chunks_between", riffWave(Bytes().append(odd).append(fmt).append(odd).append(data).data)},
    };
    ScratchDirectory dir;
    for (const auto& [name, bytes] : files)
    {
        SCOPED_TRACE(name);
        // One channel equal to expected; the file read must also find samples from a data chunk
        // that comes before fmt.
        EXPECT_THAT(parseWav(bytes).channels, ::testing::ElementsAre(expected));
        test::writeBytes(dir / "file.wav", bytes);
        EXPECT_THAT(readWavFile(dir / "file.wav").channels, ::testing::ElementsAre(expected));
    }
}

// A missing file and an unreadable one must both give errors that include the path; a directory
// gives its own reason.
TEST(WavFile, ReadingNamesThePathOfAMissingOrBrokenFile)
{
    ScratchDirectory dir;
    const auto missing = dir / "missing.wav";
    EXPECT_THAT([&] { readWavFile(missing); },
                ::testing::ThrowsMessage<WavError>(::testing::AllOf(HasSubstr(missing.string()), HasSubstr("cannot open"))));
    EXPECT_THAT([&] { readWavFile(dir.path); }, ::testing::ThrowsMessage<WavError>(HasSubstr("is a directory")));
    const auto text = dir / "text.wav";
    test::writeBytes(text, Bytes().tag("abcd").data);
    EXPECT_THAT([&] { readWavFile(text); },
                ::testing::ThrowsMessage<WavError>(::testing::AllOf(HasSubstr(text.string()), HasSubstr("not a RIFF/WAVE"))));
}

TEST(WavFile, WritesAFileThatReadsBack)
{
    ScratchDirectory dir;
    WavAudio audio;
    audio.format = makeFormat(WavFormat::kIeeeFloat, 32, 2);
    // 32-bit float stores 1.5, -2.0 and 1e-7 exactly, so the read-back must be equal, with no
    // clamping.
    audio.channels = {{0.25f, -0.75f, 1.5f}, {0.0f, 1e-7f, -2.0f}};
    writeWavFile(dir / "out.wav", audio);
    const WavAudio back = readWavFile(dir / "out.wav");
    EXPECT_EQ(back.channels, audio.channels);
    // writeWavFile must leave only the target in the directory, with no temporary file beside it.
    EXPECT_THAT(dir.entries(), ::testing::ElementsAre("out.wav")) << "no temporary file left behind";
}

#if !defined(_WIN32)

// Reads `bytes` through a pipe, as standard input would give them: the reader cannot learn
// the length or go back. Returns the samples of channel 0, or the error's text.
struct PipeRead
{
    // Samples read from channel 0, in the order the reader gave them; empty if reading failed.
    std::vector<float> samples;
    // The WavError text, or empty when the whole stream was read.
    std::string error;
};

PipeRead readThroughPipe(const ScratchDirectory& dir, const std::vector<uint8_t>& bytes)
{
    test::writeBytes(dir / "stream.wav", bytes);
    // cat feeds the file through a pipe, so the reader gets a stream it cannot seek or measure.
    std::FILE* pipe = popen(("cat '" + (dir / "stream.wav").string() + "'").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    PipeRead result;
    try
    {
        // The name given here is the prefix of every error, as the error rows check with
        // StartsWith.
        WavReader reader(pipe, "standard input");
        EXPECT_FALSE(reader.lengthKnown());
        // Blocks of 7 frames, larger than any row's sample count; read returns the frame count and
        // the loop ends once it is 0 or less.
        float block[7];
        float* rows[1] = {block};
        for (int32_t n = 0; (n = reader.read(rows, 7)) > 0;)
            result.samples.insert(result.samples.end(), block, block + n);
    }
    catch (const WavError& e)
    {
        result.error = e.what();
    }
    pclose(pipe);
    return result;
}

// The declared sizes of a stream and what follows its header; each row says what the
// reader makes of it.
struct StreamRow
{
    const char* name;
    // RIFF size and data size as written in the header; 36 covers WAVE, the 24-byte fmt chunk and
    // the data chunk header.
    uint32_t riffSize;
    uint32_t dataSize;
    // Bytes after the data chunk's header: samples, then whatever follows.
    std::vector<uint8_t> rest;
    std::vector<float> samples; // read when `error` is empty
    const char* error;
};

// Each row is built as a whole stream from the two declared sizes and the bytes after the data
// header, then read through readThroughPipe.
TEST(WavReaderStream, ReadsADataChunkOfUnknownSizeToTheEndInWholeFrames)
{
    ScratchDirectory dir;
    // Mono 16-bit: -0.5, 0.25, 0.5 as little-endian samples.
    const std::vector<uint8_t> three = {0x00, 0xC0, 0x00, 0x20, 0x00, 0x40};
    // Six sample bytes plus a 10-byte LIST chunk (8 header + 2 body), matching the 36 + 6 + 10
    // RIFF size below.
    const std::vector<uint8_t> threeAndTrailer = Bytes().append(three).tag("LIST").u32(2).u16(0).data;
    // Seven bytes: three whole frames and half of a fourth.
    const std::vector<uint8_t> threeAndAHalf = Bytes().append(three).u8(0x01).data;
    // sox_guess and unknown_size must be read to the end of the stream; exact_size stops before
    // the trailer; a declared size of 4 yields two samples; size 7, odd for 2-byte frames, fails
    // even though more bytes follow.
    const StreamRow rows[] = {
        {"sox_guess", 36 + 0x7FFFF000, 0x7FFFF000, three, {-0.5f, 0.25f, 0.5f}, ""},
        {"unknown_size", 0xFFFFFFFF, 0xFFFFFFFF, three, {-0.5f, 0.25f, 0.5f}, ""},
        {"exact_size_before_a_trailer", 36 + 6 + 10, 6, threeAndTrailer, {-0.5f, 0.25f, 0.5f}, ""},
        {"shorter_declared_size_stops_there", 36 + 4, 4, three, {-0.5f, 0.25f}, ""},
        {"stream_ends_inside_a_frame", 0xFFFFFFFF, 0xFFFFFFFF, threeAndAHalf, {}, "the stream ends inside a sample frame"},
        {"declared_size_ends_inside_a_frame", 36 + 7, 7, Bytes().append(threeAndAHalf).u8(0x02).data, {},
         "the data chunk ends inside a sample frame"},
    };
    for (const StreamRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> bytes = Bytes()
                                               .tag("RIFF")
                                               .u32(row.riffSize)
                                               .tag("WAVE")
                                               .append(fmtChunk(WavFormat::kPcm, 1, 44100, 16))
                                               .tag("data")
                                               .u32(row.dataSize)
                                               .append(row.rest)
                                               .data;
        const PipeRead read = readThroughPipe(dir, bytes);
        // Rows that succeed must match the samples exactly; failing rows must name the input and
        // the reason.
        if (std::string(row.error).empty())
        {
            EXPECT_EQ(read.error, "");
            EXPECT_EQ(read.samples, row.samples);
        }
        else
        {
            EXPECT_THAT(read.error, ::testing::StartsWith("standard input: file is cut short"));
            EXPECT_THAT(read.error, HasSubstr(row.error));
        }
    }
}

// A header written before the length is known declares the input's sizes; where the
// stream can go back, finish() states the length written.
TEST(WavWriterStream, DeclaresTheInputsSizesAndStatesTheTrueOneWhereItCan)
{
    // Mono 24-bit: three samples take 9 bytes, an odd count, so the pad byte is part of every
    // case.
    WavFormat format = makeFormat(WavFormat::kPcm, 24, 1);
    const float samples[] = {0.5f, -0.25f, 0.125f};
    const float* rows[1] = {samples};
    const struct
    {
        const char* name;
        UnknownLength declared;
        bool rewritable;
        uint32_t riffSize;
        uint32_t dataSize;
        size_t fileSize;
    } cases[] = {
        // 44-byte header, 9 bytes of samples, and the pad byte only where the header is true.
        {"sox_guess_on_a_pipe", {36 + 0x7FFFEFFF, 0x7FFFEFFF}, false, 36 + 0x7FFFEFFF + 1, 0x7FFFEFFF, 44 + 9},
        {"unknown_size_on_a_pipe", {0xFFFFFFFF, 0xFFFFFFFF}, false, 0xFFFFFFFF, 0xFFFFFFFF, 44 + 9},
        {"true_guess_on_a_pipe", {36 + 9 + 1, 9}, false, 36 + 9 + 1, 9, 44 + 9 + 1},
        {"unknown_size_in_a_file", {0xFFFFFFFF, 0xFFFFFFFF}, true, 36 + 9 + 1, 9, 44 + 9 + 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A temporary file is seekable in every case; finish(c.rewritable) alone decides whether
        // the writer goes back to correct the header.
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        WavWriter writer(file, format, c.declared);
        ASSERT_TRUE(writer.writeHeader());
        ASSERT_TRUE(writer.write(rows, 3));
        ASSERT_TRUE(writer.finish(c.rewritable));
        EXPECT_EQ(writer.framesWritten(), 3);
        // Reads at most 128 bytes, more than any case writes, then trims the vector to the count
        // fread returned.
        std::vector<uint8_t> bytes(128);
        std::rewind(file);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
        ASSERT_EQ(bytes.size(), c.fileSize);
        const auto u32 = [&](size_t at) {
            return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8)
                   | (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
        };
        // RIFF size is at offset 4; the data size is at offset 40 of the 44-byte canonical header.
        EXPECT_EQ(u32(4), c.riffSize);
        EXPECT_EQ(u32(40), c.dataSize);
        if (c.rewritable)
        {
            // Only a rewritten header has true sizes, so only then is the file parsed back.
            EXPECT_EQ(parseWav(bytes).channels.at(0), std::vector<float>(samples, samples + 3));
        }
    }
}

#endif

// A file opened but not committed must never show at the target, and must be removed when it goes
// out of scope; commit replaces an existing target whole.
TEST(PendingFile, AppearsOnlyWhenCommitted)
{
    ScratchDirectory dir;
    const auto target = dir / "result.bin";
    {
        PendingFile file;
        file.open(target);
        EXPECT_FALSE(std::filesystem::exists(target));
        // Opening creates one temporary entry in the target's directory.
        EXPECT_EQ(dir.entries().size(), 1u) << "the temporary file";
    }
    EXPECT_TRUE(dir.entries().empty()) << "an uncommitted file is removed";

    // Five old bytes that a 3-byte commit must replace entirely, leaving no tail behind.
    test::writeBytes(target, {9, 9, 9, 9, 9});
    {
        PendingFile file;
        file.open(target);
        file.commit({1, 2, 3});
    }
    EXPECT_EQ(test::readBytes(target), (std::vector<uint8_t>{1, 2, 3})) << "replaces the old file whole";
    EXPECT_THAT(dir.entries(), ::testing::ElementsAre("result.bin"));
}

// A path under a missing directory, and a directory itself, must each be refused when opened, and
// no entry may be left behind.
TEST(PendingFile, RefusesPathsThatCannotBeWritten)
{
    ScratchDirectory dir;
    PendingFile file;
    EXPECT_THAT([&] { file.open(dir / "no-such-dir" / "out.wav"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("cannot write here")));
    EXPECT_THAT([&] { file.open(dir.path); }, ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("is a directory")));
    EXPECT_TRUE(dir.entries().empty());
}

} // namespace
} // namespace tovel::tools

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

WavFormat makeFormat(uint16_t coding, int32_t bits, int32_t channels, bool extensible = false, int32_t validBits = 0)
{
    WavFormat f;
    f.coding = coding;
    f.bitsPerSample = bits;
    f.validBitsPerSample = validBits > 0 ? validBits : bits;
    f.channels = channels;
    f.sampleRate = 44100;
    f.extensible = extensible;
    f.channelMask = extensible ? (channels == 2 ? 3u : 4u) : 0u;
    return f;
}

// Values every format stores exactly: multiples of 2^-(valid bits - 1) within [-1, 1),
// drawn at random, plus both extremes. Float formats take arbitrary floats.
std::vector<float> exactValues(const WavFormat& f, size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<float> values(count);
    const int32_t bits = f.coding == WavFormat::kIeeeFloat ? 24 : std::min(f.validBitsPerSample, 24);
    const double step = std::ldexp(1.0, -(bits - 1));
    const auto steps = static_cast<int64_t>(1) << (bits - 1);
    std::uniform_int_distribution<int64_t> pick(-steps, steps - 1);
    for (auto& v : values)
        v = static_cast<float>(static_cast<double>(pick(generator)) * step);
    values.front() = -1.0f;
    values.back() = static_cast<float>(1.0 - step);
    return values;
}

struct RoundTripRow
{
    const char* name;
    uint16_t coding;
    int32_t bits;
    int32_t channels;
    bool extensible;
    int32_t validBits;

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
    ASSERT_EQ(bytes.size() % 2, 0u) << "RIFF chunks are padded to even sizes";
    const WavAudio decoded = parseWav(bytes);

    EXPECT_EQ(decoded.format.coding, row.coding);
    EXPECT_EQ(decoded.format.bitsPerSample, row.bits);
    EXPECT_EQ(decoded.format.validBitsPerSample, audio.format.validBitsPerSample);
    EXPECT_EQ(decoded.format.channels, row.channels);
    EXPECT_EQ(decoded.format.sampleRate, 44100u);
    EXPECT_EQ(decoded.format.extensible, row.extensible);
    EXPECT_EQ(decoded.format.channelMask, audio.format.channelMask);
    ASSERT_EQ(decoded.channels.size(), audio.channels.size());
    for (int32_t c = 0; c < row.channels; ++c)
    {
        SCOPED_TRACE(c);
        // Every value is exactly representable in the format, so nothing may change.
        EXPECT_THAT(decoded.channels[c], ::testing::Pointwise(::testing::FloatEq(), audio.channels[c]));
    }
}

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
    struct Row
    {
        const char* name;
        std::vector<uint8_t> fmt;
        std::vector<uint8_t> samples;
        std::vector<float> expected;
    };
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
        const WavAudio audio = parseWav(riffWave(Bytes().append(row.fmt).append(dataChunk(row.samples)).data));
        ASSERT_EQ(audio.channels.size(), 1u);
        EXPECT_THAT(audio.channels[0], ::testing::Pointwise(::testing::FloatEq(), row.expected));
        EXPECT_EQ(audio.format.sampleRate, 8000u);
    }
}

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
    WavAudio audio;
    audio.format = makeFormat(WavFormat::kPcm, 16, 2);
    audio.channels = {{0.5f, -1.0f}, {0.0f, 2.0f}};
    const std::vector<uint8_t> bytes = encodeWav(audio);
    const std::vector<uint8_t> expected = riffWave(
        Bytes().append(fmtChunk(1, 2, 44100, 16)).append(dataChunk(Bytes().u16(0x4000).u16(0).u16(0x8000).u16(0x7FFF).data)).data);
    EXPECT_EQ(bytes, expected) << "2.0 clamps to the largest sample";

    // 8-bit: silence is stored as 128.
    audio.format = makeFormat(WavFormat::kPcm, 8, 1);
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
    ASSERT_EQ(ext.size(), 12u + 48u + 8u + 4u);
    EXPECT_EQ(ext[20] | (ext[21] << 8), 0xFFFE);
    EXPECT_EQ(ext[34] | (ext[35] << 8), 32);          // container bits
    EXPECT_EQ(ext[38] | (ext[39] << 8), 24);          // valid bits
    EXPECT_EQ(ext[44] | (ext[45] << 8), 1);           // PCM sub-format
    EXPECT_EQ(ext[68], 0) << "unused low bits cleared";
    EXPECT_NE(ext[71], 0);
}

TEST(WavParse, RefusesBrokenAndUnsupportedFilesWithOneLineReasons)
{
    const auto pcm16 = fmtChunk(1, 1, 8000, 16);
    const auto someData = dataChunk(Bytes().u16(1).u16(2).data);
    auto withFmtField = [&](size_t offset, uint16_t value) {
        auto fmt = pcm16;
        fmt[8 + offset] = static_cast<uint8_t>(value & 0xFF);
        fmt[8 + offset + 1] = static_cast<uint8_t>(value >> 8);
        return riffWave(Bytes().append(fmt).append(someData).data);
    };
    auto extensible = [&](uint16_t subFormat, uint8_t guidByte) {
        Bytes b;
        b.tag("fmt ").u32(40).u16(0xFFFE).u16(1).u32(8000).u32(16000).u16(2).u16(16).u16(22).u16(16).u32(4).u16(subFormat);
        for (uint32_t g : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
            b.u8(g);
        b.data[b.data.size() - 1] = guidByte;
        return riffWave(b.append(someData).data);
    };
    auto truncated = riffWave(Bytes().append(pcm16).append(someData).data);
    truncated.resize(truncated.size() - 1);
    auto partialFrame = riffWave(Bytes().append(pcm16).tag("data").u32(3).u16(1).u8(2).u8(0).data);

    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    };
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
                ADD_FAILURE() << "accepted";
            }
            catch (const WavError& e)
            {
                EXPECT_THAT(e.what(), HasSubstr(row.reason));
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
    const auto odd = Bytes().tag("junk").u32(1).u8(7).u8(0).data;
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
        {"data_first", riffWave(Bytes().append(data).append(odd).append(fmt).data)},
        {"odd_chunks_between", riffWave(Bytes().append(odd).append(fmt).append(odd).append(data).data)},
    };
    ScratchDirectory dir;
    for (const auto& [name, bytes] : files)
    {
        SCOPED_TRACE(name);
        EXPECT_THAT(parseWav(bytes).channels, ::testing::ElementsAre(expected));
        test::writeBytes(dir / "file.wav", bytes);
        EXPECT_THAT(readWavFile(dir / "file.wav").channels, ::testing::ElementsAre(expected));
    }
}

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
    audio.channels = {{0.25f, -0.75f, 1.5f}, {0.0f, 1e-7f, -2.0f}};
    writeWavFile(dir / "out.wav", audio);
    const WavAudio back = readWavFile(dir / "out.wav");
    EXPECT_EQ(back.channels, audio.channels);
    EXPECT_THAT(dir.entries(), ::testing::ElementsAre("out.wav")) << "no temporary file left behind";
}

TEST(PendingFile, AppearsOnlyWhenCommitted)
{
    ScratchDirectory dir;
    const auto target = dir / "result.bin";
    {
        PendingFile file;
        file.open(target);
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_EQ(dir.entries().size(), 1u) << "the temporary file";
    }
    EXPECT_TRUE(dir.entries().empty()) << "an uncommitted file is removed";

    test::writeBytes(target, {9, 9, 9, 9, 9});
    {
        PendingFile file;
        file.open(target);
        file.commit({1, 2, 3});
    }
    EXPECT_EQ(test::readBytes(target), (std::vector<uint8_t>{1, 2, 3})) << "replaces the old file whole";
    EXPECT_THAT(dir.entries(), ::testing::ElementsAre("result.bin"));
}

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

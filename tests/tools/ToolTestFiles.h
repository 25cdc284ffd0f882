/*
 * Gives each test its own temporary directory, which is removed with everything in it when the
 * object goes, and whole-file reads and writes that report failures through gtest. Bytes appends
 * little-endian fields, and the chunk helpers build on it. A test nests them to make its own WAV
 * files, valid or broken, for example riffWave(Bytes().append(fmtChunk(1, 1, rate,
 * 16)).append(dataChunk(samples)).data).
 */
#pragma once

// Scratch directories and raw file contents for the tools' tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tovel::test
{

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDirectory
{
public:
    // create_directory returns false when the name already exists, so a clash makes the loop try
    // another random name. After 16 tries it adds a failure and returns without throwing.
    ScratchDirectory()
    {
        std::random_device entropy;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 16; ++attempt)
        {
            path = base / ("tovel-tools-test-" + std::to_string(entropy()));
            if (std::filesystem::create_directory(path))
                return;
        }
        ADD_FAILURE() << "cannot create a scratch directory under " << base;
    }
    ~ScratchDirectory()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path, ec);
    }
    // Copying is deleted, so only one object ever removes a given directory.
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path / name; }
    // Names of every entry, for checking that nothing was left behind.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::filesystem::path path;
};

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // EXPECT rather than ASSERT: an unreadable file gives an empty vector and the test goes on.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // An ASSERT in a void helper returns only from this helper; the calling test keeps running.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Little-endian byte building for hand-made files.
class Bytes
{
public:
    Bytes& tag(const char* text)
    {
        // Copies exactly four characters, so text must have at least four.
        data.insert(data.end(), text, text + 4);
        return *this;
    }
    Bytes& u8(uint32_t v)
    {
        data.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Low byte first: u32(0x11223344) appends 44 33 22 11.
    Bytes& u16(uint32_t v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Bytes& u24(uint32_t v) { return u16(v & 0xFFFF).u8((v >> 16) & 0xFF); }
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& f32(float v)
    {
        uint32_t bits;
        // memcpy carries the float's bit pattern unchanged into an integer.
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Bytes& f64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        // The low 32 bits go first, which keeps the whole double little-endian.
        return u32(static_cast<uint32_t>(bits)).u32(static_cast<uint32_t>(bits >> 32));
    }
    Bytes& append(const std::vector<uint8_t>& more)
    {
        data.insert(data.end(), more.begin(), more.end());
        return *this;
    }

    std::vector<uint8_t> data;
};

// A plain fmt chunk (16 bytes of body).
inline std::vector<uint8_t> fmtChunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    // Bytes per frame: 2 channels of 16 bits give 4, and the byte rate is rate times that.
    const uint32_t block = channels * (bits / 8u);
    return Bytes().tag("fmt ").u32(16).u16(tag).u16(channels).u32(rate).u32(rate * block).u16(block).u16(bits).data;
}

// RIFF/WAVE around the given chunks, with a correct RIFF size.
inline std::vector<uint8_t> riffWave(const std::vector<uint8_t>& chunks)
{
    // The RIFF size counts the "WAVE" tag and the chunks, but not its own 8-byte tag and size.
    return Bytes().tag("RIFF").u32(static_cast<uint32_t>(4 + chunks.size())).tag("WAVE").append(chunks).data;
}

inline std::vector<uint8_t> dataChunk(const std::vector<uint8_t>& samples)
{
    Bytes b;
    b.tag("data").u32(static_cast<uint32_t>(samples.size())).append(samples);
    // An odd-sized body gets a pad byte that its declared size leaves out, so the next chunk
    // starts on an even offset.
    if (samples.size() % 2 != 0)
        b.u8(0);
    return b.data;
}

} // namespace tovel::test

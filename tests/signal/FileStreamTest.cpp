#include "signal/FileStream.h"

#include "support/ModelBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

namespace fs = std::filesystem;

// The file-system name of a UTF-8 fixture path. Windows names are UTF-16, so there the
// bytes are decoded; bytes that are not UTF-8 go through the narrow (ANSI code page)
// calls instead, which name the file that a stream falling back to them would open.
fs::path nativePath(const std::string& utf8)
{
#if defined(_WIN32)
    try
    {
        return fs::path(std::u8string(utf8.begin(), utf8.end()));
    }
    catch (const fs::filesystem_error&)
    {
        return fs::path(utf8);
    }
#else
    return fs::path(utf8);
#endif
}

// A new directory of its own under the system's temp directory; empty on failure.
std::string makeTempDirectory()
{
#if defined(_WIN32)
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const fs::path candidate = fs::temp_directory_path() / ("tovel-filestream-" + std::to_string(entropy()));
        std::error_code error;
        if (fs::create_directory(candidate, error))
            return candidate.string();
    }
    return {};
#else
    std::string pattern = (fs::temp_directory_path() / "tovel-filestream-XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
#endif
}

// Each test gets a fresh directory of its own under the system's temp directory.
class FileStreamTest : public testing::Test
{
protected:
    void SetUp() override
    {
        dir = makeTempDirectory();
        ASSERT_FALSE(dir.empty()) << "could not create a temp directory";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Writes `bytes` to the file of the given UTF-8 name in the test directory and returns
    // its UTF-8 path.
    std::string writeFile(const std::string& utf8Name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = dir + "/" + utf8Name;
        std::ofstream out(nativePath(path), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << "could not write the fixture " << path;
        return path;
    }

    std::vector<uint8_t> fileBytes(const std::string& path)
    {
        std::ifstream in(nativePath(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string dir;
};

const std::vector<uint8_t> kTenBytes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

TEST_F(FileStreamTest, OpensFilesByNonAsciiNames)
{
    const std::vector<std::string> names{
        "caf\xC3\xA9.model",                 // e with an accent
        "\xE6\xA8\xA1\xE5\x9E\x8B.model",    // CJK
        "smile-\xF0\x9F\x98\x80.model",      // above U+FFFF
    };
    uint8_t tag = 1;
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        const std::string path = writeFile(name, {tag, 2, 3});
        FileStream stream;
        ASSERT_TRUE(stream.open(path));
        uint8_t first = 0;
        EXPECT_EQ(stream.read(&first, 1), 1);
        EXPECT_EQ(first, tag) << "opened some other file";
        ++tag;
    }
}

TEST_F(FileStreamTest, PathsThatNameNoFileAreNotOpened)
{
    for (const std::string& path : {dir + "/no-such.model", dir, std::string(), dir + "/no-dir/x.model"})
    {
        SCOPED_TRACE(path);
        FileStream stream;
        EXPECT_FALSE(stream.open(path));
    }
}

TEST_F(FileStreamTest, MissingFileReturnsFalseAndStaysUnusable)
{
    FileStream stream;
    EXPECT_FALSE(stream.open(dir + "/no-such.model"));
    uint8_t buffer[4] = {};
    EXPECT_EQ(stream.read(buffer, 4), 0);
    EXPECT_FALSE(stream.setPosition(0));
    EXPECT_EQ(stream.write(buffer, 4), 0);
    EXPECT_NO_THROW(stream.flush());
    try
    {
        stream.getPosition();
        ADD_FAILURE() << "expected an exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Unable to get file position from WIN32 API");
    }
    try
    {
        stream.getTotalLength();
        ADD_FAILURE() << "expected an exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Unable to get file size from WIN32 API");
    }
    EXPECT_NO_THROW(stream.close());
}

TEST_F(FileStreamTest, InvalidUtf8PathRaisesBeforeTouchingTheFile)
{
    // The file exists under exactly these bytes, so only the conversion can refuse it.
    const std::string badName = "\xC3"
                                "A.model";
    const std::string path = writeFile(badName, kTenBytes);
    ASSERT_TRUE(fs::exists(nativePath(path)));
    FileStream stream;
    try
    {
        stream.open(path);
        ADD_FAILURE() << "expected an exception";
    }
    catch (const std::range_error& e)
    {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
    uint8_t byte = 0;
    EXPECT_EQ(stream.read(&byte, 1), 0) << "the stream must not have opened the file";
}

TEST_F(FileStreamTest, ReadsPositionsAndRewinds)
{
    FileStream stream;
    ASSERT_TRUE(stream.open(writeFile("ten.bin", kTenBytes)));
    EXPECT_EQ(stream.getTotalLength(), 10);
    EXPECT_EQ(stream.getPosition(), 0);
    EXPECT_EQ(stream.remainingLength(), 10);

    std::vector<uint8_t> buffer(10, 0);
    ASSERT_EQ(stream.read(buffer.data(), 6), 6);
    EXPECT_EQ(stream.getPosition(), 6);
    EXPECT_EQ(stream.remainingLength(), 4);

    // 10 asked, 4 left: 4, then nothing.
    std::vector<uint8_t> rest(10, 0);
    EXPECT_EQ(stream.read(rest.data(), 10), 4);
    EXPECT_THAT(rest, testing::ElementsAre(16, 17, 18, 19, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(stream.read(rest.data(), 10), 0);
    EXPECT_EQ(stream.getPosition(), 10);
    EXPECT_EQ(stream.remainingLength(), 0);

    ASSERT_TRUE(stream.setPosition(0));
    uint8_t first[3] = {};
    ASSERT_EQ(stream.read(first, 3), 3);
    EXPECT_THAT(first, testing::ElementsAre(10, 11, 12));

    ASSERT_TRUE(stream.setPosition(8));
    EXPECT_EQ(stream.getPosition(), 8);
    EXPECT_EQ(stream.remainingLength(), 2);
    // A position past the end leaves nothing to read, not a negative length.
    ASSERT_TRUE(stream.setPosition(15));
    EXPECT_EQ(stream.remainingLength(), 0);
    EXPECT_FALSE(stream.setPosition(-1));
    EXPECT_EQ(stream.read(nullptr, 0), 0);
}

TEST_F(FileStreamTest, WritesAreRefusedOnTheReadOnlyStream)
{
    // The stream opens files for reading only, so its write side reports failure as a
    // count of 0 and leaves the file as it was.
    const std::string path = writeFile("keep.bin", kTenBytes);
    FileStream stream;
    ASSERT_TRUE(stream.open(path));
    const uint8_t junk[4] = {1, 2, 3, 4};
    EXPECT_EQ(stream.write(junk, 4), 0);
    EXPECT_NO_THROW(stream.flush());
    stream.close();
    EXPECT_EQ(fileBytes(path), kTenBytes);
}

TEST_F(FileStreamTest, OtherWritersMayChangeTheFileWhileItIsOpen)
{
    // The file is shared for reading and writing: another writer can open it while the
    // stream holds it, and the stream sees the bytes it added.
    const std::string path = writeFile("shared.bin", kTenBytes);
    FileStream stream;
    ASSERT_TRUE(stream.open(path));
    {
        std::ofstream writer(nativePath(path), std::ios::binary | std::ios::app);
        ASSERT_TRUE(writer.is_open()) << "the open stream locked other writers out";
        const char more[2] = {20, 21};
        writer.write(more, 2);
        ASSERT_TRUE(writer.good());
    }
    EXPECT_EQ(stream.getTotalLength(), 12);
    ASSERT_TRUE(stream.setPosition(10));
    uint8_t tail[2] = {};
    ASSERT_EQ(stream.read(tail, 2), 2);
    EXPECT_THAT(tail, testing::ElementsAre(20, 21));
}

TEST_F(FileStreamTest, CloseEndsReadingAndMayRepeat)
{
    FileStream stream;
    ASSERT_TRUE(stream.open(writeFile("a.bin", kTenBytes)));
    stream.close();
    uint8_t byte = 0;
    EXPECT_EQ(stream.read(&byte, 1), 0);
    EXPECT_NO_THROW(stream.close());
}

TEST_F(FileStreamTest, SecondOpenSwitchesToTheNewFile)
{
    FileStream stream;
    ASSERT_TRUE(stream.open(writeFile("a.bin", {1, 1})));
    ASSERT_TRUE(stream.open(writeFile("b.bin", {2, 2})));
    uint8_t byte = 0;
    ASSERT_EQ(stream.read(&byte, 1), 1);
    EXPECT_EQ(byte, 2);
}

TEST_F(FileStreamTest, RecordsReadThroughTheSharedInputInterface)
{
    test::ByteWriter w;
    w.str("input").i16(-3).f32(0.5f);
    auto file = std::make_shared<FileStream>();
    ASSERT_TRUE(file->open(writeFile("records.bin", w.bytes)));
    std::shared_ptr<BinaryInputStream> stream = file;
    ASSERT_TRUE(stream->setPosition(0));
    EXPECT_EQ(stream->readString(), "input");
    EXPECT_EQ(stream->readValue<int16_t>(), -3);
    EXPECT_EQ(stream->readValue<float>(), 0.5f);
    EXPECT_THROW(stream->readString(), std::runtime_error) << "the file has ended";
}

} // namespace
} // namespace tovel

/*
 * Tests the stream readers: length-prefixed strings, exact-count and fixed-size value reads, and
 * the count of bytes left, plus the UTF-8 to wide-string converter and its validator. Streams come
 * from byte vectors through the support helpers or from TrickleStream, which caps every read so
 * that a reader has to loop over short reads. Table-driven tests label each row with SCOPED_TRACE
 * so that a failure names its case. The UTF-8 tests check the converter against an encoder and a
 * validity check written here, and require the converter and the validator to refuse the same
 * inputs.
 */
#include "signal/Streams.h"

#include "support/MemoryStream.h"
#include "support/ModelBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using test::ByteWriter;
using test::makeStream;

// Lets rows mix small numbers and character literals; the cast keeps only the low 8 bits of each
// value, so 0xFF and -1 give the same byte.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// A stream that hands out at most `step` bytes per read, as a pipe or socket may.
class TrickleStream : public InputStream
{
public:
    // The content is moved into the inner memory stream. Each read asks the inner stream for
    // min(bytes, step), so a 7-byte request with step 3 returns at most 3 bytes and the caller
    // must come back for the rest.
    TrickleStream(std::vector<uint8_t> content, int32_t maxPerRead) : inner(std::move(content)), step(maxPerRead) {}
    int32_t read(void* dst, int32_t bytes) override { return inner.read(dst, std::min(bytes, step)); }
    // Seeking, position and length pass straight through; only read is throttled.
    bool setPosition(int64_t position) override { return inner.setPosition(position); }
    int64_t getPosition() override { return inner.getPosition(); }
    int64_t getTotalLength() override { return inner.getTotalLength(); }

private:
    test::MemoryInputStream inner;
    // Upper bound on the bytes returned by one read call.
    int32_t step;
};

// ---- readString ---------------------------------------------------------------------------

struct StringCase
{
    const char* name;
    // The whole stream: a 4-byte little-endian length, then the text bytes.
    std::vector<uint8_t> bytes;
    std::optional<std::string> expected; // nullopt: the read raises
    const char* error;                   // expected what() when it raises
};

// Each row either reads back its text and leaves the position at the end of its bytes, or raises
// with the row's text. A std::length_error is not a std::runtime_error, so it has its own handler,
// and that handler also requires that only the length field was consumed.
TEST(ReadString, RecordsReadBackOrRaise)
{
    // Lengths are little-endian int32: FF FF FF FF reads as -1 and 00 00 00 80 as -2147483648.
    // Both count as too long, while a length that outruns the data, or a length field that is
    // itself cut short, reports that the data ends early.
    const std::vector<StringCase> cases{
        {"three letters", bytesOf({3, 0, 0, 0, 'a', 'b', 'c'}), std::string("abc"), nullptr},
        {"empty", bytesOf({0, 0, 0, 0}), std::string(), nullptr},
        {"zero byte inside stays", bytesOf({3, 0, 0, 0, 'a', 0, 'b'}), std::string("a\0b", 3), nullptr},
        {"negative length", bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 'a'}), std::nullopt, "vector too long"},
        {"most negative length", bytesOf({0, 0, 0, 0x80}), std::nullopt, "vector too long"},
        {"ends inside the text", bytesOf({5, 0, 0, 0, 'a', 'b'}), std::nullopt, "model data ends early"},
        {"ends inside the length", bytesOf({1, 0}), std::nullopt, "model data ends early"},
        {"nothing at all", {}, std::nullopt, "model data ends early"},
    };
    for (const StringCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        auto stream = makeStream(row.bytes);
        if (row.expected)
        {
            EXPECT_EQ(stream->readString(), *row.expected);
            // A successful read consumes exactly the length field plus the text, and nothing after
            // it.
            EXPECT_EQ(stream->getPosition(), static_cast<int64_t>(row.bytes.size()));
            continue;
        }
        try
        {
            stream->readString();
            ADD_FAILURE() << "expected an exception";
        }
        catch (const std::length_error& e)
        {
            EXPECT_STREQ(e.what(), row.error);
            // Position 4 means the length was rejected before any text byte was taken.
            EXPECT_EQ(stream->getPosition(), 4) << "nothing is read after a negative length";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), row.error);
        }
    }
}

TEST(ReadString, HugeLengthInShortDataFailsAtTheEndOfTheData)
{
    // 2^31 - 1 declared, 3 present: the read must fail, not return zero filler.
    auto stream = ByteWriter().i32(0x7FFFFFFF).append(bytesOf({'x', 'y', 'z'})).stream();
    // Any std::runtime_error passes here; the table above checks the exact text.
    EXPECT_THROW(stream->readString(), std::runtime_error);
}

// The test relies on ByteWriter::str writing the same length-prefixed form that readString reads.
// The second string checks that the reader stops exactly at the end of the first.
TEST(ReadString, LongStringArrivesWhole)
{
    // Longer than one internal chunk, with every byte value present.
    std::string text(200000, '\0');
    // Because 7 is odd, (i * 7 + 3) mod 256 takes all 256 byte values, zero included, in every run
    // of 256 indices.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    auto stream = ByteWriter().str(text).str("next").stream();
    EXPECT_EQ(stream->readString(), text);
    EXPECT_EQ(stream->readString(), "next");
}

// ---- readExact and readValue --------------------------------------------------------------

TEST(ReadExact, CollectsShortReadsUntilComplete)
{
    // The same record is read back at every step size. With step 1 each field arrives one byte at
    // a time, and with step 7 the 8-byte double still needs two reads, 7 bytes and then 1.
    ByteWriter w;
    w.str("layer").i16(-2).i32(123456789).f64(0.1);
    for (int32_t step : {1, 2, 3, 7})
    {
        SCOPED_TRACE(step);
        auto stream = std::make_shared<TrickleStream>(w.bytes, step);
        EXPECT_EQ(stream->readString(), "layer");
        EXPECT_EQ(stream->readValue<int16_t>(), -2);
        EXPECT_EQ(stream->readValue<int32_t>(), 123456789);
        EXPECT_EQ(stream->readValue<double>(), 0.1);
        // The data is used up after the double, so even a one-byte read must raise rather than
        // return a partial or default value.
        EXPECT_THROW(stream->readValue<int8_t>(), std::runtime_error);
    }
}

// The lowest byte comes first: 01 02 03 04 gives 0x04030201, and FE FF gives 0xFFFE, which is -2
// as an int16.
TEST(ReadExact, ValuesAreLittleEndian)
{
    auto stream = makeStream(bytesOf({0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF}));
    EXPECT_EQ(stream->readValue<int32_t>(), 0x04030201);
    EXPECT_EQ(stream->readValue<int16_t>(), -2);
}

// Three bytes cannot fill an int32, so the read raises instead of returning the bytes it did get.
TEST(ReadExact, FixedFieldCutShortRaises)
{
    auto stream = makeStream(bytesOf({1, 2, 3}));
    EXPECT_THROW(stream->readValue<int32_t>(), std::runtime_error);
}

TEST(RemainingLength, CountsTheBytesFromThePositionToTheEnd)
{
    struct Row
    {
        int64_t position;
        int64_t remaining;
    };
    // A position at or past the end leaves 0, never a negative count. The test requires
    // setPosition(9) on a 5-byte stream to succeed.
    for (const Row& row : {Row{0, 5}, Row{2, 3}, Row{5, 0}, Row{9, 0}})
    {
        SCOPED_TRACE(row.position);
        auto stream = makeStream(bytesOf({1, 2, 3, 4, 5}));
        ASSERT_TRUE(stream->setPosition(row.position));
        EXPECT_EQ(stream->remainingLength(), row.remaining);
    }
}

// A zero-byte request on an empty stream must not raise, even with a null destination.
TEST(ReadExact, ZeroBytesReadsNothing)
{
    auto stream = makeStream({});
    EXPECT_NO_THROW(stream->readExact(nullptr, 0));
}

// ---- UTF-8 ----------------------------------------------------------------------------------

// Independent encoder used as the reference: the shortest UTF-8 form of a code point.
std::string encodeUtf8(char32_t cp)
{
    std::string out;
    // The branch limits follow the UTF-8 lengths: below 0x80 one byte, below 0x800 two, below
    // 0x10000 three, otherwise four. For example, U+00E9 gives 0xC0|3 = C3 and 0x80|0x29 = A9.
    if (cp < 0x80)
        out.push_back(static_cast<char>(cp));
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// The wide units of code points: UTF-16 where wchar_t has 16 bits, code points elsewhere.
std::wstring wideOf(const std::vector<char32_t>& codePoints)
{
    std::wstring out;
    for (char32_t cp : codePoints)
    {
        // With a 16-bit wchar_t, a code point above U+FFFF becomes a surrogate pair. For U+1F600,
        // subtracting 0x10000 leaves 0xF600, which gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
        // = 0xDE00.
        if (sizeof(wchar_t) == 2 && cp > 0xFFFF)
        {
            out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        else
            out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

bool isScalarValue(char32_t cp)
{
    // Scalar values are the code points up to U+10FFFF, minus the surrogate range D800 to DFFF.
    return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// A raise counts only when it is a std::range_error with the text "bad conversion"; any other
// exception type escapes to the test. Returns the converter's verdict and records a failure if the
// validator's verdict differs.
bool raisesBadConversion(const std::string& bytes)
{
    bool wideRaised = false;
    bool validateRaised = false;
    try
    {
        utf8ToWide(bytes);
    }
    catch (const std::range_error& e)
    {
        wideRaised = std::string(e.what()) == "bad conversion";
    }
    try
    {
        validateUtf8(bytes);
    }
    catch (const std::range_error& e)
    {
        validateRaised = std::string(e.what()) == "bad conversion";
    }
    EXPECT_EQ(wideRaised, validateRaised) << "utf8ToWide and validateUtf8 disagree";
    return wideRaised;
}

// Each code point is wrapped in '<' and '>', so a decoder that takes too many or too few bytes
// disturbs a neighbour and fails the comparison. Zero is skipped because the converter stops at
// the first zero byte. The test stops at the first mismatch, so one fault cannot flood the log
// across about 1.1 million code points.
TEST(Utf8ToWide, ConvertsEveryScalarValue)
{
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
    {
        if (!isScalarValue(cp) || cp == 0)
            continue;
        std::string bytes("<");
        bytes.append(encodeUtf8(cp));
        bytes.push_back('>');
        const std::wstring wide = utf8ToWide(bytes);
        if (wide != wideOf({U'<', cp, U'>'}))
        {
            ADD_FAILURE() << "code point U+" << std::hex << static_cast<uint32_t>(cp);
            return;
        }
        // The validator must accept every such string; a raise here fails the test as an uncaught
        // exception.
        validateUtf8(bytes);
    }
}

TEST(Utf8ToWide, NamedCases)
{
    struct Row
    {
        const char* name;
        std::string bytes;
        std::vector<char32_t> expected;
    };
    const std::vector<Row> rows{
        {"empty", "", {}},
        {"ascii", "abc", {U'a', U'b', U'c'}},
        {"e acute", "caf\xC3\xA9", {U'c', U'a', U'f', 0xE9}},
        {"above U+FFFF", "\xF0\x9F\x98\x80", {0x1F600}},
        {"byte-order mark kept", "\xEF\xBB\xBFx", {0xFEFF, U'x'}},
        {"cut at the first zero", std::string("ab\0cd", 5), {U'a', U'b'}},
        {"largest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
    };
    // The rows show two things: a byte-order mark comes through as U+FEFF rather than being
    // dropped, and output ends at the first zero byte.
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(utf8ToWide(row.bytes), wideOf(row.expected));
    }
}

TEST(Utf8ToWide, RefusesMalformedInput)
{
    // The first row splits its literal so that 'A' is not read as another hex digit of the \xC3
    // escape. The "bad byte after a zero" row shows that bytes after a zero are still checked,
    // even though the output stops there.
    const std::vector<std::pair<const char*, std::string>> rows{
        {"lone lead then letter", "\xC3"
                                  "A"},
        {"stray continuation", "\x80"},
        {"overlong zero", std::string("\xC0\x80", 2)},
        {"overlong two-byte", "\xC1\xBF"},
        {"overlong three-byte", "\xE0\x9F\xBF"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
        {"high surrogate", "\xED\xA0\x80"},
        {"low surrogate", "\xED\xBF\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},
        {"lead FE", "\xFE"},
        {"lead FF", "\xFF"},
        {"truncated three-byte", "\xE2\x82"},
        {"truncated four-byte", "\xF0\x9F\x98"},
        {"lead at the end", "ab\xC3"},
        {"bad byte after a zero", std::string("a\0\xC3", 3)},
        {"five-byte form", "\xF8\x88\x80\x80\x80"},
    };
    for (const auto& [name, bytes] : rows)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(raisesBadConversion(bytes));
    }
}

// Every two-byte sequence, and three- and four-byte sequences over every lead and second
// byte, is valid exactly when it is the shortest encoding of a scalar value.
TEST(Utf8ToWide, AcceptsExactlyTheShortestEncodings)
{
    // Decodes by the lead byte alone: below 0x80 one byte, F0 and up four, E0 and up three, C0 and
    // up two, and 80 to BF as a lead is invalid. The lead keeps 0x7F >> length payload bits, which
    // is 0x1F for two bytes. Continuation prefixes are not tested directly. Instead, the decoded
    // value is re-encoded and must equal the input, which rejects bad continuations, overlong
    // forms and leads F8 and up in one step. For example, C3 41 decodes to 0xC1, re-encodes as C3
    // 81 and fails.
    auto referenceValid = [](const std::string& bytes) {
        for (size_t pos = 0; pos < bytes.size();)
        {
            const auto lead = static_cast<unsigned char>(bytes[pos]);
            const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
            if (length == 0 || pos + length > bytes.size())
                return false;
            char32_t cp = length == 1 ? lead : (lead & (0x7F >> length));
            for (size_t i = 1; i < length; ++i)
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + i]) & 0x3F);
            if (!isScalarValue(cp) || bytes.compare(pos, length, encodeUtf8(cp)) != 0)
                return false;
            pos += length;
        }
        return true;
    };
    // Fails when the converter raises on bytes the reference accepts, or stays quiet on bytes it
    // rejects. It returns false so that the loops stop at the first mismatch.
    auto check = [&](const std::string& bytes) {
        if (raisesBadConversion(bytes) == referenceValid(bytes))
        {
            ADD_FAILURE() << "bytes " << testing::PrintToString(std::vector<int>(bytes.begin(), bytes.end()));
            return false;
        }
        return true;
    };
    // Bytes around every boundary that a trailing byte can cross.
    const std::vector<int> edges{0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    // Leads run from 80 to FF and every second byte is tried. Third and fourth bytes come only
    // from short edge lists, which keeps the run to roughly 300,000 strings.
    for (int a = 0x80; a < 0x100; ++a)
        for (int b = 0; b < 0x100; ++b)
        {
            if (!check({static_cast<char>(a), static_cast<char>(b)}))
                return;
            // Only leads E0 and up are extended to three bytes, and only F0 and up to four.
            if (a < 0xE0)
                continue;
            for (int c : edges)
            {
                if (!check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)}))
                    return;
                if (a < 0xF0)
                    continue;
                for (int d : {0x7F, 0x80, 0xBF, 0xC0})
                    if (!check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)}))
                        return;
            }
        }
}

} // namespace
} // namespace tovel

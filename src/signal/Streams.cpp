#include "signal/Streams.h"

#include <algorithm>
#include <stdexcept>

namespace tovel
{

namespace
{

// A string is grown chunk by chunk while it is read, so that a corrupt length in a
// short file fails at the end of the data instead of first allocating gigabytes.
constexpr int32_t kStringChunkBytes = 64 * 1024;

[[noreturn]] void badConversion()
{
    throw std::range_error("bad conversion");
}

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0u) == 0x80u;
}

// Well-formed UTF-8 by lead byte: how many continuation bytes follow, and the bounds of
// the first one, which rule out overlong forms, surrogates and values above U+10FFFF.
struct LeadByteForm
{
    unsigned char firstLead;
    unsigned char lastLead;
    int trailing;
    unsigned char low;
    unsigned char high;
};

constexpr LeadByteForm kLeadByteForms[] = {
    {0xC2u, 0xDFu, 1, 0x80u, 0xBFu}, {0xE0u, 0xE0u, 2, 0xA0u, 0xBFu}, {0xE1u, 0xECu, 2, 0x80u, 0xBFu},
    {0xEDu, 0xEDu, 2, 0x80u, 0x9Fu}, {0xEEu, 0xEFu, 2, 0x80u, 0xBFu}, {0xF0u, 0xF0u, 3, 0x90u, 0xBFu},
    {0xF1u, 0xF3u, 3, 0x80u, 0xBFu}, {0xF4u, 0xF4u, 3, 0x80u, 0x8Fu},
};

const LeadByteForm& formOf(unsigned char lead)
{
    for (const LeadByteForm& form : kLeadByteForms)
        if (lead >= form.firstLead && lead <= form.lastLead)
            return form;
    badConversion();
}

// Decodes one code point starting at `pos` and advances `pos` past it. Refuses every
// form that is not well-formed UTF-8: stray continuation bytes, overlong forms,
// surrogates, code points above U+10FFFF and sequences cut off by the end.
char32_t decodeOne(const std::string& utf8, size_t& pos)
{
    const auto lead = static_cast<unsigned char>(utf8[pos]);
    if (lead < 0x80u)
    {
        ++pos;
        return lead;
    }

    const LeadByteForm& form = formOf(lead);
    const int trailing = form.trailing;
    // The lead keeps the bits below its length marker: 5, 4 or 3 of them.
    char32_t codePoint = lead & (0x7Fu >> (trailing + 1));
    if (utf8.size() - pos <= static_cast<size_t>(trailing))
        badConversion();
    for (int i = 1; i <= trailing; ++i)
    {
        const auto byte = static_cast<unsigned char>(utf8[pos + static_cast<size_t>(i)]);
        if (!isContinuation(byte) || (i == 1 && (byte < form.low || byte > form.high)))
            badConversion();
        codePoint = (codePoint << 6) | (byte & 0x3Fu);
    }
    pos += static_cast<size_t>(trailing) + 1;
    return codePoint;
}

} // namespace

int64_t BinaryInputStream::remainingLength()
{
    const int64_t total = getTotalLength();
    const int64_t position = getPosition();
    return position >= total ? 0 : total - position;
}

void BinaryInputStream::readExact(void* dst, int32_t bytes)
{
    if (bytes < 0)
        throw std::invalid_argument("negative byte count");
    auto* out = static_cast<unsigned char*>(dst);
    int32_t done = 0;
    // A stream may deliver less than asked before its end; only a read that delivers
    // nothing means the data has run out.
    while (done < bytes)
    {
        const int32_t got = read(out + done, bytes - done);
        if (got <= 0)
            throw std::runtime_error("model data ends early");
        done += std::min(got, bytes - done);
    }
}

std::string BinaryInputStream::readString()
{
    const auto length = readValue<int32_t>();
    if (length < 0)
        throw std::length_error("vector too long");

    std::string text;
    int32_t done = 0;
    while (done < length)
    {
        const int32_t chunk = std::min(kStringChunkBytes, length - done);
        text.resize(static_cast<size_t>(done) + static_cast<size_t>(chunk));
        readExact(text.data() + done, chunk);
        done += chunk;
    }
    return text;
}

void validateUtf8(const std::string& utf8)
{
    size_t pos = 0;
    while (pos < utf8.size())
        decodeOne(utf8, pos);
}

std::wstring utf8ToWide(const std::string& utf8)
{
    static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4);
    // The whole input is checked, also past a zero byte, before anything is returned.
    std::wstring wide;
    wide.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size())
    {
        const char32_t codePoint = decodeOne(utf8, pos);
        if constexpr (sizeof(wchar_t) == 2)
        {
            if (codePoint > 0xFFFFu)
            {
                const char32_t offset = codePoint - 0x10000u;
                wide.push_back(static_cast<wchar_t>(0xD800u + (offset >> 10)));
                wide.push_back(static_cast<wchar_t>(0xDC00u + (offset & 0x3FFu)));
                continue;
            }
        }
        wide.push_back(static_cast<wchar_t>(codePoint));
    }
    const size_t firstZero = wide.find(L'\0');
    if (firstZero != std::wstring::npos)
        wide.resize(firstZero);
    return wide;
}

} // namespace tovel

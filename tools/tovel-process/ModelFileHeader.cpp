#include "ModelFileHeader.h"

#include "Failure.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <system_error>

namespace tovel::tools
{
namespace
{

// The oldest model format the library reads (NeuralModel::kMinimumModelVersion).
constexpr int32_t kMinimumModelVersion = 4100;
// The input or output coding whose header holds two bin counts (FeatureCoding).
constexpr int8_t kComplexAndMagnitudeCoding = 2;
// The largest frame the processor runs (TovelProcessor's kMaxFrameSize).
constexpr int32_t kMaxFrameSize = 1 << 20;
// The longest header: the longer tag, and two bin counts on both sides.
constexpr size_t kMaxHeaderBytes = 4 + 11 + 4 + 2 + 8 + 1 + 1 + 4 + 1 + 1 + 1 + 4 + 2 + 2;

// Little-endian items of the bytes read, in order; `ended` once an item ran past them.
class HeaderBytes
{
public:
    HeaderBytes(const uint8_t* first, size_t count) : bytes(first), size(count) {}

    template <typename T>
    T next()
    {
        T value{};
        if (ended || at + sizeof(T) > size)
        {
            ended = true;
            return value;
        }
        std::memcpy(&value, bytes + at, sizeof(T));
        at += sizeof(T);
        return value;
    }
    // Reads the int32 length and the bytes of a string; true when they are one of `tags`.
    bool tagIsOneOf(std::initializer_list<std::string_view> tags)
    {
        const auto length = next<int32_t>();
        for (const std::string_view tag : tags)
            if (!ended && static_cast<size_t>(length) == tag.size() && at + tag.size() <= size
                && std::memcmp(bytes + at, tag.data(), tag.size()) == 0)
            {
                at += tag.size();
                return true;
            }
        return false;
    }

    bool ended = false;

private:
    const uint8_t* bytes;
    size_t size;
    size_t at = 0;
};

[[noreturn]] void refuse(const std::string& path, const std::string& reason)
{
    throw Failure{kExitModel, "cannot load model " + path + ": " + reason};
}

} // namespace

ModelFileHeader readModelFileHeader(const std::string& path)
{
    // Kinds other than a regular file are refused before opening, which would wait on a
    // pipe with no writer.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status))
        refuse(path, "is a directory");
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        refuse(path, "not a regular file");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        refuse(path, std::generic_category().message(errno));
    std::array<uint8_t, kMaxHeaderBytes> bytes{};
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool readFailed = std::ferror(file) != 0;
    const int readError = errno;
    std::fclose(file);
    if (readFailed)
        refuse(path, "cannot read file (" + std::generic_category().message(readError) + ")");

    HeaderBytes in(bytes.data(), got);
    if (!in.tagIsOneOf({"TOVEL.model", "Wixa.model"}))
        refuse(path, "not a Tovel model file (it does not begin with a model tag)");
    const auto version = in.next<int32_t>();
    if (!in.ended && version < kMinimumModelVersion)
        refuse(path, "model format version " + std::to_string(version) + " is older than "
                         + std::to_string(kMinimumModelVersion) + ", the oldest the library reads");
    ModelFileHeader header;
    in.next<int16_t>(); // model id
    header.sampleRate = in.next<double>();
    in.next<int8_t>(); // input channels
    if (in.next<int8_t>() == kComplexAndMagnitudeCoding)
        in.next<int16_t>();
    in.next<int16_t>(); // bins
    in.next<int8_t>(); // output mode
    in.next<int8_t>(); // output channels
    if (in.next<int8_t>() == kComplexAndMagnitudeCoding)
        in.next<int16_t>();
    in.next<int16_t>(); // output bins
    header.frameSize = in.next<int16_t>();
    header.hopSize = in.next<int16_t>();
    if (in.ended)
        refuse(path, "not a usable model file (it ends inside its header, after " + std::to_string(got) + " bytes)");
    if (!(std::isfinite(header.sampleRate) && header.sampleRate > 0.0))
        refuse(path, "not a usable model file (its header states no usable sample rate)");
    return header;
}

bool sizesSuitOwnRate(const ModelFileHeader& header)
{
    const int32_t n = header.frameSize;
    const int32_t h = header.hopSize;
    return n >= 2 && n <= kMaxFrameSize && (n & (n - 1)) == 0 && h >= 1 && (n == 2 * h || n == 4 * h);
}

} // namespace tovel::tools

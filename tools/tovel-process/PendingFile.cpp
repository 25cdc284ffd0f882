#include "PendingFile.h"

#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tovel::tools
{

PendingFile::~PendingFile()
{
    discard();
}

void PendingFile::discard()
{
    if (file != nullptr)
    {
        std::fclose(file);
        file = nullptr;
    }
    if (!temporary.empty())
    {
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        temporary.clear();
    }
}

void PendingFile::open(const std::filesystem::path& path)
{
    discard();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw std::runtime_error(path.string() + ": is a directory");
    target = path;
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const std::filesystem::path candidate =
            directory / (path.filename().string() + ".tmp-" + std::to_string(entropy() & 0xFFFFFFu));
        // "x": never open a file that already exists.
        file = std::fopen(candidate.string().c_str(), "wbx");
        if (file != nullptr)
        {
            temporary = candidate;
            return;
        }
        if (errno != EEXIST)
            break;
    }
    throw std::runtime_error(path.string() + ": cannot write here (" + std::generic_category().message(errno) + ")");
}

void PendingFile::commit(const std::vector<uint8_t>& bytes)
{
    if (file == nullptr)
        throw std::runtime_error(target.string() + ": output file was not opened");
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool flushed = std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!written || !flushed || !closed)
    {
        const int error = errno;
        discard();
        throw std::runtime_error(target.string() + ": cannot write file (" + std::generic_category().message(error) + ")");
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec)
    {
        discard();
        throw std::runtime_error(target.string() + ": cannot write file (" + ec.message() + ")");
    }
    temporary.clear();
}

} // namespace tovel::tools

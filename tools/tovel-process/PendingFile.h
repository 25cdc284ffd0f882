#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace tovel::tools
{

// A file that appears at its path only when complete: the bytes go to a temporary file
// beside the target, which commit() renames over the target. A file that is never
// committed is removed by the destructor, so a failed run leaves no half-written output.
// open() runs before any work so that an unwritable path is reported at once.
class PendingFile
{
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file; std::runtime_error when the directory cannot take it.
    void open(const std::filesystem::path& target);
    // Writes everything, flushes, closes and renames; std::runtime_error on any failure, after
    // which the temporary file is gone.
    void commit(const std::vector<uint8_t>& bytes);

private:
    void discard();

    std::filesystem::path target;
    std::filesystem::path temporary;
    std::FILE* file = nullptr;
};

} // namespace tovel::tools

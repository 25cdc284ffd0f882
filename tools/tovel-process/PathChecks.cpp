#include "PathChecks.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

// The default model, relative to the directory of the executable: <prefix>/share/tovel once
// installed, and the same layout in the build tree, which configuring lays out alike. No
// absolute path is compiled in, so an installed program never reaches back into a source tree.
#ifndef TOVEL_MODEL_RELATIVE_DIR
#define TOVEL_MODEL_RELATIVE_DIR "../share/tovel"
#endif

namespace tovel::tools
{
namespace
{

// The directory of the running executable; empty when it cannot be found.
std::filesystem::path executableDirectory()
{
    std::error_code ec;
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return {};
    buffer.resize(length);
    return std::filesystem::path(buffer).parent_path();
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
#endif
}

} // namespace

bool isStandardStream(const std::string& path)
{
    return path == kStandardStream;
}

bool sameFile(const std::string& inputPath, const std::string& outputPath)
{
#if defined(_WIN32)
    if (isStandardStream(inputPath) || isStandardStream(outputPath))
        return false;
    std::error_code ec;
    return std::filesystem::equivalent(inputPath, outputPath, ec);
#else
    // The standard library's equivalent() refuses devices and pipes, which stat compares.
    const auto identify = [](const std::string& path, int descriptor, struct stat& st) {
        return isStandardStream(path) ? fstat(descriptor, &st) == 0 : stat(path.c_str(), &st) == 0;
    };
    struct stat first
    {
    };
    struct stat second
    {
    };
    return identify(inputPath, STDIN_FILENO, first) && identify(outputPath, STDOUT_FILENO, second)
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
#endif
}

bool namesStandardOutput(const std::string& outputPath)
{
    if (isStandardStream(outputPath))
        return true;
#if defined(_WIN32)
    return false;
#else
    struct stat output
    {
    };
    struct stat standard
    {
    };
    return stat(outputPath.c_str(), &output) == 0 && fstat(STDOUT_FILENO, &standard) == 0
           && !S_ISREG(output.st_mode) && output.st_dev == standard.st_dev && output.st_ino == standard.st_ino;
#endif
}

std::string defaultModelPath()
{
    const std::filesystem::path relative = std::filesystem::path(TOVEL_MODEL_RELATIVE_DIR) / kDefaultModelName;
    const std::filesystem::path directory = executableDirectory();
    return (directory.empty() ? relative : directory / relative).lexically_normal().string();
}

} // namespace tovel::tools

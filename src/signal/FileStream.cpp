#include "signal/FileStream.h"

#include <stdexcept>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovel
{

namespace
{

// The messages are part of the stream's contract on every platform.
constexpr const char* kPositionMessage = "Unable to get file position from WIN32 API";
constexpr const char* kSizeMessage = "Unable to get file size from WIN32 API";

} // namespace

FileStream::~FileStream()
{
    close();
}

#if defined(_WIN32)

// A failed CreateFileW leaves no handle behind (null, not INVALID_HANDLE_VALUE), so
// close never hands the pseudo-handle value to CloseHandle.

bool FileStream::open(const std::string& utf8Path)
{
    const std::wstring widePath = utf8ToWide(utf8Path); // raises before the file is touched
    close();
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    handle = file;
    return true;
}

int32_t FileStream::read(void* dst, int32_t bytes)
{
    if (handle == nullptr || bytes <= 0)
        return 0;
    DWORD got = 0;
    if (!ReadFile(static_cast<HANDLE>(handle), dst, static_cast<DWORD>(bytes), &got, nullptr))
        return 0;
    return static_cast<int32_t>(got);
}

int32_t FileStream::write(const void* src, int32_t bytes)
{
    if (handle == nullptr || bytes <= 0)
        return 0;
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle), src, static_cast<DWORD>(bytes), &written, nullptr))
        return 0;
    return static_cast<int32_t>(written);
}

void FileStream::flush()
{
    if (handle != nullptr)
        FlushFileBuffers(static_cast<HANDLE>(handle));
}

bool FileStream::setPosition(int64_t position)
{
    if (handle == nullptr)
        return false;
    LARGE_INTEGER distance;
    distance.QuadPart = position;
    return SetFilePointerEx(static_cast<HANDLE>(handle), distance, nullptr, FILE_BEGIN) != 0;
}

int64_t FileStream::getPosition()
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER current;
    current.QuadPart = 0;
    if (handle == nullptr || !SetFilePointerEx(static_cast<HANDLE>(handle), zero, &current, FILE_CURRENT))
        throw std::runtime_error(kPositionMessage);
    return current.QuadPart;
}

int64_t FileStream::getTotalLength()
{
    LARGE_INTEGER size;
    size.QuadPart = 0;
    if (handle == nullptr || !GetFileSizeEx(static_cast<HANDLE>(handle), &size))
        throw std::runtime_error(kSizeMessage);
    return size.QuadPart;
}

void FileStream::close()
{
    if (handle != nullptr)
        CloseHandle(static_cast<HANDLE>(handle));
    handle = nullptr;
}

#else

// POSIX stand-ins for the Windows calls, with the same results: a read-only open of an
// existing file, reads and writes that report failure as 0, and a position shared by
// both sides. Short transfers are completed here because read(2) and write(2) may stop
// early where ReadFile and WriteFile on a file would not.

static_assert(sizeof(off_t) >= sizeof(int64_t), "file positions need 64 bits");

bool FileStream::open(const std::string& utf8Path)
{
    validateUtf8(utf8Path); // raises before the file is touched
    close();
    // The path ends at its first zero byte, as the wide path does on Windows.
    int file = -1;
    do
        file = ::open(utf8Path.c_str(), O_RDONLY | O_CLOEXEC);
    while (file < 0 && errno == EINTR);
    if (file < 0)
        return false;
    // CreateFileW refuses a directory opened this way; open(2) does not.
    struct stat info
    {
    };
    if (::fstat(file, &info) != 0 || S_ISDIR(info.st_mode))
    {
        ::close(file);
        return false;
    }
    handle = file;
    return true;
}

namespace
{

// Repeats one side of the transfer (read(2) or write(2) on the buffer's rest) until
// `bytes` are moved, the call moves nothing or it fails; an interrupted call is made
// again. Returns the bytes moved.
template <typename Byte, typename Transfer>
int32_t transferAll(Byte* buffer, int32_t bytes, Transfer transfer)
{
    int32_t done = 0;
    while (done < bytes)
    {
        const ssize_t moved = transfer(buffer + done, static_cast<size_t>(bytes - done));
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            break;
        done += static_cast<int32_t>(moved);
    }
    return done;
}

} // namespace

int32_t FileStream::read(void* dst, int32_t bytes)
{
    if (handle < 0 || bytes <= 0)
        return 0;
    return transferAll(static_cast<char*>(dst), bytes,
                       [this](char* at, size_t count) { return ::read(handle, at, count); });
}

int32_t FileStream::write(const void* src, int32_t bytes)
{
    if (handle < 0 || bytes <= 0)
        return 0;
    return transferAll(static_cast<const char*>(src), bytes,
                       [this](const char* at, size_t count) { return ::write(handle, at, count); });
}

void FileStream::flush()
{
    if (handle >= 0)
        static_cast<void>(::fsync(handle));
}

bool FileStream::setPosition(int64_t position)
{
    if (handle < 0)
        return false;
    return ::lseek(handle, static_cast<off_t>(position), SEEK_SET) != static_cast<off_t>(-1);
}

int64_t FileStream::getPosition()
{
    const off_t current = handle < 0 ? static_cast<off_t>(-1) : ::lseek(handle, 0, SEEK_CUR);
    if (current == static_cast<off_t>(-1))
        throw std::runtime_error(kPositionMessage);
    return static_cast<int64_t>(current);
}

int64_t FileStream::getTotalLength()
{
    struct stat info
    {
    };
    if (handle < 0 || ::fstat(handle, &info) != 0)
        throw std::runtime_error(kSizeMessage);
    return static_cast<int64_t>(info.st_size);
}

void FileStream::close()
{
    if (handle >= 0)
        ::close(handle);
    handle = -1;
}

#endif

} // namespace tovel

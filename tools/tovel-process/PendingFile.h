#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tovel::tools
{

// A file that appears at its path only when complete: the bytes go to a temporary file
// beside the target, which commit() renames over the target. A file that is never
// committed is removed by the destructor, so a failed run leaves no half-written output.
// open() runs before any work so that an unwritable path is reported at once.
//
// What the target is decides how it is written:
//   - a regular file, or no file: a temporary file in the same directory, renamed over it;
//     a replaced file's mode, owner and group pass to its replacement (owner and group as
//     far as the process may set them), a new file gets the default mode;
//   - a symbolic link (to a regular file or to nothing yet): the link is followed to its
//     final target, which is replaced as above; the link itself stays;
//   - a character device or a pipe: written straight, as nothing can be renamed over it
//     (a failed run may then leave part of the output in it);
//   - a directory, a block device, a socket: refused.
// The temporary name is short and fixed in length, so it fits wherever the target's name
// fits. While a temporary file exists, its path is also held where the handler installed
// by removeTemporaryFileOnSignals() finds it.
class PendingFile
{
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Prepares the target as above; std::runtime_error naming the path and the reason when
    // it cannot be written.
    void open(const std::filesystem::path& target);
    // Writes straight into the process's standard output, which commit() closes.
    void openStandardOutput();
    // The open stream to write into; null before open() and after commit().
    std::FILE* stream() const { return file; }
    // True when the target is written straight (a device or a pipe).
    bool writesInPlace() const { return inPlace; }
    // True when the stream is a regular file that can go back to what was written into
    // it (the temporary file, or a regular file not opened for appending as standard
    // output); false for a pipe or a device.
    bool rewritable() const;
    // Flushes, closes and renames; std::runtime_error on any failure, after which the
    // temporary file is gone.
    void commit();
    // Writes `bytes`, then commit().
    void commit(const std::vector<uint8_t>& bytes);
    // Closes and removes the temporary file; the target is untouched (a device or a pipe
    // keeps what it was given). Also run by the destructor.
    void discard();
    // A runtime_error for a failed write into the file, with errno's reason.
    [[noreturn]] void failWrite(int error);

private:
    std::filesystem::path target;
    std::filesystem::path temporary;
    std::FILE* file = nullptr;
    bool inPlace = false;
};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that remove the current temporary file
// and then end the process by the same signal, and ignores SIGXFSZ so that a file-size
// limit becomes a failed write (reported, and the temporary file removed) instead of a kill.
// Does nothing where these signals do not exist.
void removeTemporaryFileOnSignals();

} // namespace tovel::tools

#pragma once

// The one concrete stream: a file opened read-only (shared for reading and writing by
// other processes) through the platform's own file calls. Closed by close() or the
// destructor. The model loader owns it through a shared_ptr and reads it once, front to
// back. No buffering of its own; only open allocates (the converted path on Windows).

#include "signal/Streams.h"

#include <string>

namespace tovel
{

class FileStream : public InputStream, public OutputStream
{
public:
    FileStream() = default;
    ~FileStream() override;

    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    // UTF-8 path; false when the system refuses to open it. A path that is not valid
    // UTF-8 raises std::range_error "bad conversion" before the file is touched. A file
    // the stream already holds is closed first. Writes through a stream opened here fail
    // (count 0): the file is opened for reading only.
    bool open(const std::string& utf8Path);

    int32_t read(void* dst, int32_t bytes) override;
    int32_t write(const void* src, int32_t bytes) override;
    void flush() override;
    bool setPosition(int64_t position) override;
    int64_t getPosition() override;   // raises "Unable to get file position from WIN32 API"
    int64_t getTotalLength() override; // raises "Unable to get file size from WIN32 API"
    void close() override;

private:
    // No file: null (Windows) or -1 (elsewhere), also after a failed open.
#if defined(_WIN32)
    void* handle = nullptr;
#else
    int handle = -1;
#endif
};

} // namespace tovel

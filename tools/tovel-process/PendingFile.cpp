#include "PendingFile.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tovel::tools
{
namespace
{

// The temporary file the signal handler removes: written only with the handled signals
// blocked, read by the handler, which may only make async-signal-safe calls (unlink).
constexpr size_t kSignalPathBytes = 4096;
char signalPath[kSignalPathBytes];
volatile std::sig_atomic_t signalPathSet = 0;

#if !defined(_WIN32)
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Blocks the handled signals for its lifetime, so that the handler never sees a
// temporary file half registered, or one that was renamed but is still registered.
class SignalsBlocked
{
public:
    SignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kCleanupSignals)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &previous);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous;
};

extern "C" void removeTemporaryAndDie(int signalNumber)
{
    if (signalPathSet != 0)
        unlink(signalPath);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}
#else
// No signals to block here; the guard keeps the callers' shape.
class SignalsBlocked
{
public:
    SignalsBlocked() {}
    ~SignalsBlocked() {}
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;
};
#endif

// Takes the path as text made beforehand, so that nothing here can fail once the file
// exists.
void registerForSignals(const std::string& text) noexcept
{
    if (text.size() >= kSignalPathBytes)
        return;
    std::memcpy(signalPath, text.c_str(), text.size() + 1);
    signalPathSet = 1;
}

void unregisterForSignals()
{
    signalPathSet = 0;
}

// Follows symbolic links (each relative to its own directory) to the path that is not a
// link: the file to replace, which may not exist yet. Limited like the system's own
// resolution, so that a loop of links ends in an error.
std::filesystem::path finalTarget(const std::filesystem::path& path)
{
    constexpr int kMaxLinks = 40;
    std::filesystem::path current = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop)
    {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec)))
            return current;
        const std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec)
            throw std::runtime_error(path.string() + ": cannot follow the link (" + ec.message() + ")");
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    throw std::runtime_error(path.string() + ": too many levels of symbolic links");
}

std::string reason(int error)
{
    return std::generic_category().message(error);
}

// Gives the new file at `file` the mode of the file at `replaced`, and its owner and group
// where this process may (its own group, or any for a privileged one); a failure to change
// the owner leaves the new file's. Nothing when `replaced` does not exist.
void keepOwnerAndMode(std::FILE* file, const std::filesystem::path& replaced)
{
#if defined(_WIN32)
    // Windows files carry no POSIX mode or owner to pass on.
    static_cast<void>(file);
    static_cast<void>(replaced);
#else
    struct stat old
    {
    };
    if (stat(replaced.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
        return;
    const int descriptor = fileno(file);
    struct stat fresh
    {
    };
    if (fstat(descriptor, &fresh) == 0 && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid)
        && fchown(descriptor, old.st_uid, old.st_gid) != 0)
    {
        // Not privileged: the group alone, which a member of it may set.
        const int groupKept = fchown(descriptor, static_cast<uid_t>(-1), old.st_gid);
        static_cast<void>(groupKept);
    }
    // After fchown, which may clear the set-user and set-group bits.
    fchmod(descriptor, old.st_mode & 07777);
#endif
}

} // namespace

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
        SignalsBlocked blocked;
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        temporary.clear();
        unregisterForSignals();
    }
    inPlace = false;
}

void PendingFile::open(const std::filesystem::path& path)
{
    discard();
    target = path;
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    switch (status.type())
    {
    case std::filesystem::file_type::directory:
        throw std::runtime_error(path.string() + ": is a directory");
    case std::filesystem::file_type::block:
        throw std::runtime_error(path.string() + ": is a block device; refusing to write over it");
    case std::filesystem::file_type::socket:
        throw std::runtime_error(path.string() + ": is a socket, not a file");
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::fifo:
        // Nothing can be renamed over a device or a pipe: the output goes straight in.
        file = std::fopen(path.string().c_str(), "wb");
        if (file == nullptr)
            throw std::runtime_error(path.string() + ": cannot write here (" + reason(errno) + ")");
        inPlace = true;
        return;
    default:
        break;
    }

    std::filesystem::path replaced = finalTarget(path);
    const std::filesystem::path directory =
        replaced.has_parent_path() ? replaced.parent_path() : std::filesystem::path(".");
    std::random_device entropy;
    int error = 0;
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        char name[32];
        std::snprintf(name, sizeof name, ".tovel-%08x.tmp", static_cast<unsigned>(entropy()));
        std::filesystem::path candidate = directory / name;
        // Everything that may allocate comes before the file exists, and only moves and
        // system calls after it: memory running out can then never leave it behind.
        const std::string candidateText = candidate.string();
        SignalsBlocked blocked;
        // "x": never open a file that already exists.
        file = std::fopen(candidateText.c_str(), "wbx");
        if (file != nullptr)
        {
            temporary = std::move(candidate);
            target = std::move(replaced);
            registerForSignals(candidateText);
            keepOwnerAndMode(file, target);
            return;
        }
        error = errno;
        if (error != EEXIST)
            break;
    }
    throw std::runtime_error(path.string() + ": cannot write here (" + reason(error) + ")");
}

void PendingFile::openStandardOutput()
{
    discard();
    target = "standard output";
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    file = stdout;
    inPlace = true;
}

bool PendingFile::rewritable() const
{
    if (file == nullptr)
        return false;
    if (!inPlace)
        return true;
#if defined(_WIN32)
    return false;
#else
    struct stat st
    {
    };
    const int flags = fcntl(fileno(file), F_GETFL);
    return fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0;
#endif
}

void PendingFile::failWrite(int error)
{
    const std::string where = target.string();
    discard();
    throw std::runtime_error(where + ": cannot write file (" + reason(error) + ")");
}

void PendingFile::commit()
{
    if (file == nullptr)
        throw std::runtime_error(target.string() + ": output file was not opened");
    errno = 0;
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int flushError = errno;
    const bool closed = std::fclose(file) == 0;
    const int closeError = errno;
    file = nullptr;
    if (!flushed || !closed)
        failWrite(flushed ? closeError : flushError);
    if (inPlace)
    {
        inPlace = false;
        return;
    }
    SignalsBlocked blocked;
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec)
    {
        const std::string where = target.string();
        discard();
        throw std::runtime_error(where + ": cannot write file (" + ec.message() + ")");
    }
    temporary.clear();
    unregisterForSignals();
}

void PendingFile::commit(const std::vector<uint8_t>& bytes)
{
    if (file == nullptr)
        throw std::runtime_error(target.string() + ": output file was not opened");
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        failWrite(errno);
    commit();
}

void removeTemporaryFileOnSignals()
{
#if !defined(_WIN32)
    for (int s : kCleanupSignals)
    {
        // A signal the caller ignores (nohup, a background job) stays ignored.
        struct sigaction previous
        {
        };
        if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action
        {
        };
        action.sa_handler = removeTemporaryAndDie;
        sigemptyset(&action.sa_mask);
        // The other handled signals wait while one is handled, so it runs to the end.
        for (int other : kCleanupSignals)
            sigaddset(&action.sa_mask, other);
        sigaction(s, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

} // namespace tovel::tools

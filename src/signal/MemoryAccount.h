#pragma once

// What a processor holds, charged at every allocation: the account behind the promise
// that a loaded model stays within its memory limit.
//
// A MemoryAccount keeps a limit, the bytes charged now and the most ever charged at once.
// The allocators of the library's own storage (alignedMalloc for sample and tensor
// blocks, ChargedAllocator for list nodes, shared_ptr control blocks and the vectors of a
// processor's per-frame state) charge every block they serve, at its real size, to the
// calling thread's current account, and record that account in a small header in front
// of the block, so that freeing the block credits the same account wherever and whenever
// it is freed. A charge that would take an account past its limit is refused with
// std::bad_alloc before anything is allocated: to its caller, the limit looks exactly as
// exhausted memory does. Outside any ChargeScope there is no current account and nothing
// is charged.
//
// Why a per-thread call context instead of an allocator or a memory resource passed to
// every Tensor, Signal and container: the owner (the processor handle) opens a
// ChargeScope around each call into the processor, and then every allocation made while
// the processor runs is charged to it by construction. Nothing depends on every layer,
// pool and temporary forwarding a resource it was given, so no allocation can be
// forgotten by a layer written later, and no value type carries an extra member. The
// pointer is thread-local because a call runs on its caller's thread only; it is set for
// the duration of that call and is null otherwise.
//
// Charging is arithmetic on the account: it makes no heap call, takes no lock, and may
// run on the real-time path. An account must outlive every block charged to it (its
// owner declares it first, so that it is destroyed last), and is used by one thread at a
// time, as the processor that owns it is.

#include <cstdint>

namespace tovel
{

class MemoryAccount
{
public:
    explicit MemoryAccount(int64_t limitBytes) noexcept : limit(limitBytes) {}
    MemoryAccount(const MemoryAccount&) = delete;
    MemoryAccount& operator=(const MemoryAccount&) = delete;

    // Adds `bytes` to the charge, or raises std::bad_alloc, charging nothing, when the
    // charge would then pass the limit.
    void charge(int64_t bytes);
    // Takes back bytes charged earlier.
    void credit(int64_t bytes) noexcept;

    int64_t getLimit() const noexcept { return limit; }
    // Lowers or raises the limit for later charges; what is charged already stays.
    void setLimit(int64_t limitBytes) noexcept { limit = limitBytes; }
    int64_t getChargedBytes() const noexcept { return charged; }
    int64_t getPeakBytes() const noexcept { return peak; }

    // The calling thread's current account (that of its innermost ChargeScope), or null.
    static MemoryAccount* current() noexcept;

private:
    int64_t limit;
    int64_t charged = 0;
    int64_t peak = 0;
};

// Makes `account` the calling thread's current account for the scope's lifetime and
// restores the previous one (possibly none) when it ends, so scopes nest. Scopes end in
// the reverse order of their start, as automatic objects do.
class ChargeScope
{
public:
    explicit ChargeScope(MemoryAccount& account) noexcept;
    ~ChargeScope();
    ChargeScope(const ChargeScope&) = delete;
    ChargeScope& operator=(const ChargeScope&) = delete;

private:
    MemoryAccount* previous;
};

// ---- What a block really costs --------------------------------------------------------
//
// One function per kind of block, so that counting code can price what it counts with the
// very figures the allocators charge. Each is an upper bound of the memory the block
// takes from the process: the bytes asked for, padded as they are served, our own header,
// and the C allocator's per-block overhead.

// The record in front of every charged block: whom it was charged to (null when there was
// no current account) and how much.
struct ChargeRecord
{
    MemoryAccount* account = nullptr;
    int64_t bytes = 0;
};

// Sample and tensor blocks (alignedMalloc). Every block is served as the requested bytes
// rounded up to 64, after a 64-byte header that holds the ChargeRecord and keeps the
// samples on a 64-byte boundary.
inline constexpr int64_t kAlignedBlockAlignment = 64;
inline constexpr int64_t kAlignedBlockHeaderBytes = 64;
// What glibc's aligned_alloc(64, n) takes beyond n (n a multiple of 64), measured as the
// growth of the resident set over 100,000 blocks of each size on glibc 2.36, x86-64: 128
// bytes for n up to 640 (the chunk header, and leading fragments split off to reach a
// 64-byte boundary that later requests of the same kind cannot reuse), 64 bytes from 1 KiB
// to 64 KiB. malloc_usable_size reports n + 8 for all of them: the fragments are invisible
// to it. Not measured on Windows: there the CRT's _aligned_malloc asks the heap for
// n + 63 + 8 bytes and the heap adds a header of 16 bytes, also within 128.
inline constexpr int64_t kAlignedBlockSlackBytes = 128;
// Blocks from glibc's smallest mmap threshold (128 KiB) up may be mapped on their own,
// which rounds them up to whole pages: measured as n + 4096 for n a multiple of the page
// (the samples start 64 bytes into the first page, so they spill into one more) and n + 64
// for n 64 bytes short of one (3,000 blocks each from 128 KiB to 4 MiB, with the default
// threshold and a raised one). A further page over kAlignedBlockSlackBytes bounds that.
inline constexpr int64_t kMappedBlockThresholdBytes = 128 * 1024;
inline constexpr int64_t kPageBytes = 4096;

constexpr int64_t alignedBlockCharge(int64_t bytes)
{
    const int64_t served =
        (bytes + kAlignedBlockAlignment - 1) / kAlignedBlockAlignment * kAlignedBlockAlignment +
        kAlignedBlockHeaderBytes;
    return served + kAlignedBlockSlackBytes + (served >= kMappedBlockThresholdBytes ? kPageBytes : 0);
}

// Nodes, control blocks and container buffers (ChargedAllocator), taken from operator new
// with a 16-byte header in front that holds the ChargeRecord and keeps the element on
// operator new's 16-byte alignment.
inline constexpr int64_t kNodeHeaderBytes = 16;
// glibc's malloc serves a request of n bytes (n a multiple of 16, 32 or more) as a chunk of
// n + 16: an 8-byte size field, rounded up to its 16-byte granule. Measured as the growth
// of the resident set over 400,000 blocks of each size from 32 to 144 bytes (glibc 2.36,
// x86-64). Windows' heap puts a header of 16 bytes in front of small blocks too.
inline constexpr int64_t kNodeChunkOverheadBytes = 16;

constexpr int64_t nodeCharge(int64_t bytes)
{
    return (bytes + 15) / 16 * 16 + kNodeHeaderBytes + kNodeChunkOverheadBytes;
}

// Charges `bytes` to the calling thread's current account, if there is one, and returns
// the record of it (an empty one without an account). Raises std::bad_alloc, charging
// nothing, when the account's limit refuses it.
inline ChargeRecord chargeCurrentAccount(int64_t bytes)
{
    MemoryAccount* const account = MemoryAccount::current();
    if (account == nullptr)
        return {};
    account->charge(bytes);
    return {account, bytes};
}

// Credits what `record` charged, to the account it was charged to.
inline void creditRecord(const ChargeRecord& record) noexcept
{
    if (record.account != nullptr)
        record.account->credit(record.bytes);
}

} // namespace tovel

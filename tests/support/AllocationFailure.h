#pragma once

// Memory exhausted on demand, for the tests of what a call leaves behind when an
// allocation fails. Two ways: fail the k-th allocation made inside a call, or cap the
// bytes a call may hold at once (what it frees makes room again), as a process whose
// address space runs out sees it.
//
// A source defines TOVEL_TEST_DEFINE_ALLOCATION_FAILURE before including this header, which
// replaces its program's global allocation functions (support/ReplacedOperatorNew.h); such
// a source is built as a program of its own (tests/CMakeLists.txt). They are armed only
// inside failAllocation / exhaustMemoryFrom / capMemory, so the rest of the program runs on
// plain malloc and free.
//
// Sample blocks do not come from operator new: the aligned allocator takes them from the C
// library's aligned_alloc. On ELF platforms a definition in the executable replaces the C
// library's for the whole program, so those blocks fail in turn too (aligned_alloc then
// returns null, as the C library does when memory runs out). Windows takes them from
// _aligned_malloc in a DLL, which no definition here can replace: there only operator new
// is failed, and the byte cap sees only operator new.

#include <cstddef>
#include <functional>

#if defined(__ELF__)
#define TOVEL_TEST_FAILS_ALIGNED_BLOCKS 1
#else
#define TOVEL_TEST_FAILS_ALIGNED_BLOCKS 0
#endif

// The byte cap must see aligned blocks freed, which takes replacing free; under
// AddressSanitizer, whose allocator owns free, and off glibc it is not offered.
#if defined(__SANITIZE_ADDRESS__)
#define TOVEL_TEST_CAPS_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVEL_TEST_CAPS_MEMORY 0
#endif
#endif
#if !defined(TOVEL_TEST_CAPS_MEMORY)
#if TOVEL_TEST_FAILS_ALIGNED_BLOCKS && defined(__GLIBC__)
#define TOVEL_TEST_CAPS_MEMORY 1
#else
#define TOVEL_TEST_CAPS_MEMORY 0
#endif
#endif

namespace tovel::test
{

// Fails the k-th allocation made inside `call` (k = 0: the first); true when it did.
bool failAllocation(long k, const std::function<void()>& call);
// Fails allocation k made inside `call` and every one after it, as when memory runs out;
// true when any failed.
bool exhaustMemoryFrom(long k, const std::function<void()>& call);
// Runs `call` with every allocation refused that would take the bytes allocated and not
// yet freed since the call began above `bytes`; true when one was refused. Blocks freed
// inside the call count as room, also those allocated before it. Only where
// TOVEL_TEST_CAPS_MEMORY is 1; elsewhere it runs the call uncapped and returns false.
inline constexpr bool kCapsMemory = TOVEL_TEST_CAPS_MEMORY != 0;
bool capMemory(std::size_t bytes, const std::function<void()>& call);
// The most bytes the last capMemory call held at once, and those it still held at its end
// (a later call under the same cap takes the cap less these).
long long peakCappedBytes();
long long heldCappedBytes();
// True once a failed allocation was an aligned block (sample or tensor storage).
bool alignedBlockFailed();
void clearAlignedBlockFailed();

} // namespace tovel::test

#if defined(TOVEL_TEST_DEFINE_ALLOCATION_FAILURE)

#include "support/ReplacedOperatorNew.h"

#include <cstdlib>
#include <new>

#if TOVEL_TEST_CAPS_MEMORY
#include <malloc.h>

// glibc's own free, under its internal name; the replacement notes the block and forwards.
extern "C" void __libc_free(void* block);
#endif

namespace tovel::test
{
namespace
{

// Allocations left before the failing one; negative while disarmed.
long allocationsBeforeFailure = -1;
// Memory exhausted: every allocation fails (from the failing one on, with keepFailing).
bool failingEverything = false;
bool keepFailing = false;
bool failureHappened = false;
bool alignedFailure = false;
// The byte cap: armed, its size, and the bytes held above the start of capMemory.
bool capArmed = false;
std::size_t capBytes = 0;
long long heldBytes = 0;
long long peakBytes = 0;

std::size_t blockSize(void* block)
{
#if TOVEL_TEST_CAPS_MEMORY
    return malloc_usable_size(block);
#else
    (void)block;
    return 0;
#endif
}

// Counts one allocation of `size` bytes; false when it is the one to fail.
bool allocationSucceeds(std::size_t size)
{
    if (failingEverything)
    {
        failureHappened = true;
        return false;
    }
    if (allocationsBeforeFailure == 0)
    {
        allocationsBeforeFailure = -1;
        failingEverything = keepFailing;
        failureHappened = true;
        return false;
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    if (capArmed && heldBytes + static_cast<long long>(size) > static_cast<long long>(capBytes))
    {
        failureHappened = true;
        return false;
    }
    return true;
}

void* noteAllocated(void* block)
{
    if (capArmed && block != nullptr)
    {
        heldBytes += static_cast<long long>(blockSize(block));
        peakBytes = heldBytes > peakBytes ? heldBytes : peakBytes;
    }
    return block;
}

[[maybe_unused]] void noteFreed(void* block)
{
    if (capArmed && block != nullptr)
        heldBytes -= static_cast<long long>(blockSize(block));
}

} // namespace

bool failAllocation(long k, const std::function<void()>& call)
{
    failureHappened = false;
    allocationsBeforeFailure = k;
    // Disarmed also when the call raises, so that the test's own code runs uncapped.
    struct Disarm
    {
        ~Disarm() { allocationsBeforeFailure = -1; }
    } disarm;
    call();
    return failureHappened;
}

bool exhaustMemoryFrom(long k, const std::function<void()>& call)
{
    keepFailing = true;
    struct Disarm
    {
        ~Disarm()
        {
            failingEverything = false;
            keepFailing = false;
        }
    } disarm;
    return failAllocation(k, call);
}

bool capMemory(std::size_t bytes, const std::function<void()>& call)
{
    failureHappened = false;
    heldBytes = 0;
    peakBytes = 0;
    capBytes = bytes;
    capArmed = kCapsMemory;
    struct Disarm
    {
        ~Disarm() { capArmed = false; }
    } disarm;
    call();
    return failureHappened;
}

long long peakCappedBytes()
{
    return peakBytes;
}

long long heldCappedBytes()
{
    return heldBytes;
}

bool alignedBlockFailed()
{
    return alignedFailure;
}

void clearAlignedBlockFailed()
{
    alignedFailure = false;
}

void* replacedAllocate(std::size_t size)
{
    if (!allocationSucceeds(size))
        throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return noteAllocated(block);
}

} // namespace tovel::test

#if TOVEL_TEST_FAILS_ALIGNED_BLOCKS
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    if (!tovel::test::allocationSucceeds(size))
    {
        tovel::test::alignedFailure = true;
        return nullptr;
    }
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? tovel::test::noteAllocated(block) : nullptr;
}
#endif

#if TOVEL_TEST_CAPS_MEMORY
// Every block, aligned or not, goes back through free, which must see it leave for the
// cap to count the room it makes.
extern "C" void free(void* block) noexcept
{
    tovel::test::noteFreed(block);
    __libc_free(block);
}
#endif

#endif

#pragma once

// Counts heap calls made while counting is armed, for the real-time test and the push
// benchmark. Including this header replaces the program's global allocation functions:
// include it in exactly one source file of a program.
//
// Counted: operator new in all its forms everywhere (the unaligned forms are those of
// support/ReplacedOperatorNew.h, shared with the allocation-failure test), and on glibc
// also malloc, calloc, realloc, aligned_alloc and posix_memalign (the aligned allocator's
// path), served through glibc's own entry points. Under AddressSanitizer, whose allocator
// owns malloc, and on other C libraries only operator new is counted; countsMallocFamily
// says which.

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/ReplacedOperatorNew.h"

#if defined(_WIN32)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TOVEL_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVEL_COUNTS_MALLOC 0
#endif
#endif
#if !defined(TOVEL_COUNTS_MALLOC)
#if defined(__GLIBC__)
#define TOVEL_COUNTS_MALLOC 1
#else
#define TOVEL_COUNTS_MALLOC 0
#endif
#endif

#if TOVEL_COUNTS_MALLOC
// glibc's own allocator under its internal names; the replacements count and forward.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);
extern "C" void __libc_free(void* block);
#endif

namespace tovel::test::heapcalls
{

inline bool armed = false;
inline long count = 0;
inline constexpr bool countsMallocFamily = TOVEL_COUNTS_MALLOC != 0;

inline void countCall()
{
    if (armed)
        ++count;
}

inline void* allocate(std::size_t size)
{
    // Straight to the allocator, so that a replaced malloc does not count this call again.
    countCall();
#if TOVEL_COUNTS_MALLOC
    void* block = __libc_malloc(size == 0 ? 1 : size);
#else
    void* block = std::malloc(size == 0 ? 1 : size);
#endif
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    countCall();
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + align - 1) / align * align;
#if TOVEL_COUNTS_MALLOC
    void* block = __libc_memalign(align, rounded == 0 ? align : rounded);
#elif defined(_WIN32)
    void* block = _aligned_malloc(rounded == 0 ? align : rounded, align);
#else
    void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded);
#endif
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

inline void releaseAligned(void* block)
{
#if defined(_WIN32)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

} // namespace tovel::test::heapcalls

// Counts the heap calls made by `body`.
template <typename Body>
long countHeapCalls(Body&& body)
{
    namespace counter = tovel::test::heapcalls;
    counter::count = 0;
    counter::armed = true;
    body();
    counter::armed = false;
    return counter::count;
}

void* tovel::test::replacedAllocate(std::size_t size)
{
    return tovel::test::heapcalls::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return tovel::test::heapcalls::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return tovel::test::heapcalls::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try
    {
        return tovel::test::heapcalls::allocateAligned(size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try
    {
        return tovel::test::heapcalls::allocateAligned(size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete(void* block, std::align_val_t) noexcept
{
    tovel::test::heapcalls::releaseAligned(block);
}
void operator delete[](void* block, std::align_val_t) noexcept
{
    tovel::test::heapcalls::releaseAligned(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept
{
    tovel::test::heapcalls::releaseAligned(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept
{
    tovel::test::heapcalls::releaseAligned(block);
}

#if TOVEL_COUNTS_MALLOC
extern "C" void* malloc(std::size_t size)
{
    tovel::test::heapcalls::countCall();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size)
{
    tovel::test::heapcalls::countCall();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, std::size_t size)
{
    tovel::test::heapcalls::countCall();
    return __libc_realloc(block, size);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    tovel::test::heapcalls::countCall();
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** block, std::size_t alignment, std::size_t size)
{
    tovel::test::heapcalls::countCall();
    *block = __libc_memalign(alignment, size);
    return *block == nullptr ? ENOMEM : 0;
}
extern "C" void free(void* block)
{
    __libc_free(block);
}
#endif


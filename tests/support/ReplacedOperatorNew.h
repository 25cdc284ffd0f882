#pragma once

// The unaligned forms of the global operator new and delete, replaced for a test program
// that watches its allocations. Every form of new goes through
// tovel::test::replacedAllocate, which the including program defines: it returns a block
// that std::free releases, or raises std::bad_alloc. The nothrow forms turn that into
// nullptr; delete hands the block back to std::free. Include it in exactly one source file
// of a program.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tovel::test
{

void* replacedAllocate(std::size_t size);

} // namespace tovel::test

void* operator new(std::size_t size)
{
    return tovel::test::replacedAllocate(size);
}
void* operator new[](std::size_t size)
{
    return tovel::test::replacedAllocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return tovel::test::replacedAllocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return tovel::test::replacedAllocate(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

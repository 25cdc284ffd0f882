#pragma once

// The standard-library allocator of a processor's per-frame and per-stream state: list
// nodes of its queues and spare lists, the pools' deques, the shared_ptr control blocks of
// Signals and Tensors, and the small vectors those carry.
//
// Each allocation is charged to the calling thread's current MemoryAccount at
// nodeCharge(bytes), and a 16-byte header in front of it records the account and the
// amount, so that deallocate credits the same account from any thread, inside a scope or
// outside one. Without a current account nothing is charged and the header records none.
// A charge the account refuses raises std::bad_alloc before operator new is called.
//
// Stateless: every instance equals every other, so containers of this allocator splice,
// swap and move nodes between each other as std::allocator's do. Memory comes from
// operator new, one call per allocation, exactly as with std::allocator.

#include "signal/MemoryAccount.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tovel
{

template <typename T>
class ChargedAllocator
{
public:
    using value_type = T;

    ChargedAllocator() noexcept = default;
    template <typename U>
    ChargedAllocator(const ChargedAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t count)
    {
        static_assert(alignof(T) <= kNodeHeaderBytes, "the header keeps operator new's alignment only");
        // No container comes near this; it keeps the charge's arithmetic within int64.
        if (count > static_cast<std::size_t>(INT64_MAX / 2) / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t bytes = count * sizeof(T);
        const ChargeRecord record = chargeCurrentAccount(nodeCharge(static_cast<int64_t>(bytes)));
        void* block = nullptr;
        try
        {
            block = ::operator new(bytes + kNodeHeaderBytes);
        }
        catch (...)
        {
            creditRecord(record);
            throw;
        }
        ::new (block) ChargeRecord(record);
        return reinterpret_cast<T*>(static_cast<std::byte*>(block) + kNodeHeaderBytes);
    }

    void deallocate(T* elements, std::size_t) noexcept
    {
        std::byte* const block = reinterpret_cast<std::byte*>(elements) - kNodeHeaderBytes;
        creditRecord(*std::launder(reinterpret_cast<ChargeRecord*>(block)));
        ::operator delete(block);
    }

    template <typename U>
    bool operator==(const ChargedAllocator<U>&) const noexcept
    {
        return true;
    }
};

static_assert(sizeof(ChargeRecord) <= kNodeHeaderBytes, "the record fits the node header");

template <typename T>
using ChargedList = std::list<T, ChargedAllocator<T>>;
template <typename T>
using ChargedDeque = std::deque<T, ChargedAllocator<T>>;
template <typename T>
using ChargedVector = std::vector<T, ChargedAllocator<T>>;

// std::make_shared with the object and its control block in one charged allocation.
// What the account charges for the block makeChargedShared makes for a T: the T beside
// the control block's virtual table pointer and two counts, with room for alignment. An
// upper bound, for counts taken before anything is allocated.
template <typename T>
constexpr int64_t sharedBlockCharge()
{
    return nodeCharge(static_cast<int64_t>(sizeof(T) + sizeof(void*) + 2 * sizeof(int32_t)) + 16);
}

// What the account charges for one node of a ChargedList<T>: the element and two links.
template <typename T>
constexpr int64_t listNodeCharge()
{
    return nodeCharge(static_cast<int64_t>(sizeof(T) + 2 * sizeof(void*)));
}

template <typename T, typename... Args>
std::shared_ptr<T> makeChargedShared(Args&&... args)
{
    return std::allocate_shared<T>(ChargedAllocator<T>(), std::forward<Args>(args)...);
}

} // namespace tovel

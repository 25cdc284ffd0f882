#include "signal/MemoryAccount.h"

#include <cassert>
#include <new>

namespace tovel
{

namespace
{

// The account of the innermost ChargeScope on this thread; null outside any. A plain
// pointer with a constant initialiser, so reading it makes no call.
thread_local MemoryAccount* currentAccount = nullptr;

} // namespace

void MemoryAccount::charge(int64_t bytes)
{
    assert(bytes >= 0);
    if (bytes > limit - charged)
        throw std::bad_alloc();
    charged += bytes;
    if (charged > peak)
        peak = charged;
}

void MemoryAccount::credit(int64_t bytes) noexcept
{
    assert(bytes >= 0 && bytes <= charged);
    charged -= bytes;
}

MemoryAccount* MemoryAccount::current() noexcept
{
    return currentAccount;
}

ChargeScope::ChargeScope(MemoryAccount& account) noexcept : previous(currentAccount)
{
    currentAccount = &account;
}

ChargeScope::~ChargeScope()
{
    currentAccount = previous;
}

} // namespace tovel

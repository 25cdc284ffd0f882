#include "signal/MemoryAccount.h"

#include <cassert>
#include <new>

namespace tovel
{

namespace
{

// The account of the innermost ChargeScope on this thread; null outside any. A plain
// pointer with a constant initialiser, so reading it makes no call. On ELF platforms in
// the initial-exec model: in a library a host loads with dlopen, the default model may
// allocate the thread's block of such variables on its first use in a thread, which
// would put a heap call on that thread's first push; initial-exec takes the few bytes
// from the space the C library reserves at load for this.
#if defined(__ELF__)
#define TOVEL_CALL_CONTEXT_TLS __attribute__((tls_model("initial-exec")))
#else
#define TOVEL_CALL_CONTEXT_TLS
#endif
thread_local TOVEL_CALL_CONTEXT_TLS MemoryAccount* currentAccount = nullptr;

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

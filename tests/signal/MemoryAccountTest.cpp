/*
 * Tests a per-thread byte accounting scheme. A MemoryAccount holds a limit, the bytes charged so
 * far and the peak, and charge throws std::bad_alloc without charging anything when the total
 * would pass the limit. ChargeScope makes an account the calling thread's current one and brings
 * back the previous one when it ends. chargeCurrentAccount returns a ChargeRecord naming the
 * account it charged, so creditRecord can undo that charge later. alignedMalloc charges the
 * current account with alignedBlockCharge of the size, and alignedFree credits the account the
 * block was charged to, whatever scope is open at free time.
 */
#include "signal/MemoryAccount.h"

#include "signal/VectorOps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace tovel
{
namespace
{

// ---- The account ---------------------------------------------------------------------

TEST(MemoryAccount, ChargesUpToItsLimitAndRefusesBeyondWithoutCharging)
{
    // Each row charges `first`, then tries `second`, and says whether the second charge must be
    // accepted.
    struct Row
    {
        int64_t limit;
        int64_t first;
        int64_t second;
        bool secondFits;
    };
    // The limit is inclusive: 400 + 600 = 1000 equals the limit and fits, while 400 + 601 = 1001
    // is refused.
    constexpr Row kRows[] = {
        {1000, 400, 600, true},  // exactly the limit
        {1000, 400, 601, false}, // one byte beyond
        {1000, 0, 1001, false},  // beyond on its own
        {0, 0, 1, false},        // nothing at all may be charged
    };
    for (const Row& row : kRows)
    {
        SCOPED_TRACE(testing::Message() << "limit " << row.limit << ", " << row.first << " then " << row.second);
        MemoryAccount account(row.limit);
        account.charge(row.first);
        if (row.secondFits)
        {
            EXPECT_NO_THROW(account.charge(row.second));
            EXPECT_EQ(account.getChargedBytes(), row.first + row.second);
        }
        else
        {
            EXPECT_THROW(account.charge(row.second), std::bad_alloc);
            EXPECT_EQ(account.getChargedBytes(), row.first) << "a refused charge charges nothing";
        }
        EXPECT_EQ(account.getLimit(), row.limit);
    }
}

// Trace: 300, then 800 (the peak), minus 600 leaves 200, plus 100 gives 300 charged while the peak
// stays 800.
TEST(MemoryAccount, PeakIsTheMostEverChargedAtOnce)
{
    MemoryAccount account(1000);
    account.charge(300);
    account.charge(500);
    account.credit(600);
    account.charge(100);
    EXPECT_EQ(account.getChargedBytes(), 300);
    EXPECT_EQ(account.getPeakBytes(), 800);
    // 300 + 701 = 1001, one byte over the 1000 limit.
    EXPECT_THROW(account.charge(701), std::bad_alloc);
    EXPECT_EQ(account.getPeakBytes(), 800) << "a refused charge leaves the peak";
}

// Lowering the limit below the charged total keeps the 800 bytes but refuses even 1 more. After
// crediting 400, 400 + 100 = 500 exactly meets the new limit and fits.
TEST(MemoryAccount, LoweredLimitRefusesLaterChargesAndKeepsWhatIsCharged)
{
    MemoryAccount account(1000);
    account.charge(800);
    account.setLimit(500);
    EXPECT_EQ(account.getChargedBytes(), 800);
    EXPECT_THROW(account.charge(1), std::bad_alloc);
    account.credit(400);
    EXPECT_NO_THROW(account.charge(100));
    EXPECT_EQ(account.getChargedBytes(), 500);
}

// ---- The calling thread's current account -------------------------------------------

TEST(ChargeScope, NestedScopesRestoreTheOuterAccountAndNoneOutside)
{
    // No scope is open on this thread when the test starts, so there is no current account.
    EXPECT_EQ(MemoryAccount::current(), nullptr);
    MemoryAccount outer(1000);
    MemoryAccount inner(1000);
    {
        const ChargeScope outerScope(outer);
        EXPECT_EQ(MemoryAccount::current(), &outer);
        {
            const ChargeScope innerScope(inner);
            EXPECT_EQ(MemoryAccount::current(), &inner);
            {
                // Scopes stack, so an account can be made current again inside a scope of another
                // account; when this scope ends, inner is current again.
                const ChargeScope again(outer);
                EXPECT_EQ(MemoryAccount::current(), &outer);
            }
            EXPECT_EQ(MemoryAccount::current(), &inner);
        }
        EXPECT_EQ(MemoryAccount::current(), &outer);
    }
    EXPECT_EQ(MemoryAccount::current(), nullptr);
}

TEST(ChargeScope, ChargesGoToTheCurrentAccountOnly)
{
    MemoryAccount outer(1 << 20);
    MemoryAccount inner(1 << 20);
    // With no scope open, nothing is charged and the record is empty: null account, zero bytes.
    const ChargeRecord none = chargeCurrentAccount(100);
    EXPECT_EQ(none.account, nullptr);
    EXPECT_EQ(none.bytes, 0);
    {
        const ChargeScope outerScope(outer);
        const ChargeRecord toOuter = chargeCurrentAccount(100);
        {
            const ChargeScope innerScope(inner);
            const ChargeRecord toInner = chargeCurrentAccount(30);
            EXPECT_EQ(toInner.account, &inner);
            EXPECT_EQ(inner.getChargedBytes(), 30);
            creditRecord(toInner);
        }
        EXPECT_EQ(toOuter.account, &outer);
        EXPECT_EQ(outer.getChargedBytes(), 100);
        // The inner charge went only to inner and was credited back through its own record, so
        // outer still holds just its 100.
        EXPECT_EQ(inner.getChargedBytes(), 0);
        creditRecord(toOuter);
    }
    EXPECT_EQ(outer.getChargedBytes(), 0);
}

// ---- Aligned blocks ------------------------------------------------------------------

// The charge of a block, written out from the layout: the bytes rounded up to 64, the
// 64-byte header, 128 bytes of the C allocator's slack, and a page more for a block that
// may be mapped on its own.
int64_t expectedAlignedCharge(int64_t bytes)
{
    // Worked values: 65 bytes gives served 128 + 64 = 192 and a charge of 320. For 128*1024 - 64,
    // served is exactly 131072, which meets the threshold, so 4096 is added. For 128*1024 - 128,
    // served is 131008, below the threshold, so no page is added.
    const int64_t served = (bytes + 63) / 64 * 64 + 64;
    return served + 128 + (served >= 128 * 1024 ? 4096 : 0);
}

TEST(AlignedBlockCharge, IsTheServedBlockPlusTheAllocatorsOverhead)
{
    // The sizes sit on each side of the 64-byte rounding and of the 128 KiB threshold at which the
    // extra page starts.
    for (int64_t bytes : {1, 63, 64, 65, 1000, 4096, 128 * 1024 - 128, 128 * 1024 - 64, 128 * 1024, 1 << 24})
    {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(alignedBlockCharge(bytes), expectedAlignedCharge(bytes));
    }
}

TEST(AlignedMallocCharge, ChargesTheBlockToTheCurrentAccountAndCreditsItOnFree)
{
    // 300000 crosses the threshold where the extra page is charged; the other sizes probe the
    // 64-byte rounding.
    for (int32_t bytes : {1, 63, 64, 65, 1000, 128 * 1024 - 64, 300000})
    {
        SCOPED_TRACE(bytes);
        MemoryAccount account(1 << 30);
        void* block = nullptr;
        {
            const ChargeScope scope(account);
            block = alignedMalloc(bytes);
        }
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << "the header keeps the samples aligned";
        EXPECT_EQ(account.getChargedBytes(), alignedBlockCharge(bytes));
        // Freed after its scope ended, and under another account's scope: the block's own
        // account is credited.
        MemoryAccount other(1 << 30);
        {
            const ChargeScope scope(other);
            alignedFree(block);
        }
        EXPECT_EQ(account.getChargedBytes(), 0);
        EXPECT_EQ(account.getPeakBytes(), alignedBlockCharge(bytes));
        EXPECT_EQ(other.getChargedBytes(), 0);
        EXPECT_EQ(other.getPeakBytes(), 0);
    }
}

TEST(AlignedMallocCharge, BlockBeyondTheLimitRaisesBadAllocAndChargesNothing)
{
    // The limit fits exactly one 1000-byte block. Even a 1-byte block, charged at 64 + 64 + 128 =
    // 256, pushes the total past it.
    MemoryAccount account(alignedBlockCharge(1000));
    const ChargeScope scope(account);
    void* first = alignedMalloc(1000);
    ASSERT_NE(first, nullptr);
    EXPECT_THROW(alignedMalloc(1), std::bad_alloc);
    EXPECT_EQ(account.getChargedBytes(), alignedBlockCharge(1000));
    alignedFree(first);
    void* again = alignedMalloc(1000);
    EXPECT_NE(again, nullptr) << "freeing made room again";
    alignedFree(again);
    EXPECT_EQ(account.getChargedBytes(), 0);
}

// A block taken with no scope open is charged to no account, so freeing it under a scope credits
// nothing there.
TEST(AlignedMallocCharge, BlockOutsideAnyScopeIsNotCharged)
{
    MemoryAccount account(1 << 20);
    void* block = alignedMalloc(256);
    ASSERT_NE(block, nullptr);
    {
        const ChargeScope scope(account);
        alignedFree(block);
    }
    EXPECT_EQ(account.getChargedBytes(), 0);
    EXPECT_EQ(account.getPeakBytes(), 0);
}

} // namespace
} // namespace tovel

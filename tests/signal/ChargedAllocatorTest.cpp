#include "signal/ChargedAllocator.h"

#include "signal/Signal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <new>

namespace tovel
{
namespace
{

// The charge of a node, written out: the bytes rounded up to 16, the 16-byte header, and
// the 16 bytes malloc adds to every chunk.
int64_t expectedNodeCharge(int64_t bytes)
{
    return (bytes + 15) / 16 * 16 + 16 + 16;
}

TEST(NodeCharge, IsTheRoundedRequestPlusHeaderAndChunkOverhead)
{
    for (int64_t bytes : {1, 15, 16, 17, 24, 40, 512, 4000})
    {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(nodeCharge(bytes), expectedNodeCharge(bytes));
    }
}

// Elements of a few sizes, so that rounding to 16 shows.
template <typename T>
class ChargedAllocatorSizes : public ::testing::Test
{
};
using ElementTypes = ::testing::Types<char, int32_t, std::array<char, 24>, std::array<double, 5>>;
TYPED_TEST_SUITE(ChargedAllocatorSizes, ElementTypes);

TYPED_TEST(ChargedAllocatorSizes, ChargesEachAllocationAndCreditsItOnDeallocation)
{
    ChargedAllocator<TypeParam> allocator;
    for (size_t count : {size_t{1}, size_t{3}, size_t{100}})
    {
        SCOPED_TRACE(count);
        MemoryAccount account(1 << 20);
        TypeParam* elements = nullptr;
        {
            const ChargeScope scope(account);
            elements = allocator.allocate(count);
        }
        EXPECT_EQ(reinterpret_cast<uintptr_t>(elements) % 16, 0u) << "operator new's alignment is kept";
        EXPECT_EQ(account.getChargedBytes(), expectedNodeCharge(static_cast<int64_t>(count * sizeof(TypeParam))));
        // Deallocated after the scope ended: the header names the account.
        allocator.deallocate(elements, count);
        EXPECT_EQ(account.getChargedBytes(), 0);
    }
}

TEST(ChargedAllocator, OutsideAnyScopeNothingIsCharged)
{
    MemoryAccount account(1 << 20);
    ChargedList<int64_t> list;
    list.push_back(1);
    const ChargeScope scope(account);
    list.clear();
    EXPECT_EQ(account.getChargedBytes(), 0);
    EXPECT_EQ(account.getPeakBytes(), 0);
}

// A list node holds the two links and the element.
constexpr int64_t kListNodeBytes = 2 * sizeof(void*) + sizeof(int64_t);

TEST(ChargedAllocator, ListNodesStayChargedToTheirAccountAcrossSplices)
{
    MemoryAccount first(1 << 20);
    MemoryAccount second(1 << 20);
    ChargedList<int64_t> queue;
    ChargedList<int64_t> spare;
    {
        const ChargeScope scope(first);
        queue.push_back(1);
        queue.push_back(2);
    }
    {
        const ChargeScope scope(second);
        spare.splice(spare.end(), queue, queue.begin());
        queue.push_back(3);
    }
    EXPECT_EQ(first.getChargedBytes(), 2 * expectedNodeCharge(kListNodeBytes));
    EXPECT_EQ(second.getChargedBytes(), expectedNodeCharge(kListNodeBytes));
    spare.clear();
    queue.clear();
    EXPECT_EQ(first.getChargedBytes(), 0);
    EXPECT_EQ(second.getChargedBytes(), 0);
}

TEST(ChargedAllocator, RefusedNodeLeavesTheContainerAndTheAccountAsTheyWere)
{
    MemoryAccount account(expectedNodeCharge(kListNodeBytes));
    const ChargeScope scope(account);
    ChargedList<int64_t> list;
    list.push_back(1);
    EXPECT_THROW(list.push_back(2), std::bad_alloc);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(account.getChargedBytes(), expectedNodeCharge(kListNodeBytes));
}

TEST(ChargedAllocator, SharedObjectAndControlBlockAreOneChargedAllocation)
{
    MemoryAccount account(1 << 20);
    std::shared_ptr<std::array<char, 100>> shared;
    {
        const ChargeScope scope(account);
        shared = makeChargedShared<std::array<char, 100>>();
    }
    // The control block's own fields are the library's; the object is inside the charge.
    EXPECT_GE(account.getChargedBytes(), expectedNodeCharge(100));
    EXPECT_LE(account.getChargedBytes(), expectedNodeCharge(100 + 64));
    shared.reset();
    EXPECT_EQ(account.getChargedBytes(), 0);
}

// A signal's block, control block and row pointers are all charged, and all credited when
// the last holder lets go, wherever that is.
TEST(ChargedAllocator, SignalIsChargedWholeAndCreditedWhenItGoes)
{
    MemoryAccount account(1 << 20);
    Signal<float> signal;
    {
        const ChargeScope scope(account);
        signal = Signal<float>(2, 100);
        signal.getWritePointers();
    }
    const int64_t block = alignedBlockCharge(2 * 112 * static_cast<int64_t>(sizeof(float)));
    EXPECT_GE(account.getChargedBytes(),
              block + expectedNodeCharge(sizeof(SignalData<float>)) + expectedNodeCharge(2 * sizeof(float*)));
    Signal<float> copy = signal;
    MemoryAccount writer(1 << 20);
    {
        // The copy-on-write detach allocates for the writer.
        const ChargeScope scope(writer);
        copy.getWritePointer(0)[0] = 1.0f;
    }
    EXPECT_GE(writer.getChargedBytes(), block);
    signal = Signal<float>();
    copy = Signal<float>();
    EXPECT_EQ(account.getChargedBytes(), 0);
    EXPECT_EQ(writer.getChargedBytes(), 0);
}

} // namespace
} // namespace tovel

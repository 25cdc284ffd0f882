/*
 * Tests a pool that hands out Signal references for reuse. acquire(channels, samples) must return
 * an entry whose block no outside copy still holds, must give a freed block of the same shape back
 * again, and must keep earlier references valid while it grows. Sharing is detected by comparing
 * getData and by writing through one handle while reading through another.
 */
#include "signal/SignalPool.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <vector>

namespace tovel
{
namespace
{

// Writes every sample through getWritePointer, which would detach the signal first if its block
// were shared.
void fill(Signal<float>& signal, float value)
{
    for (int32_t c = 0; c < signal.getNumChannels(); ++c)
        for (int32_t i = 0; i < signal.getNumSamples(); ++i)
            signal.getWritePointer(c)[i] = value;
}

TEST(SignalPoolTest, HandsOutOnlyBlocksThatNobodyElseHolds)
{
    SignalPool<float> pool;
    Signal<float>& first = pool.acquire(2, 8);
    EXPECT_EQ(first.getNumChannels(), 2);
    EXPECT_EQ(first.getNumSamples(), 8);
    fill(first, 1.0f);
    // kept shares first's block, so the pool must treat that block as taken.
    const Signal<float> kept = first; // a holder, as a queue would keep it

    Signal<float>& second = pool.acquire(2, 8);
    EXPECT_NE(second.getData(), kept.getData()) << "a held block was handed out again";
    fill(second, 2.0f);
    // second was filled with 2.0, yet kept still reads 1.0, so the two blocks are separate.
    EXPECT_EQ(kept.getReadPointer(1)[7], 1.0f);
}

TEST(SignalPoolTest, ReusesAFreedBlockOfTheSameShape)
{
    SignalPool<std::complex<float>> pool;
    const void* block = nullptr;
    {
        // The copy ends at the closing brace, leaving the block held only by the pool.
        const Signal<std::complex<float>> held = pool.acquire(1, 5);
        block = held.getData();
    }
    EXPECT_EQ(pool.acquire(1, 5).getData(), block);
}

TEST(SignalPoolTest, ReferencesStayValidWhileThePoolGrows)
{
    SignalPool<float> pool;
    std::vector<Signal<float>> holders;
    Signal<float>& first = pool.acquire(1, 4);
    fill(first, 3.0f);
    // Holding every acquired block forces each acquire to use a new entry. After 101 entries, a
    // reference into storage that moved would fail the checks below.
    holders.push_back(first);
    // Many more entries than the first one, each held so that the pool must grow.
    for (int i = 0; i < 100; ++i)
        holders.push_back(pool.acquire(1, 4));
    EXPECT_EQ(first.getNumSamples(), 4);
    EXPECT_EQ(first.getData(), holders.front().getData());
    EXPECT_EQ(first.getReadPointer(0)[3], 3.0f);
}

} // namespace
} // namespace tovel

/*
 * Tests SampleRing, a fixed-capacity queue of float samples per channel whose contents wrap round
 * the end of each channel's row. A deque-per-channel model mirrors every write, discard and drop
 * in a long random sequence, and after each step both the planar and the interleaved copy-out must
 * match it exactly. Further tests check that reserve grows by at least doubling and keeps queued
 * samples in order, and that writes, reads and clears make no heap call. They also check that
 * oversized allocations and reservations throw and leave the ring as it was, and how many bytes
 * the padded rows take.
 */
#include "signal/SampleRing.h"

#include "support/HeapCallCounter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

namespace tovel
{
namespace
{

// The ring against a plain queue per channel: random writes (planar, interleaved, from a
// Signal, zeros, from another ring), reads, discards and drops of the newest samples, with
// capacities that make every operation wrap round the row end. Copies only, so the
// comparison is exact.
class SampleRingModel
{
public:
    explicit SampleRingModel(int32_t channels) : rows(static_cast<size_t>(channels)) {}

    // Channels are appended one at a time, so a caller must append to every channel to keep them
    // the same length; size() looks only at channel 0.
    void append(int32_t c, float value) { rows[static_cast<size_t>(c)].push_back(value); }
    // Removes up to n oldest samples per channel. Asking for more than are queued just empties the
    // queue, which the ring must match.
    void discard(int64_t n)
    {
        for (auto& row : rows)
            for (int64_t i = 0; i < n && !row.empty(); ++i)
                row.pop_front();
    }
    // The same as discard, but from the newest end.
    void dropNewest(int64_t n)
    {
        for (auto& row : rows)
            for (int64_t i = 0; i < n && !row.empty(); ++i)
                row.pop_back();
    }
    int64_t size() const { return static_cast<int64_t>(rows[0].size()); }

    std::vector<std::deque<float>> rows;
};

// Checks the count first, then copies every queued sample out both planar and interleaved and
// compares each with the model. Because it uses ASSERT, the caller wraps it in
// ASSERT_NO_FATAL_FAILURE to stop at the first mismatch.
void expectSameContents(const SampleRing& ring, const SampleRingModel& model)
{
    const int32_t channels = ring.getNumChannels();
    ASSERT_EQ(ring.getNumSamples(), model.size());
    const auto n = static_cast<int32_t>(model.size());
    std::vector<std::vector<float>> planar(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(n)));
    std::vector<float*> pointers;
    for (auto& row : planar)
        pointers.push_back(row.data());
    ring.copyOut(pointers.data(), channels, n);
    std::vector<float> interleaved(static_cast<size_t>(n) * static_cast<size_t>(channels));
    ring.copyOutInterleaved(interleaved.data(), channels, n);
    for (int32_t c = 0; c < channels; ++c)
        for (int32_t i = 0; i < n; ++i)
        {
            const float want = model.rows[static_cast<size_t>(c)][static_cast<size_t>(i)];
            ASSERT_EQ(planar[static_cast<size_t>(c)][static_cast<size_t>(i)], want) << "channel " << c << " sample " << i;
            // The interleaved layout puts sample i of channel c at i * channels + c.
            ASSERT_EQ(interleaved[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)], want)
                << "interleaved, channel " << c << " sample " << i;
        }
}

TEST(SampleRingTest, RandomOperationsKeepTheQueueInOrderAcrossTheRowEnd)
{
    struct Row
    {
        int32_t channels;
        int32_t capacity;
    };
    const Row rows[] = {{1, 1}, {1, 7}, {2, 16}, {3, 33}, {2, 100}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.channels << " channels, capacity " << row.capacity);
        // The seed differs per row so each capacity sees its own sequence, and it is fixed so a
        // failure can be reproduced.
        std::mt19937 random(5u + static_cast<uint32_t>(row.capacity));
        SampleRing ring;
        ring.allocate(row.channels, row.capacity);
        SampleRing other;
        other.allocate(row.channels, row.capacity);
        SampleRingModel model(row.channels);
        float next = 1.0f;

        for (int step = 0; step < 2000; ++step)
        {
            // Each write size is drawn from 0 up to the current free space, so no write asks for
            // more room than the ring has.
            const int32_t free = ring.getFreeSpace();
            const auto count = [&](int32_t limit) {
                // Picks uniformly from 0 to limit inclusive, and returns 0 when limit is not
                // positive.
                return limit <= 0 ? 0 : static_cast<int32_t>(random() % static_cast<uint32_t>(limit + 1));
            };
            switch (random() % 7)
            {
            case 0: // planar, from an offset into the host's rows
            case 1: // interleaved
            {
                const int32_t n = count(free);
                // from skips 0 to 2 leading samples of the host buffers; only samples from that
                // index onward reach the ring and the model.
                const int32_t from = static_cast<int32_t>(random() % 3);
                std::vector<std::vector<float>> planar(static_cast<size_t>(row.channels),
                                                       std::vector<float>(static_cast<size_t>(from + n)));
                std::vector<float> interleaved(static_cast<size_t>((from + n) * row.channels));
                std::vector<const float*> pointers;
                for (int32_t c = 0; c < row.channels; ++c)
                    pointers.push_back(planar[static_cast<size_t>(c)].data());
                for (int32_t i = 0; i < from + n; ++i)
                    for (int32_t c = 0; c < row.channels; ++c)
                    {
                        const float value = next++;
                        planar[static_cast<size_t>(c)][static_cast<size_t>(i)] = value;
                        interleaved[static_cast<size_t>(i * row.channels + c)] = value;
                        if (i >= from)
                            model.append(c, value);
                    }
                // write takes a source, the index of its first sample to copy, and how many
                // samples to copy.
                if (random() % 2 == 0)
                    ring.write(SampleSource::planar(pointers.data(), row.channels, from + n), from, n);
                else
                    ring.write(SampleSource::frameMajor(interleaved.data(), row.channels, from + n), from, n);
                break;
            }
            case 2: // from a Signal
            {
                const int32_t n = count(free);
                Signal<float> block(row.channels, n + 2);
                for (int32_t c = 0; c < row.channels; ++c)
                    for (int32_t i = 0; i < n + 2; ++i)
                    {
                        block.getWritePointer(c)[i] = next++;
                        if (i >= 2)
                            model.append(c, block.getReadPointer(c)[i]);
                    }
                // Starts at sample 2 of the Signal, matching the i >= 2 appends to the model
                // above.
                ring.write(block, 2, n);
                break;
            }
            case 3: // zeros
            {
                const int32_t n = count(free);
                for (int32_t c = 0; c < row.channels; ++c)
                    for (int32_t i = 0; i < n; ++i)
                        model.append(c, 0.0f);
                ring.writeZeros(n);
                break;
            }
            case 4: // from another ring whose contents also wrap
            {
                // Start the source anywhere in its row, so that its samples wrap too.
                other.clear();
                const int32_t shift = count(row.capacity);
                // Writing and then discarding shift zeros moves the source's start to position
                // shift, so its next samples may wrap.
                other.writeZeros(shift);
                other.discard(shift);
                // n has to fit both the destination's free space and the source's.
                const int32_t n = count(std::min(free, other.getFreeSpace()));
                std::vector<std::vector<float>> values(static_cast<size_t>(row.channels));
                std::vector<const float*> pointers;
                for (int32_t c = 0; c < row.channels; ++c)
                {
                    for (int32_t i = 0; i < n; ++i)
                        values[static_cast<size_t>(c)].push_back(next++);
                    pointers.push_back(values[static_cast<size_t>(c)].data());
                }
                other.write(SampleSource::planar(pointers.data(), row.channels, n), 0, n);
                ring.writeFrom(other, n);
                for (int32_t c = 0; c < row.channels; ++c)
                    for (float v : values[static_cast<size_t>(c)])
                        model.append(c, v);
                EXPECT_EQ(other.getNumSamples(), n); // the source keeps its samples
                break;
            }
            case 5:
            {
                // Up to capacity + 2, so discards and drops sometimes ask for more than is queued,
                // which must simply empty the ring.
                const int64_t n = static_cast<int64_t>(random() % static_cast<uint32_t>(row.capacity + 3));
                ring.discard(n);
                model.discard(n);
                break;
            }
            case 6:
            {
                const int64_t n = static_cast<int64_t>(random() % static_cast<uint32_t>(row.capacity + 3));
                ring.dropNewest(n);
                model.dropNewest(n);
                break;
            }
            }
            ASSERT_NO_FATAL_FAILURE(expectSameContents(ring, model)) << "step " << step;
        }
    }
}

TEST(SampleRingTest, ReserveGrowsOnlyWhenNeededAndKeepsTheQueuedSamples)
{
    SampleRing ring;
    ring.allocate(2, 10);
    SampleRingModel model(2);
    float next = 1.0f;
    const auto fill = [&](int32_t n) {
        std::vector<float> interleaved;
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < 2; ++c)
            {
                interleaved.push_back(next);
                model.append(c, next++);
            }
        ring.write(SampleSource::frameMajor(interleaved.data(), 2, n), 0, n);
    };
    fill(8);
    ring.discard(6);
    model.discard(6);
    fill(7); // wraps round the row end

    // Room that is already there costs nothing.
    EXPECT_EQ(countHeapCalls([&] { ring.reserve(10); }), 0);
    EXPECT_EQ(ring.getCapacity(), 10);

    // Growth at least doubles, and the wrapped queue comes out in order.
    ring.reserve(11);
    // A request for 11 from a capacity of 10 doubles it to 20.
    EXPECT_EQ(ring.getCapacity(), 20);
    expectSameContents(ring, model);
    ring.reserve(55);
    // 55 is more than double the 20 already held, so the capacity becomes exactly what was asked.
    EXPECT_EQ(ring.getCapacity(), 55);
    expectSameContents(ring, model);
    // Adds 40 to the 9 samples queued, 49 of 55, to check that writes still go in order after the
    // regrowth.
    fill(40);
    expectSameContents(ring, model);
}

TEST(SampleRingTest, WritesReadsAndClearsWithoutAHeapCall)
{
    SampleRing ring;
    ring.allocate(3, 64);
    std::vector<float> interleaved(3 * 64, 0.5f);
    std::vector<float> out(3 * 64);
    // After allocate, writes, copy-outs, discards, zero-fills, drops and clear must all stay off
    // the heap.
    const long calls = countHeapCalls([&] {
        // The sizes include the full capacity of 64, and each batch is discarded in full before
        // the next.
        for (int32_t n : {1, 63, 17, 64, 5})
        {
            ring.write(SampleSource::frameMajor(interleaved.data(), 3, n), 0, n);
            ring.copyOutInterleaved(out.data(), 3, n);
            ring.discard(n);
        }
        ring.writeZeros(30);
        ring.dropNewest(10);
        ring.clear();
    });
    EXPECT_EQ(calls, 0);
}

TEST(SampleRingTest, RefusesWhatItCannotHoldAndStaysAsItWas)
{
    SampleRing ring;
    // An unallocated ring reports -1 channels.
    EXPECT_EQ(ring.getNumChannels(), -1);
    // Zero channels and a negative capacity are refused as invalid arguments.
    EXPECT_THROW(ring.allocate(0, 16), std::invalid_argument);
    EXPECT_THROW(ring.allocate(2, -1), std::invalid_argument);
    // 256 channels of 2^21 floats: exactly 2^31 bytes, beyond the allocator's largest block.
    EXPECT_THROW(ring.allocate(256, 1 << 21), std::length_error);
    // Failed allocations leave the ring unallocated.
    EXPECT_EQ(ring.getNumChannels(), -1);

    ring.allocate(256, 16);
    ring.writeZeros(16);
    // Growing to 2^21 per channel over 256 channels is refused with length_error, and the capacity
    // of 16 and the 16 queued samples stay as they were.
    EXPECT_THROW(ring.reserve(int64_t{1} << 21), std::length_error);
    EXPECT_EQ(ring.getCapacity(), 16);
    EXPECT_EQ(ring.getNumSamples(), 16);

    ring.release();
    EXPECT_EQ(ring.getNumChannels(), -1);
    EXPECT_EQ(ring.getNumSamples(), 0);
    EXPECT_EQ(ring.getCapacity(), 0);
}

TEST(SampleRingTest, BlockBytesCountPaddedRows)
{
    struct Row
    {
        int64_t channels;
        int64_t capacity;
        int64_t bytes;
    };
    // Rows padded to whole 64-byte units of 16 floats.
    const Row rows[] = {{1, 0, 0}, {1, 1, 64}, {2, 16, 128}, {3, 17, 384}, {256, 1 << 20, int64_t{1} << 30}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.channels << " x " << row.capacity);
        EXPECT_EQ(SampleRing::blockBytes(row.channels, row.capacity), row.bytes);
    }
}

} // namespace
} // namespace tovel

/*
 * Tests a chunked sample queue that keeps pushed multichannel signals by reference and hands them
 * back as one continuous stream. Each test builds the stream with streamChunk, so every sample
 * encodes its channel and stream position. It then checks pop, peek, discard, copyOut and
 * copyOutInterleaved against streamRow for the same positions, and checks the bookkeeping getters
 * after each step. The queue fixes its channel count at the first push that has samples, tracks a
 * read offset into the front chunk, and drops each chunk once it is fully consumed. The last tests
 * check that refused counts and failed copies leave the count, offset and chunks exactly as they
 * were.
 */
#include "signal/SignalFifo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using testing::ElementsAre;

// Sample i of channel c of a stream is (c + 1) * 1000 + i, so every sample says where it
// came from and the expected output of any read is known from its stream position alone.
float streamValue(int32_t c, int64_t position)
{
    // Example: channel 1 at position 3 gives 2003. The values are whole numbers, so float
    // comparisons of expected rows are exact.
    return static_cast<float>((c + 1) * 1000 + position);
}

// A chunk holding stream positions [first, first + length).
Signal<float> streamChunk(int32_t channels, int64_t first, int32_t length)
{
    // The chunk is freshly built and unshared, so the writes below go into its own block.
    Signal<float> chunk(channels, length);
    for (int32_t c = 0; c < channels; ++c)
    {
        float* out = chunk.getWritePointer(c);
        for (int32_t i = 0; i < length; ++i)
            out[i] = streamValue(c, first + i);
    }
    return chunk;
}

// Copies only getNumSamples values of one channel, never the padding after them. Whole rows can
// then be compared with == or gmock matchers.
std::vector<float> row(const Signal<float>& signal, int32_t c)
{
    const float* start = signal.getReadPointer(c);
    return std::vector<float>(start, start + signal.getNumSamples());
}

// Expected contents of channel c for stream positions [first, first + length). This is the
// reference every read result is compared against.
std::vector<float> streamRow(int32_t c, int64_t first, int32_t length)
{
    std::vector<float> values;
    for (int32_t i = 0; i < length; ++i)
        values.push_back(streamValue(c, first + i));
    return values;
}

// Pushes chunks of the given lengths as one continuous stream.
void pushStream(SignalFifo& fifo, int32_t channels, const std::vector<int32_t>& lengths)
{
    // The position carries across chunks, so they form one stream. For example, lengths {3, 5, 4}
    // cover positions 0-2, 3-7 and 8-11.
    int64_t position = 0;
    for (int32_t length : lengths)
    {
        fifo.push(streamChunk(channels, position, length));
        position += length;
    }
}

TEST(SignalFifo, NewQueueIsEmptyAndUnfixed)
{
    const SignalFifo fifo;
    EXPECT_EQ(fifo.getNumSamples(), 0);
    // -1 means no channel count has been fixed yet. It is distinct from a real count of 0.
    EXPECT_EQ(fifo.getNumChannels(), -1);
    EXPECT_EQ(fifo.getReadOffset(), 0);
    EXPECT_EQ(fifo.getNumChunks(), 0u);
}

TEST(SignalFifo, ChunksWithoutSamplesAreIgnored)
{
    SignalFifo fifo;
    // Neither a storage-less signal nor a 2-channel, 0-sample signal is queued, so the channel
    // count stays unfixed.
    fifo.push(Signal<float>());
    fifo.push(Signal<float>(2, 0));
    EXPECT_EQ(fifo.getNumChannels(), -1);
    EXPECT_EQ(fifo.getNumChunks(), 0u);

    // Peeking an unfixed queue gives the default empty signal with 0 channels, not a 0-sample
    // signal of some width.
    const Signal<float> peeked = fifo.peek(0);
    EXPECT_EQ(peeked.getNumChannels(), 0);
    EXPECT_EQ(peeked.getNumSamples(), 0);
    EXPECT_FALSE(peeked.hasData());

    // A storage-less or 0-sample chunk of another channel count does not restart a
    // fixed queue either.
    fifo.push(streamChunk(2, 0, 4));
    // The queue is now fixed at 2 channels. A 1-channel chunk with no samples must not trigger the
    // new-stream rule that a 1-channel chunk with samples triggers further down.
    fifo.push(Signal<float>(1, 0));
    fifo.push(Signal<float>());
    EXPECT_EQ(fifo.getNumChannels(), 2);
    EXPECT_EQ(fifo.getNumSamples(), 4);
}

TEST(SignalFifo, PushSharesTheChunkAndWritesByTheProducerDoNotReachTheQueue)
{
    SignalFifo fifo;
    Signal<float> chunk = streamChunk(1, 0, 4);
    fifo.push(chunk);
    // The two holders are the test's chunk and the queue's entry.
    EXPECT_EQ(chunk.useCount(), 2); // queued by reference, not copied

    // This write detaches the producer's handle from the shared block (copy-on-write), so the
    // queued block still starts at 1000.
    chunk.getWritePointer(0)[0] = -1.0f;
    EXPECT_THAT(row(fifo.pop(4), 0), ElementsAre(1000.0f, 1001.0f, 1002.0f, 1003.0f));
}

TEST(SignalFifo, PopAcrossChunksRemovesThoseUsedUp)
{
    SignalFifo fifo;
    // Chunks of 3, 5 and 4 samples. Popping 8 consumes the first two chunks exactly, so the read
    // offset returns to 0 and only the 4-sample chunk remains.
    pushStream(fifo, 2, {3, 5, 4});
    const Signal<float> popped = fifo.pop(8);

    EXPECT_EQ(fifo.getNumChunks(), 1u); // the second chunk was used up exactly
    EXPECT_EQ(fifo.getReadOffset(), 0);
    EXPECT_EQ(fifo.getNumSamples(), 4);
    ASSERT_EQ(popped.getNumChannels(), 2);
    for (int32_t c = 0; c < 2; ++c)
        EXPECT_EQ(row(popped, c), streamRow(c, 0, 8));
    // What remains continues the stream at position 8.
    EXPECT_EQ(row(fifo.pop(4), 1), streamRow(1, 8, 4));
}

TEST(SignalFifo, SmallPopsStepThroughAChunkBoundary)
{
    SignalFifo fifo;
    pushStream(fifo, 2, {3, 4});
    // This pop leaves the read offset at 2 inside the 3-sample first chunk.
    EXPECT_EQ(row(fifo.pop(2), 0), streamRow(0, 0, 2));
    // This pop takes position 2 from the first chunk and position 3 from the second. The first
    // chunk is then removed and the offset becomes 1 in the second chunk, leaving 4 - 1 = 3
    // samples.
    const Signal<float> second = fifo.pop(2);
    EXPECT_THAT(row(second, 0), ElementsAre(streamValue(0, 2), streamValue(0, 3)));
    EXPECT_THAT(row(second, 1), ElementsAre(streamValue(1, 2), streamValue(1, 3)));
    EXPECT_EQ(fifo.getReadOffset(), 1);
    EXPECT_EQ(fifo.getNumChunks(), 1u);
    EXPECT_EQ(fifo.getNumSamples(), 3);
}

TEST(SignalFifo, PeekConsumesNothing)
{
    SignalFifo fifo;
    pushStream(fifo, 2, {3, 4});
    (void)fifo.pop(1);
    // After pop(1) there are 6 samples from position 1 on. Peeking 5 spans the chunk boundary
    // twice, and neither peek may move the offset.
    const Signal<float> first = fifo.peek(5);
    const Signal<float> second = fifo.peek(5);
    EXPECT_EQ(fifo.getNumSamples(), 6);
    EXPECT_EQ(fifo.getReadOffset(), 1);
    for (int32_t c = 0; c < 2; ++c)
    {
        EXPECT_EQ(row(first, c), row(second, c));
        EXPECT_EQ(row(first, c), streamRow(c, 1, 5));
    }
    // Each peek returns its own block rather than sharing one.
    EXPECT_NE(first.getData(), second.getData());
}

TEST(SignalFifo, PeekBeyondTheQueueCopiesWhatIsQueued)
{
    SignalFifo fifo;
    pushStream(fifo, 1, {2, 1});
    // 3 samples are queued, but the peek still returns 5. Only the first 3 are checked against the
    // stream.
    const Signal<float> peeked = fifo.peek(5);
    ASSERT_EQ(peeked.getNumSamples(), 5);
    const auto values = row(peeked, 0);
    EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 3), streamRow(0, 0, 3));
    EXPECT_EQ(fifo.getNumSamples(), 3);
}

// Both copy-outs deliver the queued stream from the read offset on, across chunk
// boundaries, into the caller's planar rows or one interleaved array, and consume nothing.
TEST(SignalFifo, CopyOutDeliversTheQueuedSamplesWithoutConsumingThem)
{
    // Each row gives the channel count, the chunk lengths, the samples popped first and the count
    // copied. {2, {8, 2, 5}, 7, 1} copies the last sample of the first chunk, {4, {2, 6}, 2, 0}
    // copies nothing right after a chunk was used up, and {3, {1, 1, 1, 4}, 0, 5} crosses three
    // boundaries.
    const struct
    {
        int32_t channels;
        std::vector<int32_t> lengths;
        int32_t popped;
        int32_t count;
    } rows[] = {
        {1, {5}, 0, 5},          {2, {3, 4}, 1, 6},    {2, {3, 4}, 3, 4},
        {3, {1, 1, 1, 4}, 0, 5}, {2, {8, 2, 5}, 7, 1}, {4, {2, 6}, 2, 0},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(::testing::Message() << r.channels << " channels, popped " << r.popped << ", count " << r.count);
        SignalFifo fifo;
        pushStream(fifo, r.channels, r.lengths);
        (void)fifo.pop(r.popped);
        const int64_t queued = fifo.getNumSamples();

        std::vector<std::vector<float>> planar(static_cast<size_t>(r.channels),
                                               std::vector<float>(static_cast<size_t>(r.count)));
        std::vector<float*> pointers;
        for (auto& channel : planar)
            pointers.push_back(channel.data());
        // copyOut takes one destination pointer per channel, which here are the planar vectors'
        // data.
        fifo.copyOut(pointers.data(), r.channels, r.count);

        // In the interleaved layout, sample i of channel c lands at index i * channels + c.
        std::vector<float> interleaved(static_cast<size_t>(r.channels * r.count));
        fifo.copyOutInterleaved(interleaved.data(), r.channels, r.count);

        for (int32_t c = 0; c < r.channels; ++c)
        {
            EXPECT_EQ(planar[static_cast<size_t>(c)], streamRow(c, r.popped, r.count));
            std::vector<float> strided;
            for (int32_t i = 0; i < r.count; ++i)
                strided.push_back(interleaved[static_cast<size_t>(i * r.channels + c)]);
            EXPECT_EQ(strided, streamRow(c, r.popped, r.count));
        }
        EXPECT_EQ(fifo.getNumSamples(), queued);
        // Popping everything afterwards shows the queue still starts at r.popped, so neither copy
        // consumed anything.
        EXPECT_EQ(row(fifo.pop(static_cast<int32_t>(queued)), 0), streamRow(0, r.popped, static_cast<int32_t>(queued)));
    }
}

// Any pattern of push and take sizes delivers the same stream, in order, and the
// bookkeeping stays consistent after every step.
TEST(SignalFifo, AnyPatternOfPushesAndTakesDeliversTheStreamInOrder)
{
    // The fixed seed makes the sequence repeatable, so the step reported by SCOPED_TRACE can be
    // replayed.
    std::mt19937 random(2024);
    std::uniform_int_distribution<int32_t> pushLength(1, 37);
    std::uniform_int_distribution<int32_t> takeLength(0, 45);
    // Values 0 and 1 push, so about half the steps push. Value 2 pops, and 3 peeks and then
    // discards the same count.
    std::uniform_int_distribution<int32_t> action(0, 3);
    SignalFifo fifo;
    int64_t pushed = 0;
    int64_t taken = 0;
    for (int step = 0; step < 400; ++step)
    {
        SCOPED_TRACE(step);
        // n can reach 45, more than may be queued. Such takes are skipped below, because popping
        // past the queue throws out_of_range.
        const int32_t n = takeLength(random);
        switch (action(random))
        {
        case 0:
        case 1:
        {
            const int32_t length = pushLength(random);
            // Starting the chunk at pushed keeps the three-channel stream continuous across random
            // lengths.
            fifo.push(streamChunk(3, pushed, length));
            pushed += length;
            break;
        }
        case 2:
        {
            if (n > fifo.getNumSamples())
                break;
            const Signal<float> popped = fifo.pop(n);
            ASSERT_EQ(popped.getNumSamples(), n);
            for (int32_t c = 0; c < 3; ++c)
                ASSERT_EQ(row(popped, c), streamRow(c, taken, n));
            taken += n;
            break;
        }
        default:
        {
            if (n > fifo.getNumSamples())
                break;
            const Signal<float> peeked = fifo.peek(n);
            for (int32_t c = 0; c < 3; ++c)
                ASSERT_EQ(row(peeked, c), streamRow(c, taken, n));
            // Discard must advance by exactly what peek returned, so taken is kept the same way as
            // for pop.
            fifo.discard(n);
            taken += n;
            break;
        }
        }
        ASSERT_EQ(fifo.getNumSamples(), pushed - taken);
        // The read offset lies inside the front chunk, and chunks are at most 37 long.
        ASSERT_GE(fifo.getReadOffset(), 0);
        ASSERT_LT(fifo.getReadOffset(), 37);
        // Samples are queued exactly when chunks are, because chunks without samples are never
        // queued and used-up chunks are removed.
        ASSERT_EQ(fifo.getNumChunks() == 0, fifo.getNumSamples() == 0);
    }
}

TEST(SignalFifo, Discard)
{
    SignalFifo fifo;
    pushStream(fifo, 2, {3, 4});
    // Discarding 0 changes nothing, not even at a chunk boundary.
    fifo.discard(0);
    EXPECT_EQ(fifo.getNumSamples(), 7);
    EXPECT_EQ(fifo.getNumChunks(), 2u);
    EXPECT_EQ(fifo.getReadOffset(), 0);

    // After this the read offset is 0 in the 4-sample chunk, and discard(1) then moves it to 1.
    fifo.discard(3); // uses the first chunk up exactly
    EXPECT_EQ(fifo.getNumChunks(), 1u);
    EXPECT_EQ(fifo.getReadOffset(), 0);
    fifo.discard(1);
    EXPECT_EQ(fifo.getReadOffset(), 1);
    EXPECT_EQ(row(fifo.peek(3), 1), streamRow(1, 4, 3));

    // This discards 13 with only 3 queued. It empties the queue without an error, unlike popping
    // past the queue, and keeps the channel count.
    fifo.discard(3 + 10);
    EXPECT_EQ(fifo.getNumSamples(), 0);
    EXPECT_EQ(fifo.getNumChunks(), 0u);
    EXPECT_EQ(fifo.getReadOffset(), 0);
    EXPECT_EQ(fifo.getNumChannels(), 2);

    // A drained queue keeps its channel count: taking 0 samples gives 2 channels of 0.
    const Signal<float> nothing = fifo.pop(0);
    EXPECT_EQ(nothing.getNumChannels(), 2);
    EXPECT_EQ(nothing.getNumSamples(), 0);
}

TEST(SignalFifo, ChunkWithAnotherChannelCountStartsANewStream)
{
    SignalFifo fifo;
    pushStream(fifo, 2, {3, 4});
    (void)fifo.pop(1);
    // A chunk with samples and another channel count drops the 6 remaining 2-channel samples and
    // restarts at offset 0.
    fifo.push(streamChunk(1, 0, 5));
    EXPECT_EQ(fifo.getNumChannels(), 1);
    EXPECT_EQ(fifo.getNumSamples(), 5);
    EXPECT_EQ(fifo.getReadOffset(), 0);
    EXPECT_EQ(row(fifo.pop(5), 0), streamRow(0, 0, 5));
}

TEST(SignalFifo, ClearUnfixesTheChannelCount)
{
    SignalFifo fifo;
    pushStream(fifo, 2, {3, 4});
    (void)fifo.pop(1);
    // Unlike draining with discard, clear also unfixes the channel count.
    fifo.clear();
    EXPECT_EQ(fifo.getNumChannels(), -1);
    EXPECT_EQ(fifo.getNumSamples(), 0);
    EXPECT_EQ(fifo.getReadOffset(), 0);
    // With the count unfixed, pop(0) gives the storage-less empty signal.
    EXPECT_FALSE(fifo.pop(0).hasData());

    pushStream(fifo, 3, {2, 6});
    EXPECT_EQ(fifo.getNumChannels(), 3);
    EXPECT_EQ(fifo.getNumSamples(), 8);
    EXPECT_EQ(row(fifo.pop(8), 2), streamRow(2, 0, 8));
}

TEST(SignalFifo, UnfixedQueueGivesTheEmptySignal)
{
    SignalFifo fifo;
    // On an unfixed queue, counts above the 0 queued samples return the empty signal instead of
    // throwing out_of_range.
    EXPECT_FALSE(fifo.peek(4).hasData());
    EXPECT_FALSE(fifo.pop(4).hasData());
    EXPECT_EQ(fifo.getNumChannels(), -1);
}

// Refused requests change nothing: what was queued is still there, in order.
TEST(SignalFifo, BadCountsAreRefusedAndNothingIsLost)
{
    struct Row
    {
        const char* name;
        void (*request)(SignalFifo&);
        // Negative counts give invalid_argument, and counts past the 6 queued samples give
        // out_of_range. The int32_t extremes probe both ends.
        bool outOfRange; // else invalid_argument
    };
    const Row rows[] = {
        {"pop(-1)", [](SignalFifo& f) { (void)f.pop(-1); }, false},
        {"peek(-1)", [](SignalFifo& f) { (void)f.peek(-1); }, false},
        {"discard(-1)", [](SignalFifo& f) { f.discard(-1); }, false},
        {"pop(min)", [](SignalFifo& f) { (void)f.pop(std::numeric_limits<int32_t>::min()); }, false},
        {"pop past the queue", [](SignalFifo& f) { (void)f.pop(7); }, true},
        {"pop far past the queue", [](SignalFifo& f) { (void)f.pop(std::numeric_limits<int32_t>::max()); }, true},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        SignalFifo fifo;
        // Every row starts from the same state: 6 samples, offset 1, 2 chunks.
        pushStream(fifo, 2, {3, 4});
        (void)fifo.pop(1);
        if (r.outOfRange)
            EXPECT_THROW(r.request(fifo), std::out_of_range);
        else
            EXPECT_THROW(r.request(fifo), std::invalid_argument);
        EXPECT_EQ(fifo.getNumSamples(), 6);
        EXPECT_EQ(fifo.getReadOffset(), 1);
        EXPECT_EQ(fifo.getNumChunks(), 2u);
        EXPECT_EQ(fifo.getNumChannels(), 2);
        const Signal<float> rest = fifo.pop(6);
        for (int32_t c = 0; c < 2; ++c)
            EXPECT_EQ(row(rest, c), streamRow(c, 1, 6));
    }
}

// A queued chunk whose storage has no block (a size the allocator refused) makes the
// copy fail; the pop is then undone as a whole: nothing is consumed.
TEST(SignalFifo, FailedCopyConsumesNothing)
{
    SignalFifo fifo;
    fifo.push(streamChunk(1, 0, 2));
    // 2^30 + 16 floats exceed the allocator's limit (see the Signal tests), so this chunk has no
    // block. Its samples still count as queued.
    fifo.push(Signal<float>(1, (1 << 30) + 16));
    const int64_t queued = fifo.getNumSamples();
    // pop(4) needs 2 samples from the first chunk and 2 from the blockless one. The copy fails
    // there, and the first chunk's samples are not consumed.
    EXPECT_THROW((void)fifo.pop(4), std::runtime_error);
    EXPECT_EQ(fifo.getNumSamples(), queued);
    EXPECT_EQ(fifo.getNumChunks(), 2u);
    EXPECT_EQ(fifo.getReadOffset(), 0);
    EXPECT_EQ(row(fifo.pop(2), 0), streamRow(0, 0, 2));
}

// Every way of copying out of such a chunk reports the missing block with the status
// rule's null-pointer error, instead of reading through a null row, and consumes nothing.
TEST(SignalFifo, EveryCopyReportsAChunkWithoutABlock)
{
    struct Row
    {
        const char* name;
        void (*copy)(SignalFifo&, float* out);
    };
    // Each request asks for 4 samples, so every one of them reaches into the blockless chunk after
    // the 2 readable samples.
    const Row rows[] = {
        {"peek", [](SignalFifo& f, float*) { (void)f.peek(4); }},
        {"pop", [](SignalFifo& f, float*) { (void)f.pop(4); }},
        {"copyOut", [](SignalFifo& f, float* out) { f.copyOut(&out, 1, 4); }},
        {"copyOutInterleaved", [](SignalFifo& f, float* out) { f.copyOutInterleaved(out, 1, 4); }},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        SignalFifo fifo;
        fifo.push(streamChunk(1, 0, 2));
        fifo.push(Signal<float>(1, (1 << 30) + 16));
        const int64_t queued = fifo.getNumSamples();
        std::vector<float> out(4);
        try
        {
            r.copy(fifo, out.data());
            ADD_FAILURE() << "no error raised";
        }
        catch (const std::runtime_error& error)
        {
            // This is the same message the Signal tests expect when a guarded call meets a null
            // block.
            EXPECT_STREQ(error.what(), "IPP exception: ippStsNullPtrErr: Null pointer error");
        }
        EXPECT_EQ(fifo.getNumSamples(), queued);
        EXPECT_EQ(fifo.getNumChunks(), 2u);
        EXPECT_EQ(fifo.getReadOffset(), 0);
    }
}

} // namespace
} // namespace tovel

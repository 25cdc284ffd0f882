#pragma once

// A first-in, first-out queue of multichannel float audio in one fixed block: the storage
// under the real-time path (the frame engine's frame assembly and overlap-add, the
// processor handle's output queue).
//
// Capacity is set by allocate and changed only by reserve; nothing else allocates, so a
// ring sized up front takes and hands out samples of any count without a heap call.
// Queued samples wrap round the end of each row:
//
//     row c:  [ ....tail.... | free .......... | head ............ ]
//             0              ^ write           ^ readIndex          capacity
//
//   1. The oldest queued sample sits at readIndex; the queue runs on to the row end and,
//      when it wraps, continues at 0 ("tail"). numSamples counts all of it.
//   2. Writes go to (readIndex + numSamples) mod capacity, in at most two runs.
//   3. discard advances readIndex; dropNewest shortens the queue from its back.
//
// forEachRun hands out those runs, so callers work on the rows in place without a
// contiguous copy. Every copy is a guarded byte move (copySamples), so a count of 0 or
// less copies nothing.
//
// Not thread-safe; its owner serialises every use. Not copyable: it owns its block.

#include "signal/Signal.h"

#include <algorithm>
#include <cstdint>

namespace tovel
{

// Host samples to be queued, in the host's own memory: one pointer per channel (planar)
// or one frame-major array (sample i of channel c at interleaved[i * numChannels + c]).
struct SampleSource
{
    const float* const* rows = nullptr;
    const float* interleaved = nullptr;
    int32_t numChannels = 0;
    int32_t numSamples = 0;

    static SampleSource planar(const float* const* rows, int32_t channels, int32_t samples)
    {
        return {rows, nullptr, channels, samples};
    }
    static SampleSource frameMajor(const float* interleaved, int32_t channels, int32_t samples)
    {
        return {nullptr, interleaved, channels, samples};
    }
};

class SampleRing
{
public:
    SampleRing() = default;
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    // Empty ring of `channels` rows of `capacity` samples. The old block is released before
    // the new one is allocated, so a ring never holds two blocks here. Refuses
    // (std::invalid_argument) fewer than 1 channel or a negative capacity, and
    // (std::length_error) a block beyond kMaxAlignedBytes; the ring is then left without
    // storage.
    void allocate(int32_t channels, int32_t capacity);
    // No storage, no samples, channel count -1. Never throws.
    void release() noexcept;
    // Makes room for `needed` queued samples, keeping what is queued: the capacity at
    // least doubles (up to the byte limit), so a queue that grows step by step allocates
    // only a logarithmic number of times. No heap call while `needed` fits. Refuses
    // (std::length_error) a capacity beyond kMaxAlignedBytes and leaves the ring as it
    // was, also when the allocation fails. Needs storage (allocate first).
    void reserve(int64_t needed);
    // Drops every queued sample; keeps the storage and the channel count. Never throws.
    void clear() noexcept;

    // Appends samples [from, from + n) of the source (or of a Signal's rows); n must fit
    // in getFreeSpace() and the channel counts must agree.
    void write(const SampleSource& source, int32_t from, int32_t n);
    void write(const Signal<float>& source, int32_t from, int32_t n);
    // Appends n zeros on every channel.
    void writeZeros(int32_t n);
    // Appends the n oldest samples of `source` (which keeps them).
    void writeFrom(const SampleRing& source, int32_t n);

    // Drops the n oldest samples, or all of them when n is at least getNumSamples().
    void discard(int64_t n) noexcept;
    // Drops the n newest samples, or all of them when n is at least getNumSamples().
    void dropNewest(int64_t n) noexcept;

    // The n oldest samples of the first `channels` channels, copied into the given rows or
    // one frame-major array (sample i of channel c to interleaved[i * channels + c]);
    // nothing is consumed. n must not exceed getNumSamples(), channels not
    // getNumChannels().
    void copyOut(float* const* rows, int32_t channels, int32_t n) const;
    void copyOutInterleaved(float* interleaved, int32_t channels, int32_t n) const;
    // copyOut of as many samples as the destination holds, into all of its channels.
    void copyOut(Signal<float>& destination) const;

    // Calls run(index, done, count) for the positions [offset, offset + n) of the queue,
    // counted from its oldest sample, in at most two runs: `count` positions at row
    // position `index`, which are positions offset + done .. of the queue. Positions from
    // getNumSamples() on are the free ones that the next writes fill (the writers walk
    // them this way), so offset + n must not exceed getCapacity().
    template <typename Run>
    void forEachRun(int64_t offset, int64_t n, Run&& run) const
    {
        int64_t done = 0;
        int64_t index = (readIndex + offset) % (capacity == 0 ? 1 : capacity);
        while (done < n)
        {
            const int64_t count = std::min<int64_t>(n - done, capacity - index);
            run(static_cast<int32_t>(index), static_cast<int32_t>(done), static_cast<int32_t>(count));
            done += count;
            index = 0;
        }
    }

    // Row c of the block, indexed by the positions that forEachRun hands out.
    const float* getReadPointer(int32_t c) const { return storage.getReadPointer(c); }
    float* getWritePointer(int32_t c) { return storage.getWritePointer(c); }

    int64_t getNumSamples() const { return numSamples; }
    bool isEmpty() const { return numSamples == 0; }
    // -1 while the ring has no storage.
    int32_t getNumChannels() const { return numChannels; }
    int32_t getCapacity() const { return capacity; }
    int32_t getFreeSpace() const { return capacity - static_cast<int32_t>(numSamples); }

    // Bytes of the block of a ring of `channels` rows of `capacity` samples.
    static int64_t blockBytes(int64_t channels, int64_t capacity);

private:
    // Calls run(index, done, count) for the free positions that the next n written
    // samples take, in order.
    template <typename Run>
    void forEachFreeRun(int32_t n, Run&& run) const
    {
        forEachRun(numSamples, n, run);
    }

    // Unshared block, one row per channel (padding beyond capacity unused).
    Signal<float> storage;
    int32_t numChannels = -1;
    int32_t capacity = 0;
    int32_t readIndex = 0;
    // Within capacity, so int32 would do; 64-bit to compare with 64-bit counts directly.
    int64_t numSamples = 0;
};

} // namespace tovel

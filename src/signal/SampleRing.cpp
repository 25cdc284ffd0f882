/*
 * Implements the ring's storage changes and its sample movement. allocate and release set up or
 * drop the block, and reserve grows it. The writers append at the back through forEachFreeRun and
 * only then raise numSamples; discard, dropNewest and the copyOut family work from the front.
 * Every copy goes channel by channel over the at most two runs that forEachRun hands out, so a
 * wrapped queue moves in two pieces per row.
 */
#include "signal/SampleRing.h"

#include <cassert>
#include <stdexcept>
#include <utility>

namespace tovel
{

int64_t SampleRing::blockBytes(int64_t channels, int64_t capacity)
{
    // The capacity is clamped for strideFor and the product is taken in 64 bits, so a block too
    // big for the allocator stays large here and the caller refuses it. For example, 2 channels of
    // capacity 100 pad to a stride of 112 and give 896 bytes.
    const int64_t stride = SignalData<float>::strideFor(static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX)));
    return channels * stride * static_cast<int64_t>(sizeof(float));
}

void SampleRing::allocate(int32_t channels, int32_t newCapacity)
{
    if (channels < 1 || newCapacity < 0)
        throw std::invalid_argument("SampleRing needs a channel and a capacity of 0 or more");
    // The argument check comes before this, so invalid_argument leaves the ring unchanged. A
    // length_error below leaves it without storage and with channel count -1.
    release();
    if (blockBytes(channels, newCapacity) > kMaxAlignedBytes)
        throw std::length_error("SampleRing beyond the buffer size limit");
    storage = Signal<float>(channels, newCapacity);
    numChannels = channels;
    capacity = newCapacity;
}

void SampleRing::release() noexcept
{
    storage = Signal<float>();
    numChannels = -1;
    capacity = 0;
    readIndex = 0;
    numSamples = 0;
}

void SampleRing::reserve(int64_t needed)
{
    assert(numChannels >= 1);
    if (needed <= capacity)
        return;
    // The largest capacity whose padded rows stay within the byte limit.
    const int64_t limit = kMaxAlignedBytes / (static_cast<int64_t>(numChannels) * static_cast<int64_t>(sizeof(float))) /
                          SignalData<float>::kElementsPer64Bytes * SignalData<float>::kElementsPer64Bytes;
    if (needed > limit)
        throw std::length_error("SampleRing beyond the buffer size limit");
    // The new capacity is at least needed and at least double the old one, capped at limit.
    // Capacity 100 with needed 150 gives 200; needed 300 gives 300.
    const int64_t grown = std::min(std::max(needed, 2 * static_cast<int64_t>(capacity)), limit);

    // Allocate first: a failure leaves the ring as it was.
    Signal<float> larger(numChannels, static_cast<int32_t>(grown));
    // Queued samples are copied in queue order to the start of each new row, which is why
    // readIndex becomes 0 below.
    forEachRun(0, numSamples, [&](int32_t index, int32_t done, int32_t count) {
        for (int32_t c = 0; c < numChannels; ++c)
            copySamples(storage.getReadPointer(c) + index, larger.getWritePointer(c) + done, count);
    });
    storage = std::move(larger);
    capacity = static_cast<int32_t>(grown);
    readIndex = 0;
}

void SampleRing::clear() noexcept
{
    readIndex = 0;
    numSamples = 0;
}

void SampleRing::write(const SampleSource& source, int32_t from, int32_t n)
{
    assert(n >= 0 && n <= getFreeSpace() && source.numChannels == numChannels);
    if (source.rows != nullptr)
    {
        forEachFreeRun(n, [&](int32_t index, int32_t done, int32_t count) {
            for (int32_t c = 0; c < numChannels; ++c)
                copySamples(source.rows[c] + from + done, storage.getWritePointer(c) + index, count);
        });
    }
    else
    {
        const int64_t width = numChannels;
        forEachFreeRun(n, [&](int32_t index, int32_t done, int32_t count) {
            for (int64_t c = 0; c < width; ++c)
            {
                // Frame f starts at f * width, so channel c of this run starts at (from + done) *
                // width + c and steps by width.
                const float* in = source.interleaved + (static_cast<int64_t>(from) + done) * width + c;
                float* row = storage.getWritePointer(static_cast<int32_t>(c)) + index;
                for (int64_t i = 0; i < count; ++i)
                    row[i] = in[i * width];
            }
        });
    }
    // The count is raised only after all rows are written, because forEachFreeRun finds the free
    // positions from numSamples.
    numSamples += n;
}

void SampleRing::write(const Signal<float>& source, int32_t from, int32_t n)
{
    assert(n >= 0 && n <= getFreeSpace() && source.getNumChannels() >= numChannels);
    forEachFreeRun(n, [&](int32_t index, int32_t done, int32_t count) {
        for (int32_t c = 0; c < numChannels; ++c)
            copySamples(source.getReadPointer(c) + from + done, storage.getWritePointer(c) + index, count);
    });
    numSamples += n;
}

void SampleRing::writeZeros(int32_t n)
{
    assert(n >= 0 && n <= getFreeSpace());
    forEachFreeRun(n, [&](int32_t index, int32_t, int32_t count) {
        for (int32_t c = 0; c < numChannels; ++c)
        {
            float* row = storage.getWritePointer(c) + index;
            guardedCall(count, [&] { return vectorFill(0.0f, row, count); });
        }
    });
    numSamples += n;
}

void SampleRing::writeFrom(const SampleRing& source, int32_t n)
{
    assert(n >= 0 && n <= getFreeSpace() && n <= source.numSamples && source.numChannels >= numChannels);
    // Runs of the source and of the free space break at different places; each pair of
    // overlapping runs is one copy.
    source.forEachRun(0, n, [&](int32_t sourceIndex, int32_t sourceDone, int32_t sourceCount) {
        // Destination positions start after the samples already queued here, and the two rings'
        // runs break at different points. Source runs of 3 and 5 into free runs of 4 and 4 give
        // copies of 3, 1 and 4.
        forEachRun(numSamples + sourceDone, sourceCount, [&](int32_t index, int32_t done, int32_t count) {
            for (int32_t c = 0; c < numChannels; ++c)
                copySamples(source.getReadPointer(c) + sourceIndex + done, storage.getWritePointer(c) + index, count);
        });
    });
    numSamples += n;
}

void SampleRing::discard(int64_t n) noexcept
{
    const int64_t count = std::min(n, numSamples);
    if (count <= 0)
        return;
    // numSamples never exceeds capacity, so a positive count means a nonzero capacity for the
    // modulo. With capacity 8 and readIndex 6, discarding 3 gives readIndex 1.
    readIndex = static_cast<int32_t>((readIndex + count) % capacity);
    numSamples -= count;
}

void SampleRing::dropNewest(int64_t n) noexcept
{
    // Only the count shrinks: readIndex stays, and the dropped positions become free space for the
    // next write.
    const int64_t count = std::min(n, numSamples);
    if (count > 0)
        numSamples -= count;
}

void SampleRing::copyOut(float* const* rows, int32_t channels, int32_t n) const
{
    assert(n >= 0 && n <= numSamples && channels <= numChannels);
    forEachRun(0, n, [&](int32_t index, int32_t done, int32_t count) {
        for (int32_t c = 0; c < channels; ++c)
            copySamples(storage.getReadPointer(c) + index, rows[c] + done, count);
    });
}

void SampleRing::copyOutInterleaved(float* interleaved, int32_t channels, int32_t n) const
{
    assert(n >= 0 && n <= numSamples && channels <= numChannels);
    const int64_t width = channels;
    forEachRun(0, n, [&](int32_t index, int32_t done, int32_t count) {
        for (int64_t c = 0; c < width; ++c)
        {
            const float* row = storage.getReadPointer(static_cast<int32_t>(c)) + index;
            // Run sample done belongs to frame done, so channel c starts at done * width + c in
            // the output.
            float* out = interleaved + static_cast<int64_t>(done) * width + c;
            for (int64_t i = 0; i < count; ++i)
                out[i * width] = row[i];
        }
    });
}

void SampleRing::copyOut(Signal<float>& destination) const
{
    const int32_t channels = destination.getNumChannels();
    const int32_t n = destination.getNumSamples();
    assert(n >= 0 && n <= numSamples && channels <= numChannels);
    forEachRun(0, n, [&](int32_t index, int32_t done, int32_t count) {
        for (int32_t c = 0; c < channels; ++c)
            copySamples(storage.getReadPointer(c) + index, destination.getWritePointer(c) + done, count);
    });
}

} // namespace tovel

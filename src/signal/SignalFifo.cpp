#include "signal/SignalFifo.h"

#include "signal/SignalPool.h"

#include <cassert>
#include <stdexcept>
#include <string>

namespace tovel
{

namespace
{

void refuseNegativeCount(const char* operation, int32_t n)
{
    if (n < 0)
        throw std::invalid_argument(std::string("SignalFifo::") + operation + ": negative sample count " +
                                    std::to_string(n));
}

// Row pointer advanced by `offset` samples. A chunk can be queued without a block (push
// takes any chunk with storage and samples, also one whose size the allocator refused):
// its row stays null so that the copy reports it instead of reading through an invented
// address.
const float* rowFrom(const Signal<float>& chunk, int32_t c, int32_t offset)
{
    const float* row = chunk.getReadPointer(c);
    return row == nullptr ? nullptr : row + offset;
}

float* rowFrom(Signal<float>& destination, int32_t c, int32_t offset)
{
    float* row = destination.getWritePointer(c);
    return row == nullptr ? nullptr : row + offset;
}

} // namespace

void SignalFifo::push(const Signal<float>& chunk)
{
    if (!chunk.hasData() || chunk.getNumSamples() <= 0)
        return;

    if (numChannels == -1)
        numChannels = chunk.getNumChannels();

    if (chunk.getNumChannels() != numChannels)
    {
        releaseAll();
        numChannels = chunk.getNumChannels();
    }

    takeNode(chunks, spareChunks) = chunk;
    numSamples += chunk.getNumSamples();
}

Signal<float> SignalFifo::peek(int32_t n) const
{
    refuseNegativeCount("peek", n);
    if (numChannels <= 0)
        return {};
    Signal<float> result(numChannels, n);
    peekInto(result);
    return result;
}

Signal<float> SignalFifo::pop(int32_t n)
{
    refuseNegativeCount("pop", n);
    if (numChannels <= 0)
        return {};
    if (n > numSamples)
        throw std::out_of_range("SignalFifo::pop: " + std::to_string(n) + " samples asked, " +
                                std::to_string(numSamples) + " queued");
    Signal<float> result(numChannels, n);
    popInto(result);
    return result;
}

void SignalFifo::discard(int32_t n)
{
    refuseNegativeCount("discard", n);
    consume(n);
}

void SignalFifo::clear()
{
    releaseAll();
    numChannels = -1;
}

// Walks the chunks from the front without changing them:
//
//   1. offset starts at readOffset, remaining at n.
//   2. available = chunk length - offset. If it exceeds remaining, copy remaining samples
//      to the destination at n - remaining and stop.
//   3. Otherwise copy all available samples there, remaining -= available, and go on with
//      the next chunk at offset 0, until remaining is 0 or the chunks run out.
//
// copyRun(chunk, offset in the chunk, offset in the destination, count) copies one run.
template <typename CopyRun>
void SignalFifo::walk(int32_t n, CopyRun&& copyRun) const
{
    int32_t remaining = n;
    int32_t offset = readOffset;
    for (auto chunk = chunks.begin(); chunk != chunks.end() && remaining > 0; ++chunk)
    {
        const int32_t available = chunk->getNumSamples() - offset;
        const int32_t count = available > remaining ? remaining : available;
        copyRun(*chunk, offset, n - remaining, count);
        remaining -= count;
        offset = 0;
    }
}

void SignalFifo::peekInto(Signal<float>& destination) const
{
    const int32_t channels = destination.getNumChannels();
    assert(channels <= numChannels);
    walk(destination.getNumSamples(), [&](const Signal<float>& chunk, int32_t from, int32_t to, int32_t count) {
        for (int32_t c = 0; c < channels; ++c)
            copySamples(rowFrom(chunk, c, from), rowFrom(destination, c, to), count);
    });
}

// Copies first and consumes afterwards, so that a failing copy (a guarded call that
// raises) leaves the queue exactly as it was: no queued sample is lost.
void SignalFifo::popInto(Signal<float>& destination)
{
    peekInto(destination);
    consume(destination.getNumSamples());
}

void SignalFifo::copyOut(float* const* rows, int32_t channels, int32_t n) const
{
    assert(n >= 0 && n <= numSamples && channels <= numChannels);
    walk(n, [&](const Signal<float>& chunk, int32_t from, int32_t to, int32_t count) {
        for (int32_t c = 0; c < channels; ++c)
            copySamples(rowFrom(chunk, c, from), rows[c] + to, count);
    });
}

void SignalFifo::copyOutInterleaved(float* interleaved, int32_t channels, int32_t n) const
{
    assert(n >= 0 && n <= numSamples && channels <= numChannels);
    const int64_t width = channels;
    walk(n, [&](const Signal<float>& chunk, int32_t from, int32_t to, int32_t count) {
        for (int64_t c = 0; c < width; ++c)
        {
            // This loop is no guarded copy, so a chunk without a block is reported here,
            // as the guarded copies of peekInto and copyOut report it.
            const float* row = rowFrom(chunk, static_cast<int32_t>(c), from);
            if (row == nullptr)
                checkStatus(status::nullPointer);
            float* out = interleaved + static_cast<int64_t>(to) * width + c;
            for (int64_t i = 0; i < count; ++i)
                out[i * width] = row[i];
        }
    });
}

void SignalFifo::releaseAll()
{
    releaseAllNodes(chunks, spareChunks);
    readOffset = 0;
    numSamples = 0;
}

// The consuming walk: a used-up front chunk (also one used up exactly) is released at
// once and readOffset returns to 0, so readOffset always lies inside the front chunk.
void SignalFifo::consume(int32_t n)
{
    assert(n >= 0);
    if (n >= numSamples)
    {
        releaseAll();
        return;
    }
    int32_t remaining = n;
    while (remaining > 0)
    {
        const int32_t available = chunks.front().getNumSamples() - readOffset;
        if (available > remaining)
        {
            readOffset += remaining;
            break;
        }
        releaseFront(chunks, spareChunks);
        readOffset = 0;
        remaining -= available;
    }
    numSamples -= n;
}

} // namespace tovel

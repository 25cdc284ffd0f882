#pragma once

// First-in, first-out queue of multichannel float audio.
//
// Producers push Signal chunks of any length; consumers take exact sample counts back
// out, independent of where the chunks begin and end. Nothing in src/ or tools/ holds one
// any longer: the frame engine and the processor handle queue their samples in
// SampleRings, which take host samples without a heap call, and the sample-rate converter
// keeps a queue of its own. An owner would hold it by value.
//
// Cost: push never copies samples; the queue holds shared references, and copy-on-write
// keeps queued samples stable when a producer later writes into its own Signal. peek and
// pop allocate their result (one Signal) and copy row by row; peekInto, copyOut and
// copyOutInterleaved copy into the caller's storage; discard copies nothing. List nodes
// are kept for reuse, so push allocates only while the queue is longer than it has ever
// been.
// A chunk is released the moment its last sample is consumed, so the queue holds only
// unconsumed audio plus the consumed head of the front chunk:
//
//     chunks:  [ front chunk        ][ chunk 2      ][ chunk 3   ]
//              |<- readOffset ->|<-------- numSamples -------->|
//                  (consumed)
//
// Counts are refused, not guessed at: a negative count raises std::invalid_argument and
// a pop of more than is queued raises std::out_of_range; both change nothing.
//
// Not thread-safe: the owner serialises every use. All counts are samples per channel.

#include "signal/Signal.h"

#include <cstddef>
#include <cstdint>
#include <list>

namespace tovel
{

class SignalFifo
{
public:
    SignalFifo() = default;

    // A chunk without storage or without samples is ignored (the channel count stays as
    // it was, also when unfixed). The first accepted chunk fixes the channel count; a
    // chunk with another channel count empties the queue and starts a new stream. A chunk
    // whose block the allocator refused is queued all the same: every copy that reaches
    // it raises the null-pointer error of the status rule and consumes nothing.
    void push(const Signal<float>& chunk);

    // Copy of the first n queued samples of every channel; nothing is consumed. Asked for
    // more than is queued, it copies what there is and leaves the rest of the result as a
    // new Signal's contents. An unfixed (or 0-channel) queue gives the empty Signal.
    Signal<float> peek(int32_t n) const;
    // As peek, and the n samples are consumed. n must not exceed getNumSamples().
    Signal<float> pop(int32_t n);
    // Consumes n samples without copying them; n at or beyond the queued count empties
    // the queue and keeps the channel count.
    void discard(int32_t n);
    // Empties the queue and unfixes the channel count.
    void clear();

    // Fill step of peek: copies as many samples per channel as the destination holds, into
    // as many channels as it has (never more than the queue's), without allocating when
    // the destination is unshared.
    void peekInto(Signal<float>& destination) const;
    // Copies the first n queued samples of the first `channels` channels into the given
    // rows; nothing is consumed and nothing is allocated. n must not exceed getNumSamples()
    // and channels not getNumChannels().
    void copyOut(float* const* rows, int32_t channels, int32_t n) const;
    // copyOut into one interleaved array: sample i of channel c goes to
    // interleaved[i * channels + c].
    void copyOutInterleaved(float* interleaved, int32_t channels, int32_t n) const;

    int64_t getNumSamples() const { return numSamples; }
    // -1 while unfixed.
    int32_t getNumChannels() const { return numChannels; }
    int32_t getReadOffset() const { return readOffset; }
    size_t getNumChunks() const { return chunks.size(); }

private:
    // Calls copyRun for each run of the first n queued samples that lies in one chunk.
    template <typename CopyRun>
    void walk(int32_t n, CopyRun&& copyRun) const;
    // Fill step of pop: peekInto, then the samples are consumed.
    void popInto(Signal<float>& destination);
    // Drops n queued samples (n >= 0), all of them when n is at least numSamples; never
    // throws.
    void consume(int32_t n);
    // Releases every chunk: readOffset 0, numSamples 0; the channel count stays.
    void releaseAll();

    // 64-bit: a long-running output queue may hold more than 2^31 samples in total.
    int64_t numSamples = 0;
    std::list<Signal<float>> chunks;
    // Nodes of consumed chunks (their Signals released), reused by push so that a queue
    // in steady use allocates no node.
    std::list<Signal<float>> spareChunks;
    int32_t readOffset = 0;
    int32_t numChannels = -1;
};

} // namespace tovel

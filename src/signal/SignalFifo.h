#pragma once

// First-in, first-out queue of multichannel float audio.
//
// Producers push Signal chunks of any length; consumers take exact sample counts back
// out, independent of where the chunks begin and end. The queue holds shared references,
// not copies: copy-on-write keeps queued samples stable when a producer writes on.
//
//   chunks:  [ front chunk          ][ chunk 2 ][ chunk 3      ]
//             ^consumed^ ^---------- numSamples -------------^
//             readOffset
//
// Not thread-safe: the owner serialises every use. All counts are samples per channel.

#include "signal/Signal.h"

#include <cstdint>
#include <list>

namespace tovel
{

class SignalFifo
{
public:
    SignalFifo() = default;

    // A chunk without storage or samples is ignored; a chunk with another channel count
    // than the queue's first empties the queue and starts a new stream.
    void push(const Signal<float>& chunk);

    // Copy of the first n queued samples of every channel; nothing is consumed.
    Signal<float> peek(int32_t n) const;
    // As peek, and the n samples are consumed.
    Signal<float> pop(int32_t n);
    // Consumes n samples without copying them; n at or beyond the queued count empties the queue.
    void discard(int32_t n);
    // Empties the queue and unfixes the channel count.
    void clear();

    int64_t getNumSamples() const { return numSamples; }
    int32_t getNumChannels() const { return numChannels; }
    int32_t getReadOffset() const { return readOffset; }
    size_t getNumChunks() const { return chunks.size(); }

private:
    void peekInto(Signal<float>& destination) const;
    void popInto(Signal<float>& destination);

    int64_t numSamples = 0;
    std::list<Signal<float>> chunks;
    int32_t readOffset = 0;
    int32_t numChannels = -1;
};

} // namespace tovel

#pragma once

// Reuse of storage on the per-block path, so that a processor in steady state makes no
// heap call.
//
// SignalPool hands out Signals that nobody else holds: a Signal passed on (queued,
// returned, kept by a subclass) stays in the pool with a use count above 1 and is skipped
// until its last outside holder lets go; then its block is written again. Holders keep
// their values, since they never share a block that is handed out. The pool grows only
// while more blocks are in flight than ever before (the first frames), or when a shape
// is asked for that no free entry has (up to a bound, beyond which free entries are
// reshaped). A reference that acquire returns stays valid for the pool's life (entries
// never move); its contents are the caller's until the next acquire of a free entry.
//
// takeNode / recycleFront (and releaseFront / releaseAllNodes, which also let go of the
// elements) keep the nodes of a std::list in a spare list, so that a queue that is filled
// and emptied every frame allocates no node once it has seen its longest length.
//
// The pool's entries and the nodes of the lists a processor keeps are charged
// (ChargedAllocator) to the account current when they are allocated. Not thread-safe,
// like the Signals it holds.

#include "signal/ChargedAllocator.h"
#include "signal/Signal.h"

#include <cstddef>
#include <cstdint>
#include <list>

namespace tovel
{

template <typename T>
class SignalPool
{
public:
    // A Signal of this shape that only the pool holds; its contents are whatever it held
    // last (or undefined when new). Write it before passing it on.
    Signal<T>& acquire(int32_t channels, int32_t samples)
    {
        // Blocks come back in about the order they went out (queues release the oldest
        // first), so the search starts after the last block handed out and usually ends
        // at once.
        const size_t count = entries.size();
        size_t freeOfOtherShape = count;
        for (size_t step = 0; step < count; ++step)
        {
            const size_t i = (cursor + step) % count;
            Signal<T>& entry = entries[i];
            if (entry.useCount() != 1)
                continue;
            if (entry.getNumChannels() == channels && entry.getNumSamples() == samples)
            {
                cursor = i + 1;
                return entry;
            }
            if (freeOfOtherShape == count)
                freeOfOtherShape = i;
        }
        // Shapes that alternate (a hop or two of output, pulls of varying size) each keep
        // a block of their own; only a pool that has grown this large gives a free block
        // a new shape.
        if (freeOfOtherShape != count && count >= kReshapeAbove)
        {
            cursor = freeOfOtherShape + 1;
            entries[freeOfOtherShape] = Signal<T>(channels, samples);
            return entries[freeOfOtherShape];
        }
        entries.emplace_back(channels, samples);
        cursor = count + 1;
        return entries.back();
    }

    // Drops every block (also those still held elsewhere: the holders keep theirs).
    void clear()
    {
        entries.clear();
        cursor = 0;
    }

private:
    // A pool holds a few blocks of a few shapes at once: the blocks its caller keeps (the
    // spectra that wait for the model's outputs, as many as the model's dry run counted)
    // and the one in hand. Beyond kReshapeAbove entries a free one is reshaped rather than
    // the pool grown. There is no cap: a pool that stopped keeping blocks would allocate
    // one every frame for ever, and what the callers keep is bounded where it is counted.
    static constexpr size_t kReshapeAbove = 16;

    // A deque: growth at the back never moves an entry, so references handed out earlier
    // stay valid.
    ChargedDeque<Signal<T>> entries;
    // Where the next search starts.
    size_t cursor = 0;
};

// Moves a node from `spare` (or a new one when there is none) to the back of `list` and
// returns its element, which keeps whatever value the node held.
template <typename Element, typename Allocator>
Element& takeNode(std::list<Element, Allocator>& list, std::list<Element, Allocator>& spare)
{
    if (spare.empty())
        list.emplace_back();
    else
        list.splice(list.end(), spare, spare.begin());
    return list.back();
}

// Moves the front node of `list` to `spare`; the element is left as it is, so the caller
// releases what it must not keep.
template <typename Element, typename Allocator>
void recycleFront(std::list<Element, Allocator>& list, std::list<Element, Allocator>& spare)
{
    spare.splice(spare.begin(), list, list.begin());
}

// recycleFront for a queue whose spare nodes must hold nothing: the front element is
// replaced by a default one first, so that whatever it shared is released.
template <typename Element, typename Allocator>
void releaseFront(std::list<Element, Allocator>& list, std::list<Element, Allocator>& spare)
{
    list.front() = Element();
    recycleFront(list, spare);
}

// Moves every node of `list` to the back of `spare`, each element replaced by a default one.
template <typename Element, typename Allocator>
void releaseAllNodes(std::list<Element, Allocator>& list, std::list<Element, Allocator>& spare)
{
    for (Element& element : list)
        element = Element();
    spare.splice(spare.end(), list);
}

} // namespace tovel

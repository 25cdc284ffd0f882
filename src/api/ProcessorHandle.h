#pragma once

// The object behind the C interface's opaque handle: the processor, and the queue of
// processed audio that decouples how much a host pushes from how much it pulls.
//
// Allocated by tovelCreateProcessor and freed only by tovelDeleteProcessor; owns its
// members by value. Every pointer and count that comes from the host is checked here
// before anything is queued or consumed; what the host passes is outside input. A push
// copies the host's samples straight into the processor's frame assembly ring and the
// processor appends its completed hops to the output ring; a pull copies the requested
// samples out of that ring once. Both rings are sized at creation, so pushes and pulls of
// any sizes make no heap call; the output ring grows (allocates) only while the waiting
// output is longer than it has ever been. No lock: the host uses a handle from one
// thread at a time.
//
// Every byte the processor and the output ring allocate is charged to the handle's
// MemoryAccount, whose limit is TovelProcessor::kMaxHeldBytes: initialize, the pushes, the
// pulls and the reset each run inside a ChargeScope of it. A push that would take the
// account past its limit fails as one that runs out of memory does.

#include "engine/TovelProcessor.h"
#include "signal/MemoryAccount.h"
#include "signal/SampleRing.h"

#include <cstdint>

namespace tovel
{

class ProcessorHandle
{
public:
    ProcessorHandle() = default;
    ProcessorHandle(const ProcessorHandle&) = delete;
    ProcessorHandle& operator=(const ProcessorHandle&) = delete;

    // Loads the model and configures the processor with one format of numChannels channels
    // at sampleRate for input and output. False for a null or unloadable path, a channel
    // count outside 1..TovelProcessor::kMaxChannels, a rate that is not finite and above 0,
    // or a configuration the processor refuses. May raise (a path that is not UTF-8,
    // memory exhausted); the caller discards the handle then.
    bool initialize(const char* modelPath, int32_t channels, double sampleRate);

    // Push numSamples samples per channel. False, with nothing queued, when the arguments
    // are refused (null pointers, a negative count, a push beyond the size limit).
    // A failure inside (memory exhausted, or the account's limit reached) drops the block,
    // restarts the processor as a reset does but a hop late (see recoverFromFailure) and
    // returns false; output queued before the push stays queued.
    bool addAudio(const float* const* channels, int32_t numSamples);
    bool addAudioInterleaved(const float* interleavedSamples, int32_t numSamples);

    // Waiting samples per channel; the push limit keeps it within int32.
    int32_t getNumOfPendingSamples() const;

    // Exactly numSamples samples per channel, or false with nothing written or consumed.
    bool getAudio(float* const* channels, int32_t numSamples);
    bool getAudioInterleaved(float* interleavedSamples, int32_t numSamples);

    // Drops the pending output and resets the processor.
    void resetState();

    int32_t getNumChannels() const { return numChannels; }
    const TovelProcessor& getProcessor() const { return processor; }
    TovelProcessor& getProcessor() { return processor; }

    // What the processor and the output ring hold, as charged.
    const MemoryAccount& getMemoryAccount() const { return memory; }
    // What creation counted the handle may hold at most while its host pulls its output
    // after every push of up to a frame: refused above the account's limit, so that a
    // created processor never meets it.
    int64_t getCountedBytes() const { return countedBytes; }
    // For tests: a limit other than kMaxHeldBytes for the charges that follow.
    void setMemoryLimit(int64_t bytes) { memory.setLimit(bytes); }

private:
    // True when a push of numSamples fits: the host block, the processor's output for it
    // and the whole output queue after it each stay within kMaxAlignedBytes.
    bool pushFits(int32_t numSamples) const;
    // True when the planar pointer array and each of its numChannels pointers are set.
    bool hasEveryChannel(const float* const* channels) const;
    // The part the two pushes share once their arguments are checked: the size limit and
    // the processing into the output ring. A failure anywhere on the way drops the block
    // and the hops it had added, and restarts the processor (recoverFromFailure), so a
    // failed push has one outcome wherever it failed.
    bool pushBlock(const SampleSource& source);
    // After a failure inside a push: restart the processor (a reset, a hop late:
    // TovelProcessor::restartAfterFailure) so that its queues and model state agree again.
    // A reset only frees, so it cannot fail for want of memory. The
    // handle is the one owner of this recovery: it sees every failure of a push, also
    // those outside the processor (the copy of the host's block, queuing the output),
    // while the processor catches nothing.
    void recoverFromFailure();
    // The part the two pulls share: false for a negative count or one above the pending
    // count, true at once for 0; otherwise copyOut checks the host's destinations (false
    // refuses them, nothing written) and copies the oldest numSamples samples out, and
    // only then are they consumed. Defined in the source, its only user.
    template <typename CopyOut>
    bool pullBlock(int32_t numSamples, CopyOut&& copyOut);

    // First, so that it is destroyed last, after every block charged to it.
    MemoryAccount memory{static_cast<int64_t>(TovelProcessor::kMaxHeldBytes)};
    int32_t numChannels = 0;
    int64_t countedBytes = 0;
    TovelProcessor processor;
    // Processed audio not yet pulled; its sample count is the pending count.
    SampleRing outputFifo;
};

} // namespace tovel

#pragma once

// Streaming polyphase sample-rate converter.
//
// Turns float blocks at the input rate into float blocks at the output rate, channel by
// channel. A bank of `numPhases` windowed-sinc filters, one per sub-sample position,
// evaluates the band-limited input at the two grid positions around each output instant;
// the result is interpolated linearly between them. All filter arithmetic is double.
//
// Timing: after reset the queue holds numTaps / 2 zeros, so output sample i (counted since
// reset) is the input at time i * R_in / R_out input samples: the latency is a delay in
// availability (getLatency() = numTaps / 2 + 1 input samples), not a shift of the signal.
// At exactly equal rates the input passes through unfiltered.
//
// Cost per output sample and channel: one pass of numTaps doubles over the queue for the
// two neighbouring positions (numTaps is 1.5 ms at the input rate: 72 taps at 48 kHz), on
// the widest instruction set chosen at construction. configure() allocates the bank. The
// queue, the double outputs and the returned blocks are members that grow to the largest
// block seen and are then reused, so a stream of blocks of one size makes no heap call
// once running, as long as the caller lets go of each returned block before the next call
// (a block still held is left alone and a new one is made).
//
// Owned by its user; not copyable. configure, reset and process take a recursive mutex,
// getLatency does not.

#include "engine/BaseAudioProcessor.h"
#include "signal/CpuFeatures.h"
#include "signal/Signal.h"
#include "signal/VectorOps.h"

#include <cstdint>
#include <mutex>

namespace tovel
{

class SampleRateConversion : public BaseAudioProcessor
{
public:
    // `set` picks the instruction set of the filter arithmetic, once: the widest this
    // processor runs unless a caller (a test, a benchmark) names a supported one. The
    // portable set gives the reference results; the wide ones differ from them by the
    // rounding of fused multiply-adds summed in another order.
    explicit SampleRateConversion(InstructionSet set = widestInstructionSet());
    ~SampleRateConversion() override = default;

    // False, changing nothing, when `in` and `out` differ in channel count. Otherwise
    // stores both formats, designs the filters for their rates and resets.
    // Raises std::invalid_argument, changing nothing, for an input rate so high that the
    // filter bank cannot be allocated.
    bool configure(const AudioFormat& in, const AudioFormat& out) override;
    int32_t getLatency() override;
    // Clears the queue and primes it with numTaps / 2 zeros; the filters stay.
    void reset() override;
    // Returns the resampled samples that are ready (possibly none) with the input
    // format's channel count. An empty block returns an empty Signal and queues nothing.
    // A block with another channel count than the configured input format raises
    // std::invalid_argument before anything is queued. A converter not yet configured
    // queues its input (the queue keeps one channel count: a block with another one
    // replaces what was queued) and returns nothing; configure then starts afresh.
    // Without positive, finite rates the input is queued and nothing is returned.
    Signal<float> process(const Signal<float>& input) override;
    // process for a block given as `numChannels` rows of `frames` samples each, as a host
    // holds its audio: the same results as a Signal holding those rows, without copying
    // them into one first. Null rows, no channels or no frames return an empty Signal
    // and queue nothing; another channel count than the configured one raises as above.
    Signal<float> process(const float* const* rows, int32_t numChannels, int32_t frames);

    int32_t getNumTaps() const { return numTaps; }
    int32_t getIdentityPhase() const { return identityPhase; }
    const Signal<double>& getFilterBank() const { return filterBank; }
    // Input samples queued and not yet consumed (the primed zeros included).
    int64_t getQueuedSamples() const { return queuedSamples; }
    double getReadPosition() const { return readPosition; }
    InstructionSet getInstructionSet() const { return dots->set; }

private:
    // Taps per filter for an input rate: 0 without a positive finite rate; raises
    // std::invalid_argument when the bank could not be allocated.
    int32_t tapsForRate(double rate) const;
    void designFilters();
    // The band-limited signal at queue time position / numPhases + numTaps / 2. The
    // position is 64-bit so that long queues cannot overflow it.
    double filterAt(int64_t position, const double* samples) const;

    // The steps of process, numbered in the diagram above its definition.
    // 1. Checks a block of `blockChannels` rows of `samples` (rowOf(r) the start of row r;
    //    no rows when `hasRows` is false) against the configured channel count and the
    //    queue limit (raising before anything is queued), widens it onto the queue;
    //    returns the channel count.
    template <typename RowOf>
    int32_t queueBlock(int32_t blockChannels, int32_t samples, bool hasRows, RowOf rowOf);
    // Steps 2 to 5 for what is queued, with `channels` channels.
    Signal<float> convertQueued(int32_t channels);
    // Makes room for `samples` per channel of `channels` channels, keeping what is queued
    // (a queue of another channel count is dropped first).
    void reserveQueue(int32_t channels, int32_t samples);
    // 2. Outputs whose taps all lie inside a queue of `queued` samples; 0 when none.
    int32_t readyCount(int32_t queued, double step, int32_t channels) const;
    // 3. Fill the first `count` samples of each row of doubleOutput from the queue and
    //    advance readPosition; return how many outputs were written.
    int32_t passThrough(int32_t channels, int32_t count);
    int32_t interpolate(int32_t channels, int32_t count, double step, int32_t queued);
    // The outputs of one batch for `count` (1 or 2) channels from `first`, written from
    // output `done` of doubleOutput: at every position of the batch and its neighbour,
    // interpolated, in one kernel call. The two positions of an output within one input
    // sample read the same numTaps samples, in one pass; a pair of channels shares the
    // tap loads.
    void filterBatch(int32_t first, int32_t count, int32_t done, int32_t size);
    // 4. Drops the whole samples before readPosition from the queue.
    void discardConsumed();
    // 5. The first `produced` outputs as float; an empty Signal when there are none.
    Signal<float> narrowToFloat(int32_t channels, int32_t produced);
    // A block of `channels` x `samples` for the result that nobody else holds: one of the
    // two kept blocks when it has that shape, else a new one in place of the older.
    Signal<float>& resultBlock(int32_t channels, int32_t samples);

    std::recursive_mutex mutex;
    const float filterLengthMs = 1.5f;  // filter length at the input rate
    const float cutoffPercent = 95.0f;  // of the lower of the two Nyquist frequencies
    const int32_t numPhases = 64;       // a power of two: phaseMask stands in for a remainder
    const bool interpolatePhases = true;
    int32_t phaseMask = 0;
    int32_t phaseShift = 0; // log2(numPhases): a shift stands in for the quotient
    int32_t numTaps = 0;
    int32_t identityPhase = -1; // position whose filter is a pure delay; -1 = none
    Signal<double> filterBank; // numPhases rows of numTaps coefficients
    const DoubleDotProducts* dots;
    // The input queue, already widened to double: queuedSamples samples per row from index
    // 0, rows of room beyond them. Widening each block once as it arrives gives the same
    // doubles as widening the whole queue on every call, exactly.
    Signal<double> queue;
    int32_t queuedSamples = 0;
    // The read positions of the outputs in one batch of interpolate: queue index, position
    // within the sample, and the fraction between it and the next position.
    static constexpr int32_t kBatch = 256;
    int32_t batchOffsets[kBatch] = {};
    int32_t batchPhases[kBatch] = {};
    double batchFractions[kBatch] = {};
    // The outputs of one call in double, before narrowing; rows of room for the largest
    // call so far.
    Signal<double> doubleOutput;
    // The returned blocks, kept for reuse: a steady stream alternates between at most two
    // output lengths (the floor and the ceiling of block length / step).
    Signal<float> results[2];
    int32_t newerResult = 0;
    // Read position in input samples from the front of the queue; in [0, 1) between calls.
    // Double so that the fractional position does not drift over long streams.
    double readPosition = 0.0;
    // Set by the first successful configure; before it there is no channel count to hold
    // blocks to.
    bool configured = false;
};

} // namespace tovel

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
// Cost per output sample and channel: two dot products of numTaps doubles (numTaps is
// 1.5 ms at the input rate: 72 taps at 48 kHz). Each process() call allocates the double
// copy of the short input queue and the output block; configure() allocates the bank.
//
// Owned by its user; not copyable. configure, reset and process take a recursive mutex,
// getLatency does not.

#include "engine/BaseAudioProcessor.h"
#include "signal/SignalFifo.h"

#include <cstdint>
#include <mutex>

namespace tovel
{

class SampleRateConversion : public BaseAudioProcessor
{
public:
    SampleRateConversion() = default;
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

    int32_t getNumTaps() const { return numTaps; }
    int32_t getIdentityPhase() const { return identityPhase; }
    const Signal<double>& getFilterBank() const { return filterBank; }
    // Input samples queued and not yet consumed (the primed zeros included).
    int64_t getQueuedSamples() const { return inputFifo.getNumSamples(); }
    double getReadPosition() const { return readPosition; }

private:
    // Taps per filter for an input rate: 0 without a positive finite rate; raises
    // std::invalid_argument when the bank could not be allocated.
    int32_t tapsForRate(double rate) const;
    void designFilters();
    // The band-limited signal at queue time position / numPhases + numTaps / 2. The
    // position is 64-bit so that long queues cannot overflow it.
    double filterAt(int64_t position, const double* samples) const;

    // The steps of process, numbered in the diagram above its definition.
    // 1. Checks the block against the configured channel count and the queue limit
    //    (raising before anything is queued), queues it; returns the channel count.
    int32_t queueBlock(const Signal<float>& input);
    // 2. Outputs whose taps all lie inside a queue of `queued` samples; 0 when none.
    int32_t readyCount(int32_t queued, double step, int32_t channels) const;
    // 4. Fill `out` (its shape gives channels and count) from the double queue copy and
    //    advance readPosition; return how many outputs were written.
    int32_t passThrough(const Signal<double>& block, Signal<double>& out);
    int32_t interpolate(const Signal<double>& block, Signal<double>& out, double step, int32_t queued);
    // 5. Drops the whole samples before readPosition from the queue.
    void discardConsumed();
    // 6. The first `produced` outputs as float; an empty Signal when there are none.
    static Signal<float> narrowToFloat(const Signal<double>& out, int32_t produced);

    std::recursive_mutex mutex;
    const float filterLengthMs = 1.5f;  // filter length at the input rate
    const float cutoffPercent = 95.0f;  // of the lower of the two Nyquist frequencies
    const int32_t numPhases = 64;       // a power of two: phaseMask stands in for a remainder
    const bool interpolatePhases = true;
    int32_t phaseMask = 0;
    int32_t numTaps = 0;
    int32_t identityPhase = -1; // position whose filter is a pure delay; -1 = none
    Signal<double> filterBank; // numPhases rows of numTaps coefficients
    SignalFifo inputFifo;
    // Read position in input samples from the front of inputFifo; in [0, 1) between calls.
    // Double so that the fractional position does not drift over long streams.
    double readPosition = 0.0;
    // Set by the first successful configure; before it there is no channel count to hold
    // blocks to.
    bool configured = false;
};

} // namespace tovel

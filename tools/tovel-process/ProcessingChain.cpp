/*
 * Streams file-rate audio through the processor: push and pushSilence feed resampleAndProcess,
 * which converts to the model's rate when the plan resamples. process then adds the block to the
 * processor, checks the delivery rule and pulls every pending sample into a reused buffer,
 * converting it back to the file's rate. deliver hands the result to the sink, trimming it once
 * silence has begun so that the output never exceeds the input's frame count.
 */
#include "ProcessingChain.h"

#include "DeliveryRule.h"
#include "Failure.h"

#include "signal/AudioFormat.h"
#include "signal/Signal.h"

#include <algorithm>
#include <new>

namespace tovel::tools
{
namespace
{

// The rows of `signal` in `pointers` (one per channel, allocated once).
const float* const* rowsOf(const Signal<float>& signal, std::vector<const float*>& pointers)
{
    for (size_t c = 0; c < pointers.size(); ++c)
        pointers[c] = signal.getReadPointer(static_cast<int32_t>(c));
    return pointers.data();
}

// Both directions carry the same channel count; a converter that cannot be configured ends the run
// as a bad input.
std::unique_ptr<SampleRateConversion> makeConverter(int32_t channels, double fromRate, double toRate)
{
    AudioFormat from;
    from.setChannelCount(channels);
    from.sampleRate = fromRate;
    AudioFormat to;
    to.setChannelCount(channels);
    to.sampleRate = toRate;
    auto converter = std::make_unique<SampleRateConversion>();
    if (!converter->configure(from, to))
        throw Failure{kExitInput, "cannot resample " + plural(channels, "channel")};
    return converter;
}

} // namespace

// pointers is sized from rows, which is declared first and so built first.
PlanarBuffer::PlanarBuffer(int32_t channels) : rows(static_cast<size_t>(channels)), pointers(rows.size()) {}

float* const* PlanarBuffer::reserve(int32_t frames)
{
    for (size_t c = 0; c < rows.size(); ++c)
    {
        // Rows only grow, so smaller requests reuse the storage; the pointers are refreshed every
        // call because a resize may move it.
        if (rows[c].size() < static_cast<size_t>(frames))
            rows[c].resize(static_cast<size_t>(frames));
        pointers[c] = rows[c].data();
    }
    return pointers.data();
}

ProcessingChain::ProcessingChain(const RatePlan& plan, int32_t numChannels, double fileRate, Sink output)
    : processor(plan.processor.get()), latency(plan.info.latencyInSamples), channels(numChannels),
      sink(std::move(output)), pulled(numChannels), inPointers(static_cast<size_t>(numChannels)),
      outPointers(static_cast<size_t>(numChannels))
{
    // Without resampling both converters stay null and blocks reach the processor unchanged.
    if (plan.resampling)
    {
        toModel = makeConverter(channels, fileRate, plan.processRate);
        fromModel = makeConverter(channels, plan.processRate, fileRate);
    }
}

void ProcessingChain::push(const float* const* block, int32_t frames)
{
    // An empty or negative block neither counts toward the input length nor reaches the processor.
    if (frames <= 0)
        return;
    total += frames;
    resampleAndProcess(block, frames);
}

void ProcessingChain::pushSilence(const float* const* silence, int32_t frames)
{
    // Set even for an empty block, so every later delivery is trimmed to the input's length.
    inputEnded = true;
    if (frames > 0)
        resampleAndProcess(silence, frames);
}

void ProcessingChain::resampleAndProcess(const float* const* block, int32_t frames)
{
    if (!toModel)
    {
        process(block, frames);
        return;
    }
    const Signal<float> resampled = toModel->process(block, channels, frames);
    // A converter may return no frames for a short block while its delay fills.
    if (resampled.getNumSamples() > 0)
        process(rowsOf(resampled, inPointers), resampled.getNumSamples());
}

void ProcessingChain::process(const float* const* block, int32_t frames)
{
    tovelAddAudio(processor, block, frames);
    pushedToProcessor += frames;
    const int32_t pending = tovelGetNumOfPendingSamples(processor);
    // The library drops a push in which memory ran out and tells nobody; this is the one
    // place that sees it, and the run ends as one that ran out of memory itself.
    if (!nothingDropped(pushedToProcessor, pulledFromProcessor, pending, latency))
        throw std::bad_alloc();
    if (pending <= 0)
        return;
    // Pulls all pending samples, so nothing accumulates inside the processor between pushes.
    float* const* rows = pulled.reserve(pending);
    if (!tovelGetAudio(processor, rows, pending))
        throw Failure{kExitInput, "the processor refused to return its pending audio"};
    pulledFromProcessor += pending;
    if (!fromModel)
    {
        deliver(rows, pending);
        return;
    }
    const Signal<float> back = fromModel->process(rows, channels, pending);
    deliver(rowsOf(back, outPointers), back.getNumSamples());
}

void ProcessingChain::deliver(const float* const* rows, int32_t frames)
{
    // Until the input ends, its length so far bounds nothing: output lags input.
    const auto n = inputEnded ? static_cast<int32_t>(std::min<int64_t>(frames, total - written)) : frames;
    // For example, with total 1000, written 900 and 256 frames back, only 100 reach the sink; a
    // later call gives a negative n and sends nothing.
    if (n > 0)
        sink(rows, n);
    // The clamp keeps written from ever passing total, so complete() turns true exactly once all
    // input is out.
    written += std::max(n, 0);
}

} // namespace tovel::tools

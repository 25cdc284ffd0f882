#pragma once

#include "RatePlan.h"

#include "engine/SampleRateConversion.h"

#include <tovel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tovel::tools
{

// Planar blocks that grow to the largest size asked of them and are then reused.
class PlanarBuffer
{
public:
    explicit PlanarBuffer(int32_t channels);

    // Room for `frames` per channel; the pointers stay valid until the next call.
    float* const* reserve(int32_t frames);

private:
    std::vector<std::vector<float>> rows;
    std::vector<float*> pointers;
};

// The file-rate chain: (resample,) process, (resample back,) and hand as many output
// frames to the sink as the input had. Each stage's output sample i is its input at time
// i, so the concatenated output is aligned with the input; only availability lags. The
// input's length need not be known in advance: it is the count of frames pushed before
// the silence that brings the last of them out.
//
// Every push into the processor is checked against the delivery rule (DeliveryRule.h):
// a push that the library dropped, having run out of memory inside it, raises
// std::bad_alloc here, as memory running out in the tool itself does.
class ProcessingChain
{
public:
    using Sink = std::function<void(const float* const*, int32_t)>;

    ProcessingChain(const RatePlan& plan, int32_t numChannels, double fileRate, Sink output);

    // Pushes a block of the input; none may follow silence.
    void push(const float* const* block, int32_t frames);
    // Pushes a block of silence after the input's end; as many as it takes until
    // complete(), which the delivery rule keeps finite.
    void pushSilence(const float* const* silence, int32_t frames);
    // True once the sink has had every input frame's output.
    bool complete() const { return written >= total; }
    int64_t inputFrames() const { return total; }

private:
    void resampleAndProcess(const float* const* block, int32_t frames);
    void process(const float* const* block, int32_t frames);
    void deliver(const float* const* rows, int32_t frames);

    ProcessorHandle* processor;
    int32_t latency;
    int32_t channels;
    Sink sink;
    std::unique_ptr<SampleRateConversion> toModel;
    std::unique_ptr<SampleRateConversion> fromModel;
    PlanarBuffer pulled;
    // Row pointers into the two converters' outputs.
    std::vector<const float*> inPointers;
    std::vector<const float*> outPointers;
    // Samples per channel pushed into the processor and pulled out of it, at its rate.
    int64_t pushedToProcessor = 0;
    int64_t pulledFromProcessor = 0;
    // Frames at the file's rate: the input's, and those handed to the sink.
    int64_t total = 0;
    int64_t written = 0;
    bool inputEnded = false;
};

} // namespace tovel::tools

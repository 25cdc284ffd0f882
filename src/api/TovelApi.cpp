// The nine exported functions: the C boundary of the library.
//
// Each function contains every exception: nothing may unwind into a C host. A refusal
// or a failure shows only as the documented results (a null handle, false from a pull);
// the handle stays usable after any of them.

#include "tovel.h"

#include "api/ProcessorHandle.h"

#include <cstddef>
#include <cstring>
#include <new>

// The opaque type of the header is the handle class itself, so that the pointer a host
// holds needs no casts.
struct ProcessorHandle final : tovel::ProcessorHandle
{
};

static_assert(sizeof(bool) == 1, "the C interface passes bool as one byte");
static_assert(sizeof(ProcessorInfo) == 16 && offsetof(ProcessorInfo, sampleRate) == 0
                  && offsetof(ProcessorInfo, numOfChannels) == 8 && offsetof(ProcessorInfo, latencyInSamples) == 12,
              "ProcessorInfo crosses the C boundary field for field");
static_assert(TOVEL_MAX_CHANNELS == tovel::TovelProcessor::kMaxChannels,
              "the header documents the processor's channel limit");

namespace
{

// Runs one operation on a handle so that nothing unwinds into the C host: a null handle, or
// any exception, gives `refused`. The handle contains the failures it can recover from
// itself (a failed push drops the block and restarts the processor, reporting false,
// which a void C function cannot pass on); this only keeps anything else from escaping.
template <typename Result, typename Operation>
Result contained(ProcessorHandle* handle, Result refused, Operation&& operation) noexcept
{
    if (handle == nullptr)
        return refused;
    try
    {
        return operation(*handle);
    }
    catch (...)
    {
        return refused;
    }
}

} // namespace

extern "C" {

TOVEL_API ProcessorHandle* tovelCreateProcessor(const char* modelPath, int32_t numChannels, double sampleRate)
{
    ProcessorHandle* handle = nullptr;
    try
    {
        handle = new ProcessorHandle();
        if (handle->initialize(modelPath, numChannels, sampleRate))
            return handle;
    }
    catch (...)
    {
    }
    delete handle;
    return nullptr;
}

TOVEL_API void tovelDeleteProcessor(ProcessorHandle* handle)
{
    // Destruction releases memory and raises nothing.
    delete handle;
}

TOVEL_API void tovelAddAudio(ProcessorHandle* handle, const float* const* channels, int32_t numSamples)
{
    contained(handle, false, [&](ProcessorHandle& h) { return h.addAudio(channels, numSamples); });
}

TOVEL_API void tovelAddAudioInterleaved(ProcessorHandle* handle, const float* interleavedSamples, int32_t numSamples)
{
    contained(handle, false, [&](ProcessorHandle& h) { return h.addAudioInterleaved(interleavedSamples, numSamples); });
}

TOVEL_API int32_t tovelGetNumOfPendingSamples(ProcessorHandle* handle)
{
    if (handle == nullptr)
        return 0;
    return handle->getNumOfPendingSamples();
}

TOVEL_API bool tovelGetAudio(ProcessorHandle* handle, float* const* channels, int32_t numSamples)
{
    return contained(handle, false, [&](ProcessorHandle& h) { return h.getAudio(channels, numSamples); });
}

TOVEL_API bool tovelGetAudioInterleaved(ProcessorHandle* handle, float* interleavedSamples, int32_t numSamples)
{
    return contained(handle, false,
                     [&](ProcessorHandle& h) { return h.getAudioInterleaved(interleavedSamples, numSamples); });
}

TOVEL_API void tovelResetProcessorState(ProcessorHandle* handle)
{
    // A reset only frees; contained keeps anything unforeseen from reaching the host.
    contained(handle, false, [](ProcessorHandle& h) {
        h.resetState();
        return true;
    });
}

TOVEL_API void tovelGetProcessorInfo(ProcessorHandle* handle, ProcessorInfo* processorInfo)
{
    if (processorInfo == nullptr)
        return;
    std::memset(processorInfo, 0, sizeof(ProcessorInfo));
    if (handle == nullptr)
        return;
    tovel::TovelProcessor& processor = handle->getProcessor();
    processorInfo->sampleRate = processor.getModel().getSampleRate();
    processorInfo->numOfChannels = processor.getModel().getInputChannels();
    processorInfo->latencyInSamples = processor.getLatency();
}

} // extern "C"

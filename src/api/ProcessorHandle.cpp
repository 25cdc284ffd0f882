#include "api/ProcessorHandle.h"

#include "signal/AudioFormat.h"
#include "signal/VectorOps.h"

#include <cmath>
#include <string>

namespace tovel
{

bool ProcessorHandle::initialize(const char* modelPath, int32_t channels, double sampleRate)
{
    if (modelPath == nullptr)
        return false;
    if (channels < 1 || channels > TovelProcessor::kMaxChannels)
        return false;
    if (!std::isfinite(sampleRate) || !(sampleRate > 0.0))
        return false;

    const ChargeScope charged(memory);
    if (!processor.loadModel(std::string(modelPath)))
        return false;

    AudioFormat format;
    format.setChannelCount(channels);
    format.sampleRate = sampleRate;
    if (!processor.configure(format, format))
        return false;

    // Room for the output of a push of up to a frame, so that a host that pulls after
    // every push never grows it.
    outputFifo.allocate(channels,
                        BaseSpectralProcessor::outputRingCapacity(processor.getFrameSize()));
    numChannels = channels;

    // Measured, not estimated, for what exists now (the model's weights and graph, the
    // engine's buffers, the output ring); counted from the model's dry run for what the
    // processor will hold beyond it (TovelProcessor::heldBytes, which counts the engine's
    // buffers a second time).
    countedBytes = memory.getChargedBytes()
                   + static_cast<int64_t>(std::ceil(TovelProcessor::heldBytes(
                       processor.getModel(), processor.getFrameSize(), processor.getHopSize(), channels)));
    return countedBytes <= memory.getLimit();
}

bool ProcessorHandle::pushFits(int32_t numSamples) const
{
    // The processor's output for this push is at most the push plus the input it had
    // queued, which is less than one frame. The output queue must stay pullable in one
    // block, so it is bounded as a whole.
    const int64_t waitingAfter =
        outputFifo.getNumSamples() + static_cast<int64_t>(numSamples) + processor.getFrameSize();
    return SampleRing::blockBytes(numChannels, waitingAfter) <= kMaxAlignedBytes;
}

bool ProcessorHandle::hasEveryChannel(const float* const* channels) const
{
    if (channels == nullptr)
        return false;
    for (int32_t c = 0; c < numChannels; ++c)
        if (channels[c] == nullptr)
            return false;
    return true;
}

bool ProcessorHandle::pushBlock(const SampleSource& source)
{
    if (!pushFits(source.numSamples))
        return false;
    if (source.numSamples == 0)
        return true;

    // Every failure on the way has the same outcome: the hops this push added are dropped
    // (the output waiting before it stays) and the processor restarts.
    const ChargeScope charged(memory);
    const int64_t waitingBefore = outputFifo.getNumSamples();
    try
    {
        processor.processInto(source, outputFifo);
        return true;
    }
    catch (...)
    {
        outputFifo.dropNewest(outputFifo.getNumSamples() - waitingBefore);
        recoverFromFailure();
        return false;
    }
}

bool ProcessorHandle::addAudio(const float* const* channels, int32_t numSamples)
{
    if (!hasEveryChannel(channels) || numSamples < 0)
        return false;
    return pushBlock(SampleSource::planar(channels, numChannels, numSamples));
}

bool ProcessorHandle::addAudioInterleaved(const float* interleavedSamples, int32_t numSamples)
{
    if (interleavedSamples == nullptr || numSamples < 0)
        return false;
    return pushBlock(SampleSource::frameMajor(interleavedSamples, numChannels, numSamples));
}

void ProcessorHandle::recoverFromFailure()
{
    // A frame that failed halfway may have advanced the model's layers or queued a
    // spectrum without its output, so the processor's queues no longer agree with each
    // other. Starting again from the primed state is the one state known to be sound; a
    // hop late, so that a host that counts what it pushed against what came out sees the
    // loss (tovel.h's delivery rule), however little was lost.
    processor.restartAfterFailure();
}

int32_t ProcessorHandle::getNumOfPendingSamples() const
{
    return static_cast<int32_t>(outputFifo.getNumSamples());
}

// Both pulls copy the samples out before they are consumed, so a pull that fails while
// copying leaves the queue as it was.
template <typename CopyOut>
bool ProcessorHandle::pullBlock(int32_t numSamples, CopyOut&& copyOut)
{
    const ChargeScope charged(memory);
    if (numSamples < 0 || static_cast<int64_t>(numSamples) > outputFifo.getNumSamples())
        return false;
    if (numSamples == 0)
        return true;
    if (!copyOut())
        return false;
    outputFifo.discard(numSamples);
    return true;
}

bool ProcessorHandle::getAudio(float* const* channels, int32_t numSamples)
{
    return pullBlock(numSamples, [&] {
        if (!hasEveryChannel(channels))
            return false;
        outputFifo.copyOut(channels, numChannels, numSamples);
        return true;
    });
}

bool ProcessorHandle::getAudioInterleaved(float* interleavedSamples, int32_t numSamples)
{
    return pullBlock(numSamples, [&] {
        if (interleavedSamples == nullptr)
            return false;
        outputFifo.copyOutInterleaved(interleavedSamples, numChannels, numSamples);
        return true;
    });
}

void ProcessorHandle::resetState()
{
    const ChargeScope charged(memory);
    outputFifo.clear();
    processor.reset();
}

} // namespace tovel

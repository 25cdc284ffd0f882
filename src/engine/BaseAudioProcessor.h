#pragma once

// The interface of every audio processor: configure with an input and an output format,
// ask the latency, reset, and push float blocks of any length through it, each call
// returning the processed audio that is ready (possibly none).

#include "signal/AudioFormat.h"
#include "signal/Signal.h"

#include <cstdint>

namespace tovel
{

class BaseAudioProcessor
{
public:
    BaseAudioProcessor() = default;
    virtual ~BaseAudioProcessor() = default;

    BaseAudioProcessor(const BaseAudioProcessor&) = delete;
    BaseAudioProcessor& operator=(const BaseAudioProcessor&) = delete;

    // Stores both formats (copying only when either differs from what is stored);
    // always true here. Subclasses refuse formats they cannot serve with false.
    virtual bool configure(const AudioFormat& in, const AudioFormat& out)
    {
        if (!inputFormat.differs(in) && !outputFormat.differs(out))
            return true;
        if (&in != &inputFormat)
            inputFormat = in;
        if (&out != &outputFormat)
            outputFormat = out;
        return true;
    }

    // Delay in samples at the input rate.
    virtual int32_t getLatency() { return 0; }
    virtual void reset() {}
    virtual Signal<float> process(const Signal<float>& input) = 0;

    const AudioFormat& getInputFormat() const { return inputFormat; }
    const AudioFormat& getOutputFormat() const { return outputFormat; }

protected:
    AudioFormat inputFormat;
    AudioFormat outputFormat;
};

} // namespace tovel

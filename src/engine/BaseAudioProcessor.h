#pragma once

// The interface of every audio processor: configure with an input and an output format,
// ask the latency, reset, and push float blocks of any length through it, each call
// returning the processed audio that is ready (possibly none).
//
// Owned by whoever drives the processor (the processor handle, a test). The base holds
// only the two formats; configure allocates when it copies a format and takes no lock
// (the concrete processors wrap it in their own recursive mutex). Expected calling order:
// construct, configure (false means the formats are refused), then any sequence of
// process, reset and getLatency; configure may come again at any time.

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

    // Stores both formats, input first, and returns true. When neither differs from what
    // is stored (AudioFormat::differs: rate and speaker types; a NaN rate always differs)
    // nothing is copied, so the stored speaker descriptions stay the same objects.
    // Subclasses refuse formats they cannot serve with false.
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

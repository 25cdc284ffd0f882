#pragma once

// A short test signal for the noise gate: steady sine tones over a bed of white noise,
// the same samples on every channel. The tones stand far above the shipped gate's
// threshold and the noise far below it, so the gate should keep the tones and thin the
// noise. Deterministic: the noise comes from a fixed seed through a fixed mapping.

#include "../tovel-process/WavFile.h"

#include <cstdint>
#include <vector>

namespace tovel::tools
{

struct ToneSampleSettings
{
    uint32_t sampleRate = 48000;
    double seconds = 4.0;
    int32_t channels = 1;
    // Tone frequencies in Hz, each a sine of toneAmplitude.
    std::vector<double> toneFrequencies = {440.0, 1000.0, 2500.0};
    double toneAmplitude = 0.1; // -20 dBFS
    // RMS of the uniform white noise.
    double noiseRms = 0.00316; // about -50 dBFS
    uint32_t seed = 1;
};

// The samples of one channel.
std::vector<float> makeToneSample(const ToneSampleSettings& settings);
// As a WAV file's content: `format` gives the coding, the rate and channels are taken
// from the settings.
WavAudio makeToneSampleAudio(const ToneSampleSettings& settings, WavFormat format);

} // namespace tovel::tools

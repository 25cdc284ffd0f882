/*
 * Synthesizes a deterministic test signal. Each sample is the sum of the configured sines at time
 * i / sampleRate plus uniform noise from a Mersenne Twister seeded with settings.seed.
 * makeToneSampleAudio builds one channel this way and copies it to every channel.
 */
#include "ToneSample.h"

#include <cmath>
#include <numbers>
#include <random>

namespace tovel::tools
{

std::vector<float> makeToneSample(const ToneSampleSettings& settings)
{
    // The length is rounded to whole frames, for example 4.0 s at 48000 Hz gives 192000.
    const auto frames = static_cast<size_t>(std::llround(settings.seconds * settings.sampleRate));
    std::vector<float> samples(frames);
    std::mt19937 generator(settings.seed);
    // Uniform in [-a, a) has an RMS of a / sqrt(3).
    const double noiseAmplitude = settings.noiseRms * std::sqrt(3.0);
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / settings.sampleRate;
        double value = 0.0;
        for (double f : settings.toneFrequencies)
            value += settings.toneAmplitude * std::sin(2.0 * std::numbers::pi * f * t);
        // The top 24 bits of the generator's word, mapped to [-1, 1).
        const double uniform = static_cast<double>(generator() >> 8) / 8388608.0 - 1.0;
        value += noiseAmplitude * uniform;
        samples[i] = static_cast<float>(value);
    }
    return samples;
}

WavAudio makeToneSampleAudio(const ToneSampleSettings& settings, WavFormat format)
{
    format.sampleRate = settings.sampleRate;
    format.channels = settings.channels;
    WavAudio audio;
    audio.format = format;
    // Every channel receives a copy of the same sample vector.
    audio.channels.assign(static_cast<size_t>(settings.channels), makeToneSample(settings));
    return audio;
}

} // namespace tovel::tools

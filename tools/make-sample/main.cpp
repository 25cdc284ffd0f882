// make-sample: writes a few seconds of sine tones in white noise as a WAV file, the input
// of the README's demonstration of the noise gate.
//
//   make-sample OUT.wav [--rate HZ] [--seconds S] [--channels N] [--format F]
//
// F is one of pcm8, pcm16 (the default), pcm24, pcm32, float32, float64.

#include "ToneSample.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace
{

using tovel::tools::WavFormat;

// Looks the name up in the table. On a match it sets the coding and both bit counts. An unknown
// name leaves `format` untouched and returns false.
bool parseFormat(const std::string& name, WavFormat& format)
{
    struct Row
    {
        const char* name;
        uint16_t coding;
        int32_t bits;
    };
    static const Row rows[] = {{"pcm8", WavFormat::kPcm, 8},         {"pcm16", WavFormat::kPcm, 16},
                               {"pcm24", WavFormat::kPcm, 24},       {"pcm32", WavFormat::kPcm, 32},
                               {"float32", WavFormat::kIeeeFloat, 32}, {"float64", WavFormat::kIeeeFloat, 64}};
    for (const Row& row : rows)
        if (name == row.name)
        {
            format.coding = row.coding;
            format.bitsPerSample = row.bits;
            format.validBitsPerSample = row.bits;
            return true;
        }
    return false;
}

// It returns the exit status 2, so every caller can end main with `return usage()`.
int usage()
{
    std::fprintf(stderr, "usage: make-sample OUT.wav [--rate HZ] [--seconds S] [--channels N] "
                         "[--format pcm8|pcm16|pcm24|pcm32|float32|float64]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    tovel::tools::ToneSampleSettings settings;
    WavFormat format;
    std::string output;
    try
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string arg = argv[i];
            // An option given as the last argument fails its branch and, since it begins with '-',
            // falls through to usage.
            const bool hasValue = i + 1 < argc;
            if (arg == "--rate" && hasValue)
                settings.sampleRate = static_cast<uint32_t>(std::stoul(argv[++i]));
            else if (arg == "--seconds" && hasValue)
                settings.seconds = std::stod(argv[++i]);
            else if (arg == "--channels" && hasValue)
                settings.channels = std::stoi(argv[++i]);
            else if (arg == "--format" && hasValue)
            {
                if (!parseFormat(argv[++i], format))
                    return usage();
            }
            else if (!arg.empty() && arg[0] != '-' && output.empty())
                output = arg;
            else
                return usage();
        }
    }
    catch (const std::exception&)
    {
        return usage();
    }
    // Ranges are checked once every option is read. `!(seconds > 0.0)` also rejects a NaN from
    // stod. Seconds must lie in (0, 3600] and channels in 1..64.
    if (output.empty() || settings.sampleRate == 0 || !(settings.seconds > 0.0) || settings.seconds > 3600.0
        || settings.channels < 1 || settings.channels > 64)
        return usage();

    try
    {
        // A failure to write the file exits with 1, unlike the argument errors, which exit with 2.
        tovel::tools::writeWavFile(output, tovel::tools::makeToneSampleAudio(settings, format));
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "make-sample: error: %s\n", e.what());
        return 1;
    }
    std::printf("wrote %s: %.2f s, %u Hz, %d channel(s), %s, tones at", output.c_str(), settings.seconds,
                settings.sampleRate, settings.channels, format.describe().c_str());
    for (double f : settings.toneFrequencies)
        std::printf(" %.0f", f);
    // With the defaults this prints -20 dBFS for the tones (20 log10 0.1) and -50 for the noise
    // (20 log10 0.00316 ≈ -50.006).
    std::printf(" Hz (%.0f dBFS) in white noise (%.0f dBFS RMS)\n", 20.0 * std::log10(settings.toneAmplitude),
                20.0 * std::log10(settings.noiseRms));
    return 0;
}

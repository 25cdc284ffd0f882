// tovel-process: runs a WAV file through a Tovel model, as any host of the library would:
// through the nine exported functions of tovel.h only. The library's own sample-format
// and sample-rate converters handle the file side.
//
//   tovel-process [--model FILE] IN.wav OUT.wav
//
// The output has the input's length, sample format, rate and channels, and output sample n
// is the processed input sample n. Steps:
//   1. read IN.wav into planar float channels;
//   2. when the file's rate is not the model's rate times a power of two (which the
//      processor handles itself by scaling its frames), resample to the model's rate;
//   3. push the audio in blocks of 480 frames, pulling whatever is ready after each push;
//      then push silence until every input sample has come out (the processor's latency
//      is a delay in availability, not a shift: nothing is dropped at the front);
//   4. resample back to the file's rate when step 2 did;
//   5. write OUT.wav under a temporary name and rename it when complete.
//
// Exit status: 0 done; 1 bad input file or failed processing; 2 bad command line;
// 3 the model could not be loaded; 4 the output could not be written.

#include "PendingFile.h"
#include "WavFile.h"

#include "engine/SampleRateConversion.h"
#include "signal/AudioFormat.h"
#include "signal/Signal.h"

#include <tovel.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#define TOVEL_ISATTY _isatty
#define TOVEL_FILENO _fileno
#else
#include <unistd.h>
#define TOVEL_ISATTY isatty
#define TOVEL_FILENO fileno
#endif

#ifndef TOVEL_DEFAULT_MODEL
#define TOVEL_DEFAULT_MODEL "models/noise-gate.tovel"
#endif

namespace
{

using Channels = std::vector<std::vector<float>>;

constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModel = 3;
constexpr int kExitOutput = 4;

// Frames per push into the processor: 10 ms at 48 kHz, a typical host block.
constexpr int32_t kProcessBlock = 480;
// Frames per push into a resampler.
constexpr int32_t kResampleBlock = 4800;

// A failure with its exit status and a one-line message.
struct Failure
{
    int status;
    std::string message;
};

// A one-line bar on stderr, drawn only when stderr is a terminal.
class ProgressBar
{
public:
    explicit ProgressBar(int64_t totalUnits)
        : total(std::max<int64_t>(totalUnits, 1)), enabled(TOVEL_ISATTY(TOVEL_FILENO(stderr)) != 0)
    {
    }
    ~ProgressBar() { finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void advance(int64_t units)
    {
        done = std::min(total, done + units);
        const auto percent = static_cast<int>(done * 100 / total);
        if (!enabled || percent == shown)
            return;
        shown = percent;
        constexpr int kWidth = 40;
        const int filled = percent * kWidth / 100;
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                     std::string(static_cast<size_t>(kWidth - filled), '.').c_str(), percent);
        std::fflush(stderr);
    }

    void finish()
    {
        if (enabled && shown >= 0)
        {
            std::fprintf(stderr, "\r%60s\r", "");
            std::fflush(stderr);
        }
        shown = -1;
    }

private:
    int64_t total;
    int64_t done = 0;
    int shown = -1;
    bool enabled;
};

// True when `fileRate` is `modelRate` times 2^k for an integer k: the processor then
// scales its frames by 2^k and needs no resampling.
bool isPowerOfTwoMultiple(double fileRate, double modelRate)
{
    for (int k = -30; k <= 30; ++k)
        if (std::ldexp(modelRate, k) == fileRate)
            return true;
    return false;
}

void appendSignal(Channels& out, const tovel::Signal<float>& block)
{
    for (int32_t c = 0; c < block.getNumChannels() && c < static_cast<int32_t>(out.size()); ++c)
    {
        const float* samples = block.getReadPointer(c);
        out[c].insert(out[c].end(), samples, samples + block.getNumSamples());
    }
}

void truncateOrPad(Channels& channels, int64_t length)
{
    for (auto& channel : channels)
        channel.resize(static_cast<size_t>(length), 0.0f);
}

// Resamples every channel from `fromRate` to `toRate` with the library's converter. The
// result has ceil(length x toRate / fromRate) samples; sample i is the input at time
// i x fromRate / toRate, so the two signals stay aligned.
Channels resample(const Channels& input, double fromRate, double toRate, ProgressBar& progress)
{
    const auto channels = static_cast<int32_t>(input.size());
    const auto length = static_cast<int64_t>(input.front().size());
    const auto wanted = static_cast<int64_t>(std::ceil(static_cast<double>(length) * toRate / fromRate));

    tovel::AudioFormat from;
    from.setChannelCount(channels);
    from.sampleRate = fromRate;
    tovel::AudioFormat to;
    to.setChannelCount(channels);
    to.sampleRate = toRate;
    tovel::SampleRateConversion converter;
    if (!converter.configure(from, to))
        throw Failure{kExitInput, "cannot resample " + std::to_string(channels) + " channels"};

    Channels output(static_cast<size_t>(channels));
    for (auto& channel : output)
        channel.reserve(static_cast<size_t>(wanted) + kResampleBlock);

    for (int64_t start = 0; start < length; start += kResampleBlock)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kResampleBlock, length - start));
        tovel::Signal<float> block(channels, n);
        for (int32_t c = 0; c < channels; ++c)
            std::copy_n(input[c].data() + start, n, block.getWritePointer(c));
        appendSignal(output, converter.process(block));
        progress.advance(n);
    }
    // The converter holds back the filter's reach; silence pushes the rest out.
    const tovel::Signal<float> silence(channels, kResampleBlock, 0.0f);
    for (int guard = 0; static_cast<int64_t>(output.front().size()) < wanted; ++guard)
    {
        if (guard > 64)
            throw Failure{kExitInput, "the resampler returned too little audio"};
        appendSignal(output, converter.process(silence));
    }
    truncateOrPad(output, wanted);
    return output;
}

// Pulls everything the processor has ready and appends it.
void pullPending(ProcessorHandle* processor, Channels& out)
{
    const int32_t pending = tovelGetNumOfPendingSamples(processor);
    if (pending <= 0)
        return;
    std::vector<float*> pointers(out.size());
    for (size_t c = 0; c < out.size(); ++c)
    {
        const size_t start = out[c].size();
        out[c].resize(start + static_cast<size_t>(pending));
        pointers[c] = out[c].data() + start;
    }
    if (!tovelGetAudio(processor, pointers.data(), pending))
        throw Failure{kExitInput, "the processor refused to return its pending audio"};
}

// Runs the channels through the processor; the result has the input's length.
Channels runProcessor(ProcessorHandle* processor, const Channels& input, int32_t latency, ProgressBar& progress)
{
    const auto channels = input.size();
    const auto length = static_cast<int64_t>(input.front().size());
    Channels output(channels);
    for (auto& channel : output)
        channel.reserve(static_cast<size_t>(length) + static_cast<size_t>(std::max(latency, 0)) + 2 * kProcessBlock);

    std::vector<const float*> pointers(channels);
    for (int64_t start = 0; start < length; start += kProcessBlock)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kProcessBlock, length - start));
        for (size_t c = 0; c < channels; ++c)
            pointers[c] = input[c].data() + start;
        tovelAddAudio(processor, pointers.data(), n);
        pullPending(processor, output);
        progress.advance(n);
    }

    // Silence after the end brings out the last samples still inside the processor.
    const std::vector<float> silence(kProcessBlock, 0.0f);
    for (size_t c = 0; c < channels; ++c)
        pointers[c] = silence.data();
    const int64_t flushBlocks = (std::max(latency, 0) + kProcessBlock - 1) / kProcessBlock + 2;
    for (int64_t i = 0; static_cast<int64_t>(output.front().size()) < length; ++i)
    {
        if (i > flushBlocks)
            throw Failure{kExitInput, "the processor returned less audio than it was given"};
        tovelAddAudio(processor, pointers.data(), kProcessBlock);
        pullPending(processor, output);
    }
    truncateOrPad(output, length);
    return output;
}

struct ProcessorDeleter
{
    void operator()(ProcessorHandle* handle) const { tovelDeleteProcessor(handle); }
};
using Processor = std::unique_ptr<ProcessorHandle, ProcessorDeleter>;

Processor createProcessor(const std::string& modelPath, int32_t channels, double rate)
{
    Processor processor(tovelCreateProcessor(modelPath.c_str(), channels, rate));
    if (!processor)
    {
        std::error_code ec;
        const bool exists = std::filesystem::is_regular_file(modelPath, ec);
        throw Failure{kExitModel, "cannot load model " + modelPath
                                      + (exists ? ": not a usable model file (or its sizes do not suit "
                                                      + std::to_string(static_cast<long long>(rate)) + " Hz)"
                                                : ": no such file")};
    }
    return processor;
}

std::string plural(int32_t n, const char* word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

int usage()
{
    std::fprintf(stderr, "usage: tovel-process [--model FILE] IN.wav OUT.wav\n"
                         "  Runs IN.wav through a Tovel model (default: %s) and writes OUT.wav\n"
                         "  in the same sample format and rate.\n",
                 TOVEL_DEFAULT_MODEL);
    return kExitUsage;
}

int run(const std::string& modelPath, const std::string& inputPath, const std::string& outputPath)
{
    tovel::tools::WavAudio audio;
    try
    {
        audio = tovel::tools::readWavFile(inputPath);
    }
    catch (const tovel::tools::WavError& e)
    {
        throw Failure{kExitInput, e.what()};
    }
    const tovel::tools::WavFormat& format = audio.format;
    if (format.channels > TOVEL_MAX_CHANNELS)
        throw Failure{kExitInput, inputPath + ": " + std::to_string(format.channels) + " channels; at most "
                                      + std::to_string(TOVEL_MAX_CHANNELS) + " are supported"};

    // Claimed before the work, so that an unwritable output is reported at once.
    tovel::tools::PendingFile output;
    try
    {
        output.open(outputPath);
    }
    catch (const std::exception& e)
    {
        throw Failure{kExitOutput, e.what()};
    }

    const double fileRate = format.sampleRate;
    Processor processor = createProcessor(modelPath, format.channels, fileRate);
    ProcessorInfo info{};
    tovelGetProcessorInfo(processor.get(), &info);
    const bool resampling = !isPowerOfTwoMultiple(fileRate, info.sampleRate);
    const double processRate = resampling ? info.sampleRate : fileRate;
    if (resampling)
    {
        processor = createProcessor(modelPath, format.channels, processRate);
        tovelGetProcessorInfo(processor.get(), &info);
    }

    const int64_t frames = audio.numFrames();
    const double seconds = static_cast<double>(frames) / fileRate;
    std::printf("model:  %s\n", modelPath.c_str());
    std::printf("        %g Hz, %s, latency %d samples (%.1f ms at %g Hz)\n", info.sampleRate,
                plural(info.numOfChannels, "channel").c_str(), info.latencyInSamples,
                1000.0 * info.latencyInSamples / processRate, processRate);
    std::printf("input:  %s\n        %.2f s, %u Hz, %s, %s\n", inputPath.c_str(), seconds, format.sampleRate,
                plural(format.channels, "channel").c_str(), format.describe().c_str());
    if (resampling)
        std::printf("        resampled to %g Hz for the model and back\n", info.sampleRate);
    std::fflush(stdout);

    const auto started = std::chrono::steady_clock::now();
    if (frames > 0)
    {
        const auto modelFrames = static_cast<int64_t>(std::ceil(static_cast<double>(frames) * processRate / fileRate));
        ProgressBar progress(resampling ? frames + 2 * modelFrames : frames);
        Channels samples = std::move(audio.channels);
        if (resampling)
            samples = resample(samples, fileRate, processRate, progress);
        samples = runProcessor(processor.get(), samples, info.latencyInSamples, progress);
        if (resampling)
        {
            samples = resample(samples, processRate, fileRate, progress);
            truncateOrPad(samples, frames);
        }
        progress.finish();
        audio.channels = std::move(samples);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    try
    {
        output.commit(tovel::tools::encodeWav(audio));
    }
    catch (const std::exception& e)
    {
        throw Failure{kExitOutput, e.what()};
    }

    std::printf("output: %s\n", outputPath.c_str());
    std::printf("audio %.2f s, processing %.3f s", seconds, elapsed);
    if (seconds > 0.0 && elapsed > 0.0)
        std::printf(", real-time factor %.4f (%.0fx faster than real time)", elapsed / seconds, seconds / elapsed);
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string modelPath = TOVEL_DEFAULT_MODEL;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--model")
        {
            if (i + 1 >= argc)
                return usage();
            modelPath = argv[++i];
        }
        else if (arg == "-h" || arg == "--help")
        {
            usage();
            return 0;
        }
        else if (arg.size() > 1 && arg[0] == '-')
            return usage();
        else
            files.push_back(arg);
    }
    if (files.size() != 2)
        return usage();

    try
    {
        return run(modelPath, files[0], files[1]);
    }
    catch (const Failure& failure)
    {
        std::fprintf(stderr, "tovel-process: error: %s\n", failure.message.c_str());
        return failure.status;
    }
    catch (const std::bad_alloc&)
    {
        std::fprintf(stderr, "tovel-process: error: out of memory\n");
        return kExitInput;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "tovel-process: error: %s\n", e.what());
        return kExitInput;
    }
}

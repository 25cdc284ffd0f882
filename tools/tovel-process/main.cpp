// tovel-process: runs a WAV file through a Tovel model, as any host of the library would:
// through the nine exported functions of tovel.h. The library's own sample-format and
// sample-rate converters handle the file side.
//
//   tovel-process [--model FILE] IN.wav OUT.wav
//
// The output has the input's length, sample format, rate and channels, and output sample n
// is the processed input sample n. The file is streamed: memory stays a few blocks deep
// whatever its length. Steps:
//   1. read the model's rate and decide: a file rate that is the model's rate times a power
//      of two is served by the processor itself (it scales its frames); any other rate in
//      the resampled range is resampled to the model's rate and back; else the input is
//      refused;
//   2. read IN.wav block by block; convert each block to planar float, (resample,) push it
//      into the processor and pull whatever is ready, (resample back,) convert and write;
//   3. after the last block push silence until the output covers the input (the
//      processor's latency is a delay in availability, not a shift: nothing is dropped at
//      the front), with a bound for a model that never delivers;
//   4. OUT.wav is written under a temporary name and renamed when complete (see
//      PendingFile for devices, pipes and links); the header comes first, since the
//      output's length is the input's.
//
// Exit status: 0 done; 1 bad input file or failed processing; 2 bad command line;
// 3 the model could not be loaded; 4 the output could not be written.

#include "PendingFile.h"
#include "WavFile.h"

#include "engine/SampleRateConversion.h"
#include "network/NeuralModel.h"
#include "signal/AudioFormat.h"
#include "signal/Signal.h"

#include <tovel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define TOVEL_ISATTY _isatty
#define TOVEL_FILENO _fileno
#else
#include <sys/stat.h>
#include <unistd.h>
#define TOVEL_ISATTY isatty
#define TOVEL_FILENO fileno
#endif

// The default model, relative to the directory of the executable: <prefix>/share/tovel once
// installed, and the same layout in the build tree, which configuring lays out alike. No
// absolute path is compiled in, so an installed program never reaches back into a source tree.
#ifndef TOVEL_MODEL_RELATIVE_DIR
#define TOVEL_MODEL_RELATIVE_DIR "../share/tovel"
#endif

namespace
{

constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;
constexpr int kExitModel = 3;
constexpr int kExitOutput = 4;

constexpr const char* kUsage = "usage: tovel-process [--model FILE] IN.wav OUT.wav";
constexpr const char* kDefaultModelName = "noise-gate.tovel";

// Frames per block read from the file and pushed through the chain: 100 ms at 48 kHz,
// large enough that the per-call costs vanish, small enough that 256 channels of it stay
// a few megabytes.
constexpr int32_t kBlockFrames = 4800;

// Rates the tool resamples, when the processor cannot take the file's rate itself. The
// converter's filter is 1.5 ms long at the input rate, so at low rates it has few taps:
// measured round trips through the identity model err by -57 dB (a tone at 5 % of the
// rate) and -28 dB (at 20 %) at 8 kHz, but by -16 and -11 dB at 4 kHz and -5 dB at 2 kHz;
// below 334 Hz it has no taps at all and gives silence. Above the range its filter bank
// and queue grow with the rate (0.8 MB of taps per MHz) far beyond any audio interface's
// rates (768 kHz is the highest in common use).
constexpr double kMinResampledRate = 8000.0;
constexpr double kMaxResampledRate = 1536000.0;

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

std::string plural(int32_t n, const char* word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string formatRate(double rate)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.10g Hz", rate);
    return text;
}

// True when both paths name one existing file (one device and inode, however spelled and
// whatever its kind: the standard library's equivalent() refuses devices and pipes).
bool sameFile(const std::string& a, const std::string& b)
{
#if defined(_WIN32)
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec);
#else
    struct stat first
    {
    };
    struct stat second
    {
    };
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev
           && first.st_ino == second.st_ino;
#endif
}

// The directory of the running executable; empty when it cannot be found.
std::filesystem::path executableDirectory()
{
    std::error_code ec;
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return {};
    buffer.resize(length);
    return std::filesystem::path(buffer).parent_path();
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
#endif
}

// The model in share/tovel beside the executable's directory; a missing one is reported
// under that path like any other missing model.
std::string defaultModelPath()
{
    const std::filesystem::path relative = std::filesystem::path(TOVEL_MODEL_RELATIVE_DIR) / kDefaultModelName;
    const std::filesystem::path directory = executableDirectory();
    return (directory.empty() ? relative : directory / relative).lexically_normal().string();
}

// Refuses a model path that is not a readable regular file, saying why, before the
// library is asked (which can only say that it failed).
void checkModelFile(const std::string& path)
{
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status))
        throw Failure{kExitModel, "cannot load model " + path + ": is a directory"};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        throw Failure{kExitModel, "cannot load model " + path + ": " + std::generic_category().message(errno)};
    std::fclose(file);
    if (!std::filesystem::is_regular_file(status))
        throw Failure{kExitModel, "cannot load model " + path + ": not a regular file"};
}

struct ProcessorDeleter
{
    void operator()(ProcessorHandle* handle) const { tovelDeleteProcessor(handle); }
};
using Processor = std::unique_ptr<ProcessorHandle, ProcessorDeleter>;

// How a file's rate is served.
struct RatePlan
{
    Processor processor;
    ProcessorInfo info{};
    bool resampling = false;
    double processRate = 0.0;
};

// Decides between the processor's own scaling and resampling before the processor that
// will run is created, so that an unservable rate is reported as the input's fault.
RatePlan planRate(const std::string& modelPath, const std::string& inputPath, int32_t channels, double fileRate)
{
    RatePlan plan;
    plan.processor.reset(tovelCreateProcessor(modelPath.c_str(), channels, fileRate));
    double modelRate = 0.0;
    if (plan.processor)
    {
        tovelGetProcessorInfo(plan.processor.get(), &plan.info);
        modelRate = plan.info.sampleRate;
        if (isPowerOfTwoMultiple(fileRate, modelRate))
        {
            plan.processRate = fileRate;
            return plan;
        }
        plan.processor.reset();
    }
    else
    {
        // The file's rate did not suit the model's sizes, or the model is unusable: the
        // model itself tells which.
        tovel::NeuralModel model;
        if (!model.load(modelPath))
            throw Failure{kExitModel, "cannot load model " + modelPath + ": not a usable model file"};
        modelRate = model.getSampleRate();
    }

    if (!(fileRate >= kMinResampledRate && fileRate <= kMaxResampledRate))
        throw Failure{kExitInput, inputPath + ": sample rate " + formatRate(fileRate) + " cannot be processed: the model runs at "
                                      + formatRate(modelRate) + " and other rates are resampled only from "
                                      + formatRate(kMinResampledRate) + " to " + formatRate(kMaxResampledRate)};
    plan.resampling = true;
    plan.processRate = modelRate;
    plan.processor.reset(tovelCreateProcessor(modelPath.c_str(), channels, modelRate));
    if (!plan.processor)
        throw Failure{kExitModel, "cannot load model " + modelPath + ": not a usable model file (its sizes do not suit its own "
                                      + formatRate(modelRate) + ")"};
    tovelGetProcessorInfo(plan.processor.get(), &plan.info);
    return plan;
}

// Planar blocks that grow to the largest size asked of them and are then reused.
class PlanarBuffer
{
public:
    explicit PlanarBuffer(int32_t channels) : rows(static_cast<size_t>(channels)), pointers(rows.size()) {}

    // Room for `frames` per channel; the pointers stay valid until the next call.
    float* const* reserve(int32_t frames)
    {
        for (size_t c = 0; c < rows.size(); ++c)
        {
            if (rows[c].size() < static_cast<size_t>(frames))
                rows[c].resize(static_cast<size_t>(frames));
            pointers[c] = rows[c].data();
        }
        return pointers.data();
    }

private:
    std::vector<std::vector<float>> rows;
    std::vector<float*> pointers;
};

tovel::Signal<float> toSignal(const float* const* channels, int32_t numChannels, int32_t frames)
{
    tovel::Signal<float> block(numChannels, frames);
    for (int32_t c = 0; c < numChannels; ++c)
        std::copy_n(channels[c], frames, block.getWritePointer(c));
    return block;
}

std::unique_ptr<tovel::SampleRateConversion> makeConverter(int32_t channels, double fromRate, double toRate)
{
    tovel::AudioFormat from;
    from.setChannelCount(channels);
    from.sampleRate = fromRate;
    tovel::AudioFormat to;
    to.setChannelCount(channels);
    to.sampleRate = toRate;
    auto converter = std::make_unique<tovel::SampleRateConversion>();
    if (!converter->configure(from, to))
        throw Failure{kExitInput, "cannot resample " + plural(channels, "channel")};
    return converter;
}

// The file-rate chain: (resample,) process, (resample back,) and hand the first `total`
// output frames to the sink. Each stage's output sample i is its input at time i, so the
// concatenated output is aligned with the input; only availability lags.
class Chain
{
public:
    using Sink = std::function<void(const float* const*, int32_t)>;

    Chain(const RatePlan& plan, int32_t numChannels, double fileRate, int64_t frames, Sink output)
        : processor(plan.processor.get()), channels(numChannels), total(frames), sink(std::move(output)),
          pulled(numChannels), inPointers(static_cast<size_t>(numChannels)), outPointers(static_cast<size_t>(numChannels))
    {
        if (plan.resampling)
        {
            toModel = makeConverter(channels, fileRate, plan.processRate);
            fromModel = makeConverter(channels, plan.processRate, fileRate);
        }
    }

    void push(const float* const* block, int32_t frames)
    {
        if (frames <= 0)
            return;
        if (!toModel)
        {
            process(block, frames);
            return;
        }
        const tovel::Signal<float> resampled = toModel->process(toSignal(block, channels, frames));
        if (resampled.getNumSamples() > 0)
            process(rowsOf(resampled, inPointers), resampled.getNumSamples());
    }

    bool complete() const { return written >= total; }

private:
    void process(const float* const* block, int32_t frames)
    {
        tovelAddAudio(processor, block, frames);
        const int32_t pending = tovelGetNumOfPendingSamples(processor);
        if (pending <= 0)
            return;
        float* const* rows = pulled.reserve(pending);
        if (!tovelGetAudio(processor, rows, pending))
            throw Failure{kExitInput, "the processor refused to return its pending audio"};
        if (!fromModel)
        {
            deliver(rows, pending);
            return;
        }
        const tovel::Signal<float> back = fromModel->process(toSignal(rows, channels, pending));
        deliver(rowsOf(back, outPointers), back.getNumSamples());
    }

    // The rows of `signal` in `pointers` (one per channel, allocated once).
    const float* const* rowsOf(const tovel::Signal<float>& signal, std::vector<const float*>& pointers) const
    {
        for (int32_t c = 0; c < channels; ++c)
            pointers[static_cast<size_t>(c)] = signal.getReadPointer(c);
        return pointers.data();
    }

    void deliver(const float* const* rows, int32_t frames)
    {
        const auto n = static_cast<int32_t>(std::min<int64_t>(frames, total - written));
        if (n > 0)
            sink(rows, n);
        written += std::max(n, 0);
    }

    ProcessorHandle* processor;
    int32_t channels;
    int64_t total;
    Sink sink;
    std::unique_ptr<tovel::SampleRateConversion> toModel;
    std::unique_ptr<tovel::SampleRateConversion> fromModel;
    PlanarBuffer pulled;
    // Row pointers into the two converters' outputs.
    std::vector<const float*> inPointers;
    std::vector<const float*> outPointers;
    int64_t written = 0;
};

int run(const std::string& modelPath, const std::string& inputPath, const std::string& outputPath)
{
    {
        if (sameFile(inputPath, outputPath))
            throw Failure{kExitUsage, outputPath + " is the same file as " + inputPath + "; choose another output"};
    }

    std::unique_ptr<tovel::tools::WavReader> reader;
    try
    {
        reader = std::make_unique<tovel::tools::WavReader>(inputPath);
    }
    catch (const tovel::tools::WavError& e)
    {
        throw Failure{kExitInput, e.what()};
    }
    const tovel::tools::WavFormat& format = reader->format();
    if (format.channels > TOVEL_MAX_CHANNELS)
        throw Failure{kExitInput, inputPath + ": " + std::to_string(format.channels) + " channels; at most "
                                      + std::to_string(TOVEL_MAX_CHANNELS) + " are supported"};
    const int64_t frames = reader->numFrames();
    std::unique_ptr<tovel::tools::WavWriter> writer;

    checkModelFile(modelPath);
    const double fileRate = format.sampleRate;
    RatePlan plan = planRate(modelPath, inputPath, format.channels, fileRate);
    const ProcessorInfo& info = plan.info;

    // Claimed before the work, so that an unwritable output is reported at once.
    tovel::tools::PendingFile output;
    try
    {
        output.open(outputPath);
        writer = std::make_unique<tovel::tools::WavWriter>(output.stream(), format, frames);
    }
    catch (const tovel::tools::WavError& e)
    {
        throw Failure{kExitInput, inputPath + ": " + e.what()};
    }
    catch (const std::exception& e)
    {
        throw Failure{kExitOutput, e.what()};
    }
    const auto writeOrFail = [&](bool written) {
        if (!written)
        {
            try
            {
                output.failWrite(errno);
            }
            catch (const std::exception& e)
            {
                throw Failure{kExitOutput, e.what()};
            }
        }
    };

    // The report goes to stdout, unless the audio itself does (OUT.wav is /dev/stdout).
    std::FILE* report = stdout;
    if (output.writesInPlace() && sameFile(outputPath, "/dev/stdout"))
        report = stderr;
    const double seconds = static_cast<double>(frames) / fileRate;
    std::fprintf(report, "model:  %s\n", modelPath.c_str());
    std::fprintf(report, "        %g Hz, %s, latency %d samples (%.1f ms at %g Hz)\n", info.sampleRate,
                plural(info.numOfChannels, "channel").c_str(), info.latencyInSamples,
                1000.0 * info.latencyInSamples / plan.processRate, plan.processRate);
    std::fprintf(report, "input:  %s\n        %.2f s, %u Hz, %s, %s\n", inputPath.c_str(), seconds, format.sampleRate,
                plural(format.channels, "channel").c_str(), format.describe().c_str());
    if (plan.resampling)
        std::fprintf(report, "        resampled to %g Hz for the model and back\n", info.sampleRate);
    std::fflush(report);

    const auto started = std::chrono::steady_clock::now();
    writeOrFail(writer->writeHeader());
    Chain chain(plan, format.channels, fileRate, frames,
                [&](const float* const* rows, int32_t n) { writeOrFail(writer->write(rows, n)); });
    PlanarBuffer block(format.channels);
    ProgressBar progress(frames);
    float* const* rows = block.reserve(kBlockFrames);
    try
    {
        for (int32_t n = 0; (n = reader->read(rows, kBlockFrames)) > 0;)
        {
            chain.push(rows, n);
            progress.advance(n);
        }
    }
    catch (const tovel::tools::WavError& e)
    {
        throw Failure{kExitInput, e.what()};
    }

    // Silence after the end brings out the last samples still inside the chain. A model
    // may deliver later than its stated latency (a warm-up it does not count); twice the
    // latency and a second more covers that, and the bound ends a model that never does.
    const double latencySeconds = (std::max(info.latencyInSamples, 0) / plan.processRate);
    const auto silenceLimit = static_cast<int64_t>(std::ceil((2.0 * latencySeconds + 1.0) * fileRate)) + 2 * kBlockFrames;
    std::fill_n(rows[0], kBlockFrames, 0.0f);
    for (int32_t c = 1; c < format.channels; ++c)
        std::copy_n(rows[0], kBlockFrames, rows[c]);
    for (int64_t silence = 0; !chain.complete(); silence += kBlockFrames)
    {
        if (silence > silenceLimit)
            throw Failure{kExitInput, "the processor returned less audio than it was given"};
        chain.push(rows, kBlockFrames);
    }
    progress.finish();
    writeOrFail(writer->finish());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    try
    {
        output.commit();
    }
    catch (const std::exception& e)
    {
        throw Failure{kExitOutput, e.what()};
    }

    std::fprintf(report, "output: %s\n", outputPath.c_str());
    std::fprintf(report, "audio %.2f s, processing %.3f s", seconds, elapsed);
    if (seconds > 0.0 && elapsed > 0.0)
        std::fprintf(report, ", real-time factor %.4f (%.0fx faster than real time)", elapsed / seconds, seconds / elapsed);
    std::fprintf(report, "\n");
    return 0;
}

int usageError(const std::string& problem)
{
    std::fprintf(stderr, "tovel-process: error: %s (%s)\n", problem.c_str(), kUsage);
    return kExitUsage;
}

} // namespace

int main(int argc, char** argv)
{
    std::string modelPath;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--model")
        {
            if (i + 1 >= argc)
                return usageError("--model needs a model file after it");
            modelPath = argv[++i];
        }
        else if (arg == "-h" || arg == "--help")
        {
            std::printf("%s\n"
                        "  Runs IN.wav through a Tovel model (default: %s) and writes OUT.wav\n"
                        "  in the same sample format, rate and length. OUT.wav appears only when\n"
                        "  complete; a device or pipe as OUT.wav is written straight, header first.\n"
                        "  Exit status: 1 input or processing, 2 command line, 3 model, 4 output.\n",
                        kUsage, defaultModelPath().c_str());
            return 0;
        }
        else if (arg.size() > 1 && arg[0] == '-')
            return usageError("unknown option " + arg);
        else
            files.push_back(arg);
    }
    if (files.size() != 2)
        return usageError(files.empty() ? std::string("no input and output files given")
                                         : "expected IN.wav and OUT.wav, got " + plural(static_cast<int32_t>(files.size()), "file"));
    if (modelPath.empty())
        modelPath = defaultModelPath();

    tovel::tools::removeTemporaryFileOnSignals();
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

// tovel-process against the library it drives, side by side on the same audio: 60 s of
// tones in noise, stereo, 24-bit PCM at 48 kHz, through the shipped noise gate.
//
//   toolWallTime     the whole program as a user runs it (a child process): reading,
//                    converting, processing, converting back and writing the file
//   libraryOnly      the same audio, already decoded in memory, pushed through the C
//                    interface in the tool's blocks of 4800 frames and pulled, including the
//                    processor's creation and the flush
//
// The ratio toolWallTime / libraryOnly is what the tool costs beyond the processing:
//
//   taskset -c 2 ./build/bench/tovel_bench --benchmark_filter='toolWallTime|libraryOnly'
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true   (one line)
//
// Wall time on a shared machine carries other programs' load; the counter cpu_ms (user and
// system time: the child's for the tool, the process's own for the library) and sys_ms
// (system time alone) compare the work done, and ratios of cpu_ms vary far less.

#include "tovel.h"

#include "make-sample/ToneSample.h"
#include "tovel-process/WavFile.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#if defined(TOVEL_PROCESS_PATH)

namespace
{

constexpr int32_t kBlock = 4800;
const std::string kModel = TOVEL_SOURCE_DIR "/models/noise-gate.tovel";

// The input file, written once per run of the benchmark program and removed at exit.
class InputFile
{
public:
    InputFile()
    {
        std::random_device entropy;
        directory = std::filesystem::temp_directory_path() / ("tovel-tool-bench-" + std::to_string(entropy()));
        std::filesystem::create_directories(directory);
        tovel::tools::ToneSampleSettings settings;
        settings.seconds = 60.0;
        settings.channels = 2;
        tovel::tools::WavFormat format;
        format.channels = 2;
        format.bitsPerSample = 24;
        format.validBitsPerSample = 24;
        tovel::tools::writeWavFile(input(), tovel::tools::makeToneSampleAudio(settings, format));
    }
    ~InputFile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::filesystem::path input() const { return directory / "in.wav"; }
    std::filesystem::path output() const { return directory / "out.wav"; }

private:
    std::filesystem::path directory;
};

const InputFile& inputFile()
{
    static const InputFile file;
    return file;
}

// User and system time in milliseconds of this process (or of its waited-for children).
struct CpuTime
{
    double user = 0.0;
    double system = 0.0;
};

CpuTime cpuTime([[maybe_unused]] bool children)
{
#if defined(_WIN32)
    return {};
#else
    rusage usage{};
    getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return 1e3 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_usec); };
    return {ms(usage.ru_utime), ms(usage.ru_stime)};
#endif
}

void reportCpuTime(benchmark::State& state, const CpuTime& before, const CpuTime& after)
{
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = (after.user + after.system - before.user - before.system) / iterations;
    state.counters["sys_ms"] = (after.system - before.system) / iterations;
}

void toolWallTime(benchmark::State& state)
{
    const InputFile& file = inputFile();
    const std::string command = std::string("exec '") + TOVEL_PROCESS_PATH + "' '" + file.input().string() + "' '"
                                + file.output().string() + "' >/dev/null";
    const CpuTime before = cpuTime(true);
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("tovel-process failed");
    reportCpuTime(state, before, cpuTime(true));
}

void libraryOnly(benchmark::State& state)
{
    const tovel::tools::WavAudio audio = tovel::tools::readWavFile(inputFile().input());
    const auto channels = static_cast<int32_t>(audio.channels.size());
    const int64_t frames = audio.numFrames();
    std::vector<std::vector<float>> output(audio.channels.size(), std::vector<float>(4 * kBlock + 8192));
    std::vector<const float*> in(audio.channels.size());
    std::vector<float*> out(audio.channels.size());
    const std::vector<float> silence(kBlock, 0.0f);
    const CpuTime before = cpuTime(false);
    for (auto _ : state)
    {
        ProcessorHandle* handle = tovelCreateProcessor(kModel.c_str(), channels, audio.format.sampleRate);
        if (handle == nullptr)
        {
            state.SkipWithError("the model was refused");
            return;
        }
        ProcessorInfo info{};
        tovelGetProcessorInfo(handle, &info);
        int64_t pulled = 0;
        for (int64_t start = 0; pulled < frames; start += kBlock)
        {
            const bool inside = start < frames;
            const auto n = static_cast<int32_t>(inside ? std::min<int64_t>(kBlock, frames - start) : kBlock);
            for (size_t c = 0; c < in.size(); ++c)
                in[c] = inside ? audio.channels[c].data() + start : silence.data();
            tovelAddAudio(handle, in.data(), n);
            const int32_t ready = tovelGetNumOfPendingSamples(handle);
            for (size_t c = 0; c < out.size(); ++c)
            {
                if (output[c].size() < static_cast<size_t>(ready))
                    output[c].resize(static_cast<size_t>(ready));
                out[c] = output[c].data();
            }
            if (!tovelGetAudio(handle, out.data(), ready))
                state.SkipWithError("pull refused");
            pulled += ready;
            benchmark::DoNotOptimize(output[0][0]);
        }
        tovelDeleteProcessor(handle);
    }
    reportCpuTime(state, before, cpuTime(false));
}

BENCHMARK(toolWallTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(libraryOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

#endif

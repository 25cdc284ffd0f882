// tovel-process against the library it drives, side by side on the same audio: 60 s of
// tones in noise, stereo, 24-bit PCM, through the shipped noise gate.
//
//   toolWallTime/48000  the whole program as a user runs it (a child process): reading,
//                       converting, processing, converting back and writing the file
//   toolWallTime/44100  the same at 44.1 kHz, which the tool resamples to the model's
//                       48 kHz and back
//   libraryOnly         the 48 kHz audio, already decoded in memory, pushed through the C
//                       interface in the tool's blocks of 4800 frames and pulled, including
//                       the processor's creation and the flush
//   processStart        the program started and ended with nothing to do (--version): the
//                       floor of any run, the shell and the loading of the libraries
//
// toolWallTime/48000 / libraryOnly is what the tool costs beyond the processing, and
// toolWallTime/44100 / toolWallTime/48000 what resampling adds. toolRatios runs the four
// side by side in rounds and reports each ratio's median over the rounds with its lowest
// and highest (_lo, _hi): tool_wall and tool_cpu (the tool at 48 kHz over the library),
// r44_wall and r44_cpu (44.1 over 48 kHz), start_cpu (processStart over the library):
//
//   taskset -c 2 ./build/bench/tovel_bench --benchmark_filter=toolRatios
//
// Wall time on a shared machine carries other programs' load; the counter cpu_ms (user and
// system time: the child's for the tool, the process's own for the library) and sys_ms
// (system time alone) compare the work done, and ratios of cpu_ms vary far less.

#include "tovel.h"

#include "make-sample/ToneSample.h"
#include "tovel-process/WavFile.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// The input files, written once per run of the benchmark program and removed at exit.
class InputFiles
{
public:
    InputFiles()
    {
        std::random_device entropy;
        directory = std::filesystem::temp_directory_path() / ("tovel-tool-bench-" + std::to_string(entropy()));
        std::filesystem::create_directories(directory);
        for (const uint32_t rate : {48000u, 44100u})
        {
            tovel::tools::ToneSampleSettings settings;
            settings.sampleRate = rate;
            settings.seconds = 60.0;
            settings.channels = 2;
            tovel::tools::WavFormat format;
            format.channels = 2;
            format.bitsPerSample = 24;
            format.validBitsPerSample = 24;
            tovel::tools::writeWavFile(input(rate), tovel::tools::makeToneSampleAudio(settings, format));
        }
    }
    ~InputFiles()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    InputFiles(const InputFiles&) = delete;
    InputFiles& operator=(const InputFiles&) = delete;

    std::filesystem::path input(int64_t rate) const { return directory / ("in-" + std::to_string(rate) + ".wav"); }
    std::filesystem::path output() const { return directory / "out.wav"; }

private:
    std::filesystem::path directory;
};

const InputFiles& inputFiles()
{
    static const InputFiles files;
    return files;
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

double cpuMs(const CpuTime& t)
{
    return t.user + t.system;
}

// One run's wall time and CPU time (user and system) in milliseconds.
struct Timing
{
    double wallMs = 0.0;
    double cpuMs = 0.0;
    double sysMs = 0.0;
};

using Clock = std::chrono::steady_clock;

// Times `run`, counting the CPU time of this process or of its waited-for children.
template <typename Run>
Timing timed(bool children, Run run)
{
    const CpuTime before = cpuTime(children);
    const Clock::time_point start = Clock::now();
    run();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const CpuTime after = cpuTime(children);
    return {wall, cpuMs(after) - cpuMs(before), after.system - before.system};
}

// A path as one shell word (the temporary directory's paths hold no quote).
std::string quoted(const std::filesystem::path& path)
{
    std::string word = "'";
    word.append(path.string());
    word.append("'");
    return word;
}

// The program run through the shell as a child, as a user would run it; false when it
// failed.
bool runTool(const std::string& arguments)
{
    std::string command = "exec ";
    command.append(quoted(TOVEL_PROCESS_PATH)).append(" ").append(arguments).append(" >/dev/null");
    return std::system(command.c_str()) == 0;
}

std::string fileArguments(int64_t rate)
{
    const InputFiles& files = inputFiles();
    std::string arguments = quoted(files.input(rate));
    arguments.append(" ").append(quoted(files.output()));
    return arguments;
}

// The 48 kHz file decoded in memory, and the library's run over it in the tool's blocks.
class LibraryRun
{
public:
    LibraryRun() : audio(tovel::tools::readWavFile(inputFiles().input(48000)))
    {
        output.assign(audio.channels.size(), std::vector<float>(4 * kBlock + 8192));
        in.resize(audio.channels.size());
        out.resize(audio.channels.size());
        silence.assign(kBlock, 0.0f);
    }

    // False when the processor refused the model or the pull.
    bool run()
    {
        const auto channels = static_cast<int32_t>(audio.channels.size());
        const int64_t frames = audio.numFrames();
        ProcessorHandle* handle = tovelCreateProcessor(kModel.c_str(), channels, audio.format.sampleRate);
        if (handle == nullptr)
            return false;
        ProcessorInfo info{};
        tovelGetProcessorInfo(handle, &info);
        bool pulledAll = true;
        int64_t pulled = 0;
        for (int64_t start = 0; pulled < frames && pulledAll; start += kBlock)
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
            pulledAll = tovelGetAudio(handle, out.data(), ready);
            pulled += ready;
            benchmark::DoNotOptimize(output[0][0]);
        }
        tovelDeleteProcessor(handle);
        return pulledAll;
    }

private:
    tovel::tools::WavAudio audio;
    std::vector<std::vector<float>> output;
    std::vector<const float*> in;
    std::vector<float*> out;
    std::vector<float> silence;
};

void reportTimings(benchmark::State& state, const std::vector<Timing>& timings)
{
    Timing total;
    for (const Timing& t : timings)
    {
        total.cpuMs += t.cpuMs;
        total.sysMs += t.sysMs;
    }
    const auto n = static_cast<double>(timings.size());
    state.counters["cpu_ms"] = total.cpuMs / n;
    state.counters["sys_ms"] = total.sysMs / n;
}

template <typename Run>
void timeEachIteration(benchmark::State& state, bool children, Run run)
{
    std::vector<Timing> timings;
    for (auto _ : state)
        timings.push_back(timed(children, [&] {
            if (!run())
                state.SkipWithError("the run failed");
        }));
    reportTimings(state, timings);
}

// Arg: the file's sample rate.
void toolWallTime(benchmark::State& state)
{
    const std::string arguments = fileArguments(state.range(0));
    timeEachIteration(state, true, [&] { return runTool(arguments); });
}

void processStart(benchmark::State& state)
{
    timeEachIteration(state, true, [] { return runTool("--version"); });
}

void libraryOnly(benchmark::State& state)
{
    LibraryRun library;
    timeEachIteration(state, false, [&] { return library.run(); });
}

// The median and the extremes of per-round ratios, as counters named after `name`.
void reportRatio(benchmark::State& state, const std::string& name, std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    const double median = n % 2 == 1 ? ratios[n / 2] : 0.5 * (ratios[n / 2 - 1] + ratios[n / 2]);
    state.counters[name] = median;
    state.counters[name + "_lo"] = ratios.front();
    state.counters[name + "_hi"] = ratios.back();
}

// Every round runs the four side by side, in an order that turns each round, and each
// ratio is taken within its round: the tool at 48 kHz over the library (wall and CPU
// time), the tool at 44.1 kHz over the tool at 48 kHz, and the empty start over the
// library. Arg: the rounds.
void toolRatios(benchmark::State& state)
{
    LibraryRun library;
    const std::string at48 = fileArguments(48000);
    const std::string at44 = fileArguments(44100);
    std::vector<double> toolWall, toolCpu, rateWall, rateCpu, startCpu;
    for (auto _ : state)
    {
        for (int64_t round = 0; round < state.range(0); ++round)
        {
            Timing tool48, tool44, alone, start;
            bool ok = true;
            const auto runOne = [&](int64_t which) {
                switch (which)
                {
                case 0:
                    tool48 = timed(true, [&] { ok = runTool(at48) && ok; });
                    break;
                case 1:
                    tool44 = timed(true, [&] { ok = runTool(at44) && ok; });
                    break;
                case 2:
                    alone = timed(false, [&] { ok = library.run() && ok; });
                    break;
                default:
                    start = timed(true, [&] { ok = runTool("--version") && ok; });
                    break;
                }
            };
            for (int64_t k = 0; k < 4; ++k)
                runOne((round + k) % 4);
            if (!ok)
            {
                state.SkipWithError("a run failed");
                return;
            }
            toolWall.push_back(tool48.wallMs / alone.wallMs);
            toolCpu.push_back(tool48.cpuMs / alone.cpuMs);
            rateWall.push_back(tool44.wallMs / tool48.wallMs);
            rateCpu.push_back(tool44.cpuMs / tool48.cpuMs);
            startCpu.push_back(start.cpuMs / alone.cpuMs);
        }
    }
    reportRatio(state, "tool_wall", toolWall);
    reportRatio(state, "tool_cpu", toolCpu);
    reportRatio(state, "r44_wall", rateWall);
    reportRatio(state, "r44_cpu", rateCpu);
    reportRatio(state, "start_cpu", startCpu);
}

BENCHMARK(toolWallTime)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(libraryOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(processStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(toolRatios)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

#endif

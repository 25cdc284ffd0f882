// tovel-process when memory runs out: each heap allocation of a short run is failed in
// turn, and every run must either end exactly as the run without a failure does (the same
// status, the output byte for byte: the failure was absorbed without losing audio) or fail
// cleanly (the out-of-memory status, the one line that says so, no output file and no
// temporary file). None may die by a signal or report success with audio missing.
//
// This executable replaces the global allocation functions (support/AllocationFailure.h)
// and runs the program's code (tovel::tools::runProgram) inside itself, over the static
// core, whose objects are the shared library's. Each run is a child process of its own, so
// that a crash, an exit or the program's signal handlers stay there.

#define TOVEL_TEST_DEFINE_ALLOCATION_FAILURE
#include "support/AllocationFailure.h"

#include "ToolTestFiles.h"

#include "make-models/ModelFiles.h"
#include "make-sample/ToneSample.h"
#include "tovel-process/Failure.h"
#include "tovel-process/Program.h"
#include "tovel-process/WavFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#if defined(TOVEL_PROCESS_LINKED) && !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tovel::tools
{
namespace
{

#if defined(TOVEL_PROCESS_LINKED) && !defined(_WIN32)

using test::ScratchDirectory;

// How one run of the program ended.
struct RunEnd
{
    // The exit status, or -1 when a signal ended it.
    int status = -1;
    int signal = 0;
    // True when the allocation to fail was reached.
    bool failed = false;
    std::string err;
};

std::string text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Runs the program with `args` in a child process, failing allocation k of the run
// (counted from the parsing of the command line on); k < 0 fails none. stdout goes to
// /dev/null, stderr to a file beside the scratch directory.
RunEnd runFailing(long k, const std::vector<std::string>& args, const ScratchDirectory& dir)
{
    const std::filesystem::path errPath = dir.path.parent_path() / (dir.path.filename().string() + ".err");
    std::vector<const char*> argv = {"tovel-process"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    int report[2];
    if (pipe(report) != 0)
    {
        ADD_FAILURE() << "cannot make a pipe";
        return {};
    }
    // Nothing buffered may be written twice, by the parent and by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0)
    {
        close(report[0]);
        const int devNull = open("/dev/null", O_WRONLY);
        const int errFile = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devNull, STDOUT_FILENO);
        dup2(errFile, STDERR_FILENO);
        int status = 0;
        const bool failed = test::failAllocation(
            k, [&] { status = runProgram(static_cast<int>(argv.size()) - 1, argv.data()); });
        const char flag = failed ? '1' : '0';
        const bool told = write(report[1], &flag, 1) == 1;
        std::fflush(nullptr);
        _exit(told ? status : 126);
    }
    close(report[1]);
    RunEnd end;
    char flag = '0';
    end.failed = read(report[0], &flag, 1) == 1 && flag == '1';
    close(report[0]);
    int raw = 0;
    if (child < 0 || waitpid(child, &raw, 0) != child)
    {
        ADD_FAILURE() << "cannot run the program in a child process";
        return end;
    }
    if (WIFEXITED(raw))
        end.status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        end.signal = WTERMSIG(raw);
    end.err = text(test::readBytes(errPath));
    std::filesystem::remove(errPath);
    return end;
}

struct AllocationRow
{
    const char* name;
    uint32_t rate;
    int32_t channels;
    double seconds;

    friend void PrintTo(const AllocationRow& row, std::ostream* os) { *os << row.name; }
};

class ToolAllocationFailure : public ::testing::TestWithParam<AllocationRow>
{
};

TEST_P(ToolAllocationFailure, EveryRunEndsAsANormalOneOrFailsCleanly)
{
    const AllocationRow& row = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "gate.tovel", makeNoiseGateModel());
    ToneSampleSettings settings;
    settings.sampleRate = row.rate;
    settings.channels = row.channels;
    settings.seconds = row.seconds;
    WavFormat format;
    format.channels = row.channels;
    format.sampleRate = row.rate;
    writeWavFile(dir / "in.wav", makeToneSampleAudio(settings, format));
    const std::string in = (dir / "in.wav").string();
    const std::vector<std::string> args = {"--model", (dir / "gate.tovel").string(), in, (dir / "out.wav").string()};
    const auto inputsOnly = dir.entries();

    const RunEnd normal = runFailing(-1, args, dir);
    ASSERT_EQ(normal.status, 0) << normal.err;
    ASSERT_FALSE(normal.failed);
    const std::vector<uint8_t> reference = test::readBytes(dir / "out.wav");
    ASSERT_GT(reference.size(), static_cast<size_t>(row.seconds * row.rate * row.channels * 2)) << "the 16-bit audio";
    std::filesystem::remove(dir / "out.wav");

    const std::string outOfMemory = "tovel-process: error: out of memory while processing " + in + "\n";
    const std::string outOfMemoryEarly = "tovel-process: error: out of memory while reading the command line\n";
    long allocations = 0;
    long endedNormally = 0;
    long failedCleanly = 0;
    std::ostringstream neither;
    // Far above the run's count: a run that never stops allocating ends the loop too.
    constexpr long kMaxAllocations = 100000;
    for (long k = 0; k < kMaxAllocations; ++k)
    {
        const RunEnd end = runFailing(k, args, dir);
        const bool outputExists = std::filesystem::exists(dir / "out.wav");
        const std::vector<uint8_t> output = outputExists ? test::readBytes(dir / "out.wav") : std::vector<uint8_t>();
        std::filesystem::remove(dir / "out.wav");
        // Removed once seen, so that the next run is judged on its own.
        bool leftTemporary = false;
        for (const std::string& name : dir.entries())
            if (name.rfind(".tovel-", 0) == 0)
            {
                leftTemporary = true;
                std::filesystem::remove(dir / name);
            }

        const bool normalEnd = end.status == 0 && output == reference && end.err.empty() && !leftTemporary;
        const bool cleanFailure = end.status == kExitResources
                                  && (end.err == outOfMemory || end.err == outOfMemoryEarly) && !outputExists
                                  && !leftTemporary;
        if (!end.failed)
        {
            // The run made only k allocations: it is the normal run again.
            allocations = k;
            EXPECT_TRUE(normalEnd) << "the run without a failure: status " << end.status << ", " << end.err;
            break;
        }
        if (normalEnd)
            ++endedNormally;
        else if (cleanFailure)
            ++failedCleanly;
        else
        {
            neither << "  allocation " << k << ": ";
            if (end.signal != 0)
                neither << "killed by signal " << end.signal;
            else
                neither << "status " << end.status;
            neither << (outputExists ? (output == reference ? ", output as normal" : ", output differs") : ", no output")
                    << (leftTemporary ? ", temporary file left" : "") << ", stderr: "
                    << (end.err.empty() ? "(none)\n" : end.err);
            if (!end.err.empty() && end.err.back() != '\n')
                neither << "\n";
        }
    }
    RecordProperty("allocations", std::to_string(allocations));
    RecordProperty("ended_normally", std::to_string(endedNormally));
    RecordProperty("failed_cleanly", std::to_string(failedCleanly));
    std::printf("%s: %ld allocations; %ld runs ended normally, %ld failed cleanly, %ld neither\n", row.name, allocations,
                endedNormally, failedCleanly, allocations - endedNormally - failedCleanly);
    EXPECT_GT(allocations, 0) << "the run allocates: this test fails something";
    EXPECT_EQ(endedNormally + failedCleanly, allocations) << "runs that did neither:\n" << neither.str();
    EXPECT_EQ(dir.entries(), inputsOnly);
}

// The file's own rate, which the processor serves; and 44.1 kHz, which the tool resamples
// to the model's 48 kHz and back, through converters that allocate as they run (a second
// of it: each block adds its own allocations, so a longer run adds only more of the same).
INSTANTIATE_TEST_SUITE_P(Runs, ToolAllocationFailure,
                         ::testing::Values(AllocationRow{"stereo_48k", 48000, 2, 2.0},
                                           AllocationRow{"mono_44k1_resampled", 44100, 1, 1.0}),
                         [](const auto& param) { return std::string(param.param.name); });

#endif

} // namespace
} // namespace tovel::tools

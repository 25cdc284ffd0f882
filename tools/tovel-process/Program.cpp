// tovel-process: runs a WAV file through a Tovel model, as any host of the library would:
// through the exported functions of tovel.h. The library's sample-format and sample-rate
// converters, which no exported function reaches, handle the file side.
//
//   tovel-process [--model FILE] IN.wav OUT.wav
//
// The output has the input's length, sample format, rate and channels, and output sample n
// is the processed input sample n. The file is streamed: memory stays a few blocks deep
// whatever its length. Steps:
//   1. read the model file's header and decide how the file's rate is served (RatePlan);
//   2. read IN.wav block by block; convert each block to planar float, run it through the
//      chain (ProcessingChain), convert and write what comes out;
//   3. after the last block push silence until the output covers the input (the
//      processor's latency is a delay in availability, not a shift: nothing is dropped at
//      the front); every push is checked for audio the library dropped (DeliveryRule.h),
//      which also ends a processor that would never deliver;
//   4. OUT.wav is written under a temporary name and renamed when complete (see
//      PendingFile for devices, pipes and links). Its header comes first, with the input's
//      length when that is known; where the output can go back (a regular file), the
//      header is written again at the end with the length written.
//
// Exit status: 0 done; 1 bad input file or failed processing; 2 bad command line;
// 3 the model could not be loaded; 4 the output could not be written; 5 memory ran out,
// anywhere: the command line, the tool, or inside the library, where a dropped push shows
// only through the delivery rule. That last failure never leaves OUT.wav or a temporary
// file behind, and its one line is written without allocating.

#include "Program.h"

#include "CommandLine.h"
#include "Failure.h"
#include "ModelFileHeader.h"
#include "PathChecks.h"
#include "PendingFile.h"
#include "ProcessingChain.h"
#include "ProgressBar.h"
#include "RatePlan.h"
#include "WavFile.h"

#include <tovel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace tovel::tools
{
namespace
{

// Frames per block read from the file and pushed through the chain: 100 ms at 48 kHz,
// large enough that the per-call costs vanish, small enough that 256 channels of it stay
// a few megabytes.
constexpr int32_t kBlockFrames = 4800;

constexpr const char* kStandardInputName = "standard input";

std::unique_ptr<WavReader> openInput(const std::string& path)
{
    try
    {
        if (!isStandardStream(path))
            return std::make_unique<WavReader>(path);
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        return std::make_unique<WavReader>(stdin, kStandardInputName);
    }
    catch (const WavError& e)
    {
        throw Failure{kExitInput, e.what()};
    }
}

// Claimed before the work, so that an unwritable output is reported at once. The header
// states the input's length when it is known, else the sizes the input declared.
std::unique_ptr<WavWriter> openOutput(PendingFile& output, const std::string& path, const WavReader& reader,
                                      const std::string& inputName)
{
    try
    {
        if (isStandardStream(path))
            output.openStandardOutput();
        else
            output.open(path);
        if (reader.lengthKnown())
            return std::make_unique<WavWriter>(output.stream(), reader.format(), reader.numFrames());
        return std::make_unique<WavWriter>(output.stream(), reader.format(),
                                           UnknownLength{reader.declaredRiffBytes(), reader.declaredDataBytes()});
    }
    catch (const WavError& e)
    {
        throw Failure{kExitInput, inputName + ": " + e.what()};
    }
    // Not std::exception: memory running out is reported as such (runProgram).
    catch (const std::runtime_error& e)
    {
        throw Failure{kExitOutput, e.what()};
    }
}

void printPlan(std::FILE* report, const std::string& modelPath, const RatePlan& plan, const std::string& inputName,
               const WavReader& reader)
{
    const ProcessorInfo& info = plan.info;
    const WavFormat& format = reader.format();
    std::fprintf(report, "model:  %s\n", modelPath.c_str());
    std::fprintf(report, "        %g Hz, %s, latency %d samples (%.1f ms at %g Hz)\n", info.sampleRate,
                 plural(info.numOfChannels, "channel").c_str(), info.latencyInSamples,
                 1000.0 * info.latencyInSamples / plan.processRate, plan.processRate);
    std::fprintf(report, "input:  %s\n", inputName.c_str());
    if (reader.lengthKnown())
        std::fprintf(report, "        %.2f s, ", static_cast<double>(reader.numFrames()) / format.sampleRate);
    else
        std::fprintf(report, "        a stream (read to its end), ");
    std::fprintf(report, "%u Hz, %s, %s\n", format.sampleRate, plural(format.channels, "channel").c_str(),
                 format.describe().c_str());
    if (plan.resampling)
        std::fprintf(report, "        resampled to %g Hz for the model and back\n", info.sampleRate);
    std::fflush(report);
}

// Reads the input to its end through the chain.
void processInput(WavReader& reader, ProcessingChain& chain, float* const* rows)
{
    ProgressBar progress(reader.lengthKnown() ? reader.numFrames() : -1);
    try
    {
        for (int32_t n = 0; (n = reader.read(rows, kBlockFrames)) > 0;)
        {
            chain.push(rows, n);
            progress.advance(n);
        }
    }
    catch (const WavError& e)
    {
        throw Failure{kExitInput, e.what()};
    }
}

// Silence after the end brings out the last samples still inside the chain. The chain
// checks every push against the delivery rule, under which the output keeps up with the
// input to within the latency: the loop ends after about that much silence (and the
// converters' delays), or the rule breaks and raises.
void flushChain(ProcessingChain& chain, int32_t channels, float* const* rows)
{
    for (int32_t c = 0; c < channels; ++c)
        std::fill_n(rows[c], kBlockFrames, 0.0f);
    while (!chain.complete())
        chain.pushSilence(rows, kBlockFrames);
}

// A stream that ends before the size its header states is taken as far as it goes, as sox
// takes it, with one line saying so: a writer that knew the size and did not deliver it
// may have been cut off. The sizes a writer declares because it cannot know (sox's
// 0x7FFFF000, 0xFFFFFFFF) end early by design and pass silently.
void warnIfEndedEarly(const WavReader& reader, const std::string& inputName)
{
    if (!reader.endedBeforeDeclaredSize())
        return;
    std::fprintf(stderr, "tovel-process: warning: %s: the stream ended after %llu of the %llu data bytes its header "
                         "declares; the output holds what came\n",
                 inputName.c_str(), static_cast<unsigned long long>(reader.dataBytesRead()),
                 static_cast<unsigned long long>(reader.declaredDataBytes()));
}

int run(const CommandLine& line)
{
    const std::string& inputPath = line.inputPath;
    const std::string& outputPath = line.outputPath;
    const std::string inputName = isStandardStream(inputPath) ? kStandardInputName : inputPath;
    if (sameFile(inputPath, outputPath))
        throw Failure{kExitUsage, outputPath + " is the same file as " + inputPath + "; choose another output"};

    const std::unique_ptr<WavReader> reader = openInput(inputPath);
    const WavFormat& format = reader->format();
    if (format.channels > TOVEL_MAX_CHANNELS)
        throw Failure{kExitInput, inputName + ": " + std::to_string(format.channels) + " channels; at most "
                                      + std::to_string(TOVEL_MAX_CHANNELS) + " are supported"};

    const std::string modelPath = line.modelPath.empty() ? defaultModelPath() : line.modelPath;
    const ModelFileHeader modelHeader = readModelFileHeader(modelPath);
    const double fileRate = format.sampleRate;
    const RatePlan plan = planRate(modelPath, modelHeader, inputName, format.channels, fileRate);

    PendingFile output;
    const std::unique_ptr<WavWriter> writer = openOutput(output, outputPath, *reader, inputName);
    const auto writeOrFail = [&](bool written) {
        if (written)
            return;
        try
        {
            output.failWrite(errno);
        }
        catch (const std::runtime_error& e)
        {
            throw Failure{kExitOutput, e.what()};
        }
    };

    // The report goes to stdout, unless the audio itself does.
    std::FILE* report = namesStandardOutput(outputPath) ? stderr : stdout;
    printPlan(report, modelPath, plan, inputName, *reader);

    const auto started = std::chrono::steady_clock::now();
    writeOrFail(writer->writeHeader());
    ProcessingChain chain(plan, format.channels, fileRate,
                          [&](const float* const* rows, int32_t n) { writeOrFail(writer->write(rows, n)); });
    PlanarBuffer block(format.channels);
    float* const* rows = block.reserve(kBlockFrames);
    processInput(*reader, chain, rows);
    warnIfEndedEarly(*reader, inputName);
    flushChain(chain, format.channels, rows);
    try
    {
        writeOrFail(writer->finish(output.rewritable()));
    }
    catch (const WavError& e)
    {
        throw Failure{kExitInput, inputName + ": " + e.what()};
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    try
    {
        output.commit();
    }
    catch (const std::runtime_error& e)
    {
        throw Failure{kExitOutput, e.what()};
    }
    // Nothing below may fail: OUT.wav exists now.

    const double seconds = static_cast<double>(chain.inputFrames()) / fileRate;
    std::fprintf(report, "output: %s\n", isStandardStream(outputPath) ? "standard output" : outputPath.c_str());
    std::fprintf(report, "audio %.2f s, processing %.3f s", seconds, elapsed);
    if (seconds > 0.0 && elapsed > 0.0)
        std::fprintf(report, ", real-time factor %.4f (%.0fx faster than real time)", elapsed / seconds, seconds / elapsed);
    std::fprintf(report, "\n");
    return 0;
}

} // namespace

int runProgram(int argc, const char* const* argv)
{
    // What the program was doing, for the line that reports memory running out: pointers
    // to text that exists already, since that line must be written without allocating.
    const char* doing = "reading the command line";
    const char* subject = "";
    // Outside the try block, so that `subject` outlives the unwinding.
    CommandLine line;
    try
    {
        try
        {
            line = parseCommandLine(argc, argv);
        }
        catch (const Failure& failure)
        {
            std::fprintf(stderr, "tovel-process: error: %s (%s)\n", failure.message.c_str(), kUsage);
            return failure.status;
        }
        if (line.action == CommandLine::Action::Help)
        {
            doing = "writing the help";
            std::fputs(helpText(defaultModelPath()).c_str(), stdout);
            return 0;
        }
        if (line.action == CommandLine::Action::Version)
        {
            doing = "writing the version";
            std::fputs(versionText().c_str(), stdout);
            return 0;
        }

        doing = "processing ";
        subject = isStandardStream(line.inputPath) ? kStandardInputName : line.inputPath.c_str();
        removeTemporaryFileOnSignals();
        return run(line);
    }
    catch (const Failure& failure)
    {
        std::fprintf(stderr, "tovel-process: error: %s\n", failure.message.c_str());
        return failure.status;
    }
    catch (const std::bad_alloc&)
    {
        std::fprintf(stderr, "tovel-process: error: out of memory while %s%s\n", doing, subject);
        return kExitResources;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "tovel-process: error: %s\n", e.what());
        return kExitInput;
    }
}

} // namespace tovel::tools

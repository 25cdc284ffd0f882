// The real-time contract of the C interface: once a processor has run for a second of
// audio, pushes, pulls and the pending count make no heap call, as long as the host pulls
// what it pushes.
//
// This program replaces the global allocation functions with counting ones
// (support/HeapCallCounter.h says which are counted where). Counting is armed only around
// the steady-state loop, which calls nothing but the C interface and records what it sees
// in plain variables.

#include "tovel.h"

#include "support/HeapCallCounter.h"
#include "support/ModelFiles.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using test::ModelFile;

enum class Layout
{
    Planar,
    Interleaved
};

struct StreamCase
{
    int8_t outputMode = 0; // 0: complex mask, 1: replacement magnitude
    int32_t channels = 1;
    int32_t rateFactor = 1; // host rate = model rate x this
    int32_t block = 480;    // samples per push at the host rate
    Layout layout = Layout::Planar;
};

std::string describe(const StreamCase& run)
{
    std::ostringstream text;
    text << "output mode " << int{run.outputMode} << ", " << run.channels << " channel(s), host rate x"
         << run.rateFactor << ", blocks of " << run.block << ", "
         << (run.layout == Layout::Planar ? "planar" : "interleaved");
    return text.str();
}

struct Outcome
{
    long heapCalls = 0;
    int64_t pulled = 0;
    bool pullRefused = false;
};

// Pushes `seconds` of a ramp-and-sign pattern (no allocation to make it) and pulls what is
// pending after every push, as a host's audio callback does.
void stream(ProcessorHandle* handle, const StreamCase& run, int32_t totalSamples, std::vector<float>& planar,
            std::vector<float>& interleaved, std::vector<float>& pulled, Outcome& outcome)
{
    const auto channels = static_cast<size_t>(run.channels);
    const auto block = static_cast<size_t>(run.block);
    const auto capacity = pulled.size() / channels;
    const float* in[2] = {planar.data(), planar.data() + block};
    float* out[2] = {pulled.data(), pulled.data() + capacity};
    for (int32_t done = 0; done < totalSamples; done += run.block)
    {
        for (size_t i = 0; i < block * channels; ++i)
        {
            const float value = static_cast<float>((done + static_cast<int32_t>(i)) % 97) / 97.0f - 0.5f;
            planar[i] = value;
            interleaved[i] = value;
        }
        if (run.layout == Layout::Planar)
            tovelAddAudio(handle, in, run.block);
        else
            tovelAddAudioInterleaved(handle, interleaved.data(), run.block);

        int32_t pending = tovelGetNumOfPendingSamples(handle);
        while (pending > 0)
        {
            const int32_t take = pending < static_cast<int32_t>(capacity) ? pending : static_cast<int32_t>(capacity);
            const bool taken = run.layout == Layout::Planar ? tovelGetAudio(handle, out, take)
                                                            : tovelGetAudioInterleaved(handle, pulled.data(), take);
            if (!taken)
            {
                outcome.pullRefused = true;
                return;
            }
            outcome.pulled += take;
            pending -= take;
        }
    }
}

// Warms the processor up with one second of audio, then counts over the next second.
// With `resetFirst`, the count is taken over the second that follows a reset and a new
// second of warm-up, so the reset must leave the reused buffers usable.
Outcome countSteadyState(const std::string& path, const StreamCase& run, bool resetFirst = false)
{
    Outcome outcome;
    const double modelRate = 48000.0;
    const double hostRate = modelRate * run.rateFactor;
    ProcessorHandle* handle = tovelCreateProcessor(path.c_str(), run.channels, hostRate);
    if (handle == nullptr)
    {
        ADD_FAILURE() << "the model was refused";
        return outcome;
    }

    const auto samples = static_cast<size_t>(run.block) * static_cast<size_t>(run.channels);
    std::vector<float> planar(samples);
    std::vector<float> interleaved(samples);
    // Room for several hops of the largest frame per pull; larger backlogs take several pulls.
    std::vector<float> pulled(static_cast<size_t>(4096) * static_cast<size_t>(run.channels));

    const auto oneSecond = static_cast<int32_t>(hostRate);
    Outcome warmUp;
    stream(handle, run, oneSecond, planar, interleaved, pulled, warmUp);
    if (resetFirst)
    {
        tovelResetProcessorState(handle);
        stream(handle, run, oneSecond, planar, interleaved, pulled, warmUp);
    }

    outcome.heapCalls =
        countHeapCalls([&] { stream(handle, run, oneSecond, planar, interleaved, pulled, outcome); });

    tovelDeleteProcessor(handle);
    return outcome;
}

void expectNoHeapCalls(const Outcome& outcome, const StreamCase& run)
{
    EXPECT_FALSE(outcome.pullRefused) << "a pull of the pending count was refused";
    // The processor must really have run: a second of audio gives about a second back.
    EXPECT_GT(outcome.pulled, static_cast<int64_t>(48000 * run.rateFactor) / 2);
    EXPECT_EQ(outcome.heapCalls, 0);
}

TEST(SteadyStateAllocation, PushesAndPullsMakeNoHeapCallAfterTheFirstSecond)
{
    const test::ModelDirectory directory;
    std::vector<StreamCase> runs;
    for (int8_t mode : {int8_t{0}, int8_t{1}})
        for (int32_t channels : {1, 2})
            for (int32_t factor : {1, 2, 4})
                for (Layout layout : {Layout::Planar, Layout::Interleaved})
                    runs.push_back({mode, channels, factor, 480 * factor, layout});
    // Small host blocks keep many of them queued inside the processor at once.
    for (int32_t channels : {1, 2})
        runs.push_back({0, channels, 4, 64, Layout::Planar});

    for (const StreamCase& run : runs)
    {
        SCOPED_TRACE(describe(run));
        // Every layer class in one graph, on two model channels, so that a mono host also
        // exercises the channel matching in both directions.
        ModelFile model = test::everyLayerModel();
        model.header.outputMode = run.outputMode;
        const std::string path = directory.write("every-layer-" + std::to_string(run.outputMode), model);

        const Outcome outcome = countSteadyState(path, run);
        expectNoHeapCalls(outcome, run);
    }
}

TEST(SteadyStateAllocation, AResetLeavesTheSteadyStateFreeOfHeapCalls)
{
    const test::ModelDirectory directory;
    const std::string path = directory.write("every-layer", test::everyLayerModel());
    const StreamCase run{0, 2, 2, 960, Layout::Planar};
    SCOPED_TRACE(describe(run));

    const Outcome outcome = countSteadyState(path, run, true);
    expectNoHeapCalls(outcome, run);
}

} // namespace
} // namespace tovel

// The real-time contract of the C interface: once a processor has run for a second of
// audio, pushes, pulls and the pending count make no heap call, for any push and pull
// sizes, as long as the waiting output stays within what it has already been.
//
// This program replaces the global allocation functions with counting ones
// (support/HeapCallCounter.h says which are counted where). Counting is armed only around
// the steady-state loop, which calls nothing but the C interface and records what it sees
// in plain variables.

#include "tovel.h"

#include "support/HeapCallCounter.h"
#include "support/ModelFiles.h"
#include "support/MemoryStream.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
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

// Warms the processor up with `warmUpSeconds` of audio, then counts over the next
// `countedSeconds`. With `resetFirst`, the count is taken after a reset and a new warm-up,
// so the reset must leave the reused buffers usable.
Outcome countSteadyState(const std::string& path, const StreamCase& run, bool resetFirst = false,
                         int32_t warmUpSeconds = 1, int32_t countedSeconds = 1)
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
    stream(handle, run, warmUpSeconds * oneSecond, planar, interleaved, pulled, warmUp);
    if (resetFirst)
    {
        tovelResetProcessorState(handle);
        stream(handle, run, warmUpSeconds * oneSecond, planar, interleaved, pulled, warmUp);
    }

    outcome.heapCalls = countHeapCalls(
        [&] { stream(handle, run, countedSeconds * oneSecond, planar, interleaved, pulled, outcome); });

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

// A mono model of frames of 64 samples every 32 (33 magnitude bins) whose 1 x 1
// convolutions start `latency` frames late in all, at most 127 each.
ModelFile lateModel(int32_t latency)
{
    ModelFile file;
    file.header.numMagnitudeBins = 33;
    file.header.outputBins2 = 33;
    file.header.frameSize = 64;
    file.header.hopSize = 32;
    std::string source = "input";
    for (int32_t left = latency, i = 0; left > 0; ++i)
    {
        test::ConvParams p;
        p.weightShape = {1, 1, 1, 1};
        p.weights = {1.0f};
        p.startOffset = static_cast<int8_t>(std::min(left, 127));
        left -= p.startOffset;
        std::string name("late");
        name += std::to_string(i);
        file.add(name, LayerType::Conv, test::convBody(source, p));
        source = name;
    }
    file.output = source;
    return file;
}

// A long latency holds that many spectra (and their outputs) in flight at once, each in a
// block of its own that the pools must keep: after the first three seconds of ten, with
// every spectrum held at least once, pushes and pulls make no heap call however many are
// in flight.
TEST(SteadyStateAllocation, LongLatenciesMakeNoHeapCallAfterTheWarmUp)
{
    const test::ModelDirectory directory;
    const StreamCase run{0, 1, 1, 480, Layout::Planar};
    for (int32_t hops : {259, 387, 515})
    {
        SCOPED_TRACE(testing::Message() << "stated latency " << hops << " hops");
        const ModelFile model = lateModel(hops);
        NeuralModel loaded;
        ASSERT_TRUE(loaded.loadFromStream(test::makeStream(model.bytes())));
        ASSERT_EQ(loaded.getLatency(), hops);
        const std::string path = directory.write("late-" + std::to_string(hops), model);
        const Outcome outcome = countSteadyState(path, run, false, 3, 7);
        expectNoHeapCalls(outcome, run);
    }
}

// ---- Any push and pull sizes ----------------------------------------------------------

// A host that pushes and pulls whatever its callback brings: random push sizes from 1 to
// 4096, runs of single samples, planar and interleaved pushes mixed, and pulls of random
// sizes from 1 to 4096 for as long as that many are waiting (so some output is left
// waiting, less than 4096 samples, after every callback).
class IrregularHost
{
public:
    IrregularHost(ProcessorHandle* processor, int32_t channelCount, uint32_t seed)
        : handle(processor), channels(channelCount), random(seed), planar(static_cast<size_t>(channelCount)),
          interleaved(static_cast<size_t>(kMaxBlock) * static_cast<size_t>(channelCount)),
          pulled(static_cast<size_t>(kMaxBlock) * static_cast<size_t>(channelCount))
    {
        for (int32_t c = 0; c < channels; ++c)
        {
            planar[static_cast<size_t>(c)].resize(static_cast<size_t>(kMaxBlock));
            planarPointers.push_back(planar[static_cast<size_t>(c)].data());
            pulledPointers.push_back(pulled.data() + static_cast<size_t>(c) * static_cast<size_t>(kMaxBlock));
        }
    }

    // Runs callbacks until `samples` samples have been pushed. Allocates nothing itself:
    // every buffer is sized in the constructor.
    void run(int64_t samples)
    {
        for (int64_t pushed = 0; pushed < samples;)
        {
            const int32_t size = nextPushSize();
            push(size);
            pushed += size;
            pullSome();
        }
    }

    // Pushes `blocks` blocks of the largest size without pulling, then pulls everything: the
    // longest backlog this host ever leaves.
    void backlogPeak(int32_t blocks)
    {
        for (int32_t b = 0; b < blocks; ++b)
            push(kMaxBlock);
        for (int32_t pending = tovelGetNumOfPendingSamples(handle); pending > 0;
             pending = tovelGetNumOfPendingSamples(handle))
            pull(std::min(pending, kMaxBlock));
    }

    int64_t totalPulled = 0;
    bool pullRefused = false;
    // Which push sizes occurred (index = size); sized up front, so recording allocates nothing.
    std::vector<bool> pushSizes = std::vector<bool>(kMaxBlock + 1, false);

    int64_t distinctPushSizes() const { return std::count(pushSizes.begin(), pushSizes.end(), true); }

    static constexpr int32_t kMaxBlock = 4096;

private:
    int32_t nextPushSize()
    {
        if (singlesLeft > 0)
        {
            --singlesLeft;
            return 1;
        }
        const uint32_t kind = random() % 8;
        if (kind == 0)
        {
            singlesLeft = static_cast<int32_t>(random() % 200);
            return 1;
        }
        if (kind <= 2)
            return 1 + static_cast<int32_t>(random() % 64);
        return 1 + static_cast<int32_t>(random() % kMaxBlock);
    }

    void push(int32_t size)
    {
        pushSizes[static_cast<size_t>(size)] = true;
        for (int32_t i = 0; i < size; ++i)
        {
            for (int32_t c = 0; c < channels; ++c)
            {
                const float value = static_cast<float>((position + i) * (c + 3) % 211) / 211.0f - 0.5f;
                planar[static_cast<size_t>(c)][static_cast<size_t>(i)] = value;
                interleaved[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)] = value;
            }
        }
        position += size;
        if (random() % 2 == 0)
            tovelAddAudio(handle, planarPointers.data(), size);
        else
            tovelAddAudioInterleaved(handle, interleaved.data(), size);
    }

    void pull(int32_t size)
    {
        const bool taken = random() % 2 == 0 ? tovelGetAudio(handle, pulledPointers.data(), size)
                                             : tovelGetAudioInterleaved(handle, pulled.data(), size);
        if (taken)
            totalPulled += size;
        else
            pullRefused = true;
    }

    void pullSome()
    {
        for (;;)
        {
            const int32_t size = 1 + static_cast<int32_t>(random() % kMaxBlock);
            if (size > tovelGetNumOfPendingSamples(handle))
                return;
            pull(size);
        }
    }

    ProcessorHandle* handle;
    int32_t channels;
    std::minstd_rand random;
    std::vector<std::vector<float>> planar;
    std::vector<const float*> planarPointers;
    std::vector<float> interleaved;
    std::vector<float> pulled;
    std::vector<float*> pulledPointers;
    int64_t position = 0;
    int32_t singlesLeft = 0;
};

struct IrregularCase
{
    const char* model;
    int32_t channels;
    int32_t rateFactor;
};

TEST(SteadyStateAllocation, AnyPushAndPullSizesMakeNoHeapCallOnceTheBacklogHasPeaked)
{
    const test::ModelDirectory directory;
    ModelFile complexMask = test::everyLayerModel();
    complexMask.header.outputMode = 0;
    ModelFile magnitudeMask = test::everyLayerModel();
    magnitudeMask.header.outputMode = 1;
    const std::map<std::string, std::string> paths = {
        {"every layer, complex mask", directory.write("every-layer-0", complexMask)},
        {"every layer, magnitude mask", directory.write("every-layer-1", magnitudeMask)},
        {"reference", directory.write("reference", test::referenceModel())},
    };

    for (const auto& [model, path] : paths)
        for (int32_t channels : {1, 2, 3})
            for (int32_t factor : {1, 2})
            {
                SCOPED_TRACE(testing::Message() << model << ", " << channels << " channel(s), host rate x" << factor);
                const double rate = 48000.0 * factor;
                ProcessorHandle* handle = tovelCreateProcessor(path.c_str(), channels, rate);
                ASSERT_NE(handle, nullptr);
                IrregularHost host(handle, channels, 17u + static_cast<uint32_t>(channels * 10 + factor));

                // Warm-up: a second of audio, and the longest backlog the host will leave.
                host.run(static_cast<int64_t>(rate));
                host.backlogPeak(6);
                const int64_t pulledBefore = host.totalPulled;

                const int64_t counted = 3 * static_cast<int64_t>(rate);
                const long heapCalls = countHeapCalls([&] { host.run(counted); });
                tovelDeleteProcessor(handle);

                EXPECT_FALSE(host.pullRefused);
                // The processor must really have run: all but the last callback's backlog
                // and the latency came back.
                EXPECT_GT(host.totalPulled - pulledBefore, counted - 3 * IrregularHost::kMaxBlock);
                EXPECT_EQ(heapCalls, 0) << host.distinctPushSizes() << " distinct push sizes";
            }
}

} // namespace
} // namespace tovel

// A processor whose memory ran out inside a push must come back whole after a reset: the
// reset frees what the queues hold before it allocates anything, and the stream after it
// is a fresh processor's, bit for bit.
//
// This executable replaces the global allocation functions (support/AllocationFailure.h).

#define TOVEL_TEST_DEFINE_ALLOCATION_FAILURE
#include "engine/TovelProcessor.h"

#include "support/AllocationFailure.h"
#include "support/HostileModels.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

constexpr int32_t kChannels = 2;
constexpr double kRate = 48000.0;

AudioFormat hostFormat()
{
    AudioFormat format;
    format.setChannelCount(kChannels);
    format.sampleRate = kRate;
    return format;
}

Signal<float> noiseBlock(int32_t samples, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    Signal<float> block(kChannels, samples);
    for (int32_t c = 0; c < kChannels; ++c)
        for (int32_t i = 0; i < samples; ++i)
            block.getWritePointer(c)[i] = value(rng);
    return block;
}

// Every channel of every result, in order.
std::vector<float> run(TovelProcessor& processor, const std::vector<Signal<float>>& blocks)
{
    std::vector<float> out;
    for (const Signal<float>& block : blocks)
    {
        const Signal<float> result = processor.process(block);
        for (int32_t c = 0; c < result.getNumChannels(); ++c)
            out.insert(out.end(), result.getReadPointer(c), result.getReadPointer(c) + result.getNumSamples());
    }
    return out;
}

// Models whose queues hold frames while they run: a concatenation that queues its ReLU
// branches' frames while a separable convolution warms up (and the spectra that wait
// for the first output), and a chain whose convolutions hold the output back and whose
// transposed convolution queues the frames it upsamples.
struct QueuedModel
{
    const char* name;
    test::ModelFile file;
};

std::vector<QueuedModel> queuedModels()
{
    test::ModelFile lagging = test::laggingBranchesModel(4, 41, 64);
    lagging.header.frameSize = 64;
    lagging.header.hopSize = 32;
    test::ModelFile held = test::heldOutputModel(2, 3, 16);
    held.header.frameSize = 64;
    held.header.hopSize = 32;
    return {{"lagging branches", lagging}, {"held output", held}};
}

class TovelProcessorRecovery : public ::testing::TestWithParam<size_t>
{
protected:
    void SetUp() override
    {
        const QueuedModel model = queuedModels()[GetParam()];
        path = directory.write("model", model.file);
        for (uint32_t i = 0; i < 40; ++i)
            stream.push_back(noiseBlock(480, 100 + i));
    }

    void create(TovelProcessor& processor) const
    {
        ASSERT_TRUE(processor.loadModel(path));
        ASSERT_TRUE(processor.configure(hostFormat(), hostFormat()));
    }

    // The stream through a processor created for the purpose.
    std::vector<float> freshOutput() const
    {
        TovelProcessor fresh;
        create(fresh);
        return run(fresh, stream);
    }

    test::ModelDirectory directory;
    std::string path;
    std::vector<Signal<float>> stream;
};

// Allocation k of a push fails, for every k the push makes; once the failure is lifted,
// the reset succeeds and the stream after it comes out as from a fresh processor.
TEST_P(TovelProcessorRecovery, AResetAfterAnyFailedAllocationGivesAFreshProcessor)
{
    const std::vector<float> expected = freshOutput();
    const Signal<float> warmUp = noiseBlock(1500, 7);
    const Signal<float> failing = noiseBlock(2400, 8);
    long failures = 0;
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        TovelProcessor processor;
        create(processor);
        processor.process(warmUp);
        bool raised = false;
        const bool failed = test::failAllocation(k, [&] {
            try
            {
                processor.process(failing);
            }
            catch (const std::exception&)
            {
                raised = true;
            }
        });
        if (!failed)
            break;
        ++failures;
        EXPECT_TRUE(raised);
        ASSERT_NO_THROW(processor.reset());
        EXPECT_EQ(run(processor, stream), expected);
    }
    // The host's samples go into rings sized at creation; what the first push still
    // allocates is its spectra and the model's queued frames, and each of those must fail once.
    EXPECT_GT(failures, 0) << "the push should allocate for its spectra and queued frames";
}

// Memory runs out while the queues fill, and stays out: the reset frees the queues before
// it allocates, so it succeeds under the same cap, and so does the stream after it.
TEST_P(TovelProcessorRecovery, AResetSucceedsWhileMemoryStaysExhausted)
{
    if (!test::kCapsMemory)
        GTEST_SKIP() << "the byte cap needs glibc without AddressSanitizer";
    const std::vector<float> expected = freshOutput();

    // What the stream holds at most, from a processor created outside the cap.
    long long peak = 0;
    {
        TovelProcessor processor;
        create(processor);
        test::capMemory(static_cast<size_t>(1) << 40, [&] { run(processor, stream); });
        peak = test::peakCappedBytes();
    }
    ASSERT_GT(peak, 0);

    // Caps between a quarter and all but a sliver of it: the stream fails part-way.
    for (int eighth = 2; eighth < 8; ++eighth)
    {
        SCOPED_TRACE(eighth);
        TovelProcessor processor;
        create(processor);
        bool raised = false;
        bool resetRaised = false;
        std::vector<float> after;
        const bool failed = test::capMemory(static_cast<size_t>(peak * eighth / 8), [&] {
            try
            {
                run(processor, stream);
            }
            catch (const std::exception&)
            {
                raised = true;
            }
            try
            {
                processor.reset();
            }
            catch (const std::exception&)
            {
                resetRaised = true;
            }
        });
        EXPECT_TRUE(failed);
        EXPECT_TRUE(raised);
        EXPECT_FALSE(resetRaised);
        if (!resetRaised)
        {
            EXPECT_EQ(run(processor, stream), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(QueuedModels, TovelProcessorRecovery, ::testing::Values(size_t{0}, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             return param.param == 0 ? std::string("LaggingBranches") : std::string("HeldOutput");
                         });

} // namespace
} // namespace tovel

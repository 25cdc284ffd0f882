// A handle whose processor ran out of memory inside a push comes back whole: the reset
// that follows frees the queued state before it allocates, and the audio after it is a
// fresh handle's, bit for bit.
//
// This executable replaces the global allocation functions (support/AllocationFailure.h).

#define TOVEL_TEST_DEFINE_ALLOCATION_FAILURE
#include "tovel.h"

#include "support/AllocationFailure.h"
#include "support/HostSession.h"
#include "support/HostileModels.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using test::Audio;
using test::create;
using test::Handle;

constexpr int32_t kChannels = 2;
constexpr double kRate = 48000.0;

// A concatenation that queues its ReLU branches' frames while a separable convolution
// warms up, and convolutions that hold the output back for 384 hops.
std::vector<test::ModelFile> queuedModels()
{
    test::ModelFile lagging = test::laggingBranchesModel(4, 41, 64);
    test::ModelFile held = test::heldOutputModel(2, 3, 16);
    for (test::ModelFile* file : {&lagging, &held})
    {
        file->header.frameSize = 64;
        file->header.hopSize = 32;
    }
    return {lagging, held};
}

// The audio in 480-sample pushes, each followed by a pull of everything pending.
Audio runStream(ProcessorHandle* handle, const Audio& input)
{
    Audio out(kChannels);
    for (int32_t start = 0; start + 480 <= static_cast<int32_t>(input[0].size()); start += 480)
    {
        test::push(handle, test::slice(input, start, 480));
        test::append(out, test::pull(handle, kChannels, tovelGetNumOfPendingSamples(handle)));
    }
    return out;
}

// runStream without a heap call of its own, for a stream under a memory cap: pushes from
// and pulls into buffers allocated beforehand, and drops what it pulls.
void runStreamInPlace(ProcessorHandle* handle, const Audio& input)
{
    static std::vector<float> sink[kChannels];
    for (std::vector<float>& row : sink)
        row.resize(1 << 16);
    float* out[kChannels] = {sink[0].data(), sink[1].data()};
    for (size_t start = 0; start + 480 <= input[0].size(); start += 480)
    {
        const float* in[kChannels] = {input[0].data() + start, input[1].data() + start};
        tovelAddAudio(handle, in, 480);
        const int32_t pending = tovelGetNumOfPendingSamples(handle);
        if (pending > 0 && pending <= (1 << 16))
            tovelGetAudio(handle, out, pending);
    }
}

class HandleRecovery : public ::testing::TestWithParam<size_t>
{
protected:
    void SetUp() override
    {
        path = directory.write("model", queuedModels()[GetParam()]);
        input = test::noise(kChannels, 3 * 48000, 31);
        Handle fresh = create(path, kChannels, kRate);
        ASSERT_NE(fresh, nullptr);
        expected = runStream(fresh.get(), input);
        Handle freshForShort = create(path, kChannels, kRate);
        ASSERT_NE(freshForShort, nullptr);
        shortInput = test::slice(input, 0, 24000);
        expectedShort = runStream(freshForShort.get(), shortInput);
    }

    test::ModelDirectory directory;
    std::string path;
    Audio input;
    Audio expected;
    // Half a second, for the tests that run a stream once per failed allocation.
    Audio shortInput;
    Audio expectedShort;
};

TEST_P(HandleRecovery, AResetAfterAnyFailedAllocationOfAPushGivesAFreshHandle)
{
    const Audio warmUp = test::noise(kChannels, 1500, 7);
    const Audio failing = test::noise(kChannels, 2400, 8);
    const float* channels[kChannels] = {failing[0].data(), failing[1].data()};
    long failures = 0;
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        Handle handle = create(path, kChannels, kRate);
        ASSERT_NE(handle, nullptr);
        test::push(handle.get(), warmUp);
        const bool failed = test::failAllocation(k, [&] { tovelAddAudio(handle.get(), channels, 2400); });
        if (!failed)
            break;
        ++failures;
        tovelResetProcessorState(handle.get());
        EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);
        EXPECT_EQ(runStream(handle.get(), shortInput), expectedShort);
    }
    // The host's samples go into rings sized at creation; what the first push still
    // allocates is its spectra and the model's queued frames, and each of those must fail once.
    EXPECT_GT(failures, 0) << "the push should allocate for its spectra and queued frames";
}

// Memory runs out while the queues fill and stays out: the reset still succeeds under the
// same cap, since it frees before it allocates; then, uncapped, 3 s of audio come out as
// from a fresh handle.
TEST_P(HandleRecovery, AResetSucceedsWhileMemoryStaysExhausted)
{
    if (!test::kCapsMemory)
        GTEST_SKIP() << "the byte cap needs glibc without AddressSanitizer";
    long long peak = 0;
    {
        Handle handle = create(path, kChannels, kRate);
        ASSERT_NE(handle, nullptr);
        runStreamInPlace(handle.get(), test::silence(kChannels, 480)); // sizes the sink
        test::capMemory(static_cast<size_t>(1) << 40, [&] { runStreamInPlace(handle.get(), input); });
        peak = test::peakCappedBytes();
    }
    ASSERT_GT(peak, 0);

    for (int eighth = 2; eighth < 8; ++eighth)
    {
        SCOPED_TRACE(eighth);
        Handle handle = create(path, kChannels, kRate);
        ASSERT_NE(handle, nullptr);
        const long long cap = peak * eighth / 8;
        EXPECT_TRUE(test::capMemory(static_cast<size_t>(cap), [&] { runStreamInPlace(handle.get(), input); }));
        const long long left = cap - test::heldCappedBytes();
        ASSERT_GE(left, 0);
        const bool resetFailed =
            test::capMemory(static_cast<size_t>(left), [&] { tovelResetProcessorState(handle.get()); });
        EXPECT_FALSE(resetFailed);
        tovelResetProcessorState(handle.get());
        EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);
        EXPECT_EQ(runStream(handle.get(), input), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(QueuedModels, HandleRecovery, ::testing::Values(size_t{0}, size_t{1}),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             return param.param == 0 ? std::string("LaggingBranches") : std::string("HeldOutput");
                         });

} // namespace
} // namespace tovel

// Memory exhausted inside the C functions: every allocation of a push and of a creation is
// made to fail in turn, and the handle must stay usable with nothing lost. Pulls and resets
// allocate nothing; a reset after memory ran out is checked to need none.
//
// This executable replaces the global allocation functions (support/AllocationFailure.h).

#define TOVEL_TEST_DEFINE_ALLOCATION_FAILURE
#include "tovel.h"

#include "support/AllocationFailure.h"
#include "support/HostSession.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovel
{
namespace
{

using test::alignedBlockFailed;
using test::Audio;
using test::create;
using test::exhaustMemoryFrom;
using test::failAllocation;
using test::Handle;

class TovelApiAllocationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = directory.write("identity", test::identityMaskModel({512, 256, 257, 1}, 1));
        input = test::noise(2, 6000, 21);
    }

    // Identity check of a whole stream from the state right after creation or reset.
    void expectIdentityFromHere(ProcessorHandle* handle)
    {
        ProcessorInfo info{};
        tovelGetProcessorInfo(handle, &info);
        const int32_t before = tovelGetNumOfPendingSamples(handle);
        test::pull(handle, 2, before);
        test::push(handle, input);
        test::push(handle, test::silence(2, info.latencyInSamples));
        const Audio out = test::pullAll(handle, 2);
        ASSERT_GE(out[0].size(), input[0].size());
        // Float FFT round trip of 512 points with two window products.
        EXPECT_TRUE(test::audioNear(test::slice(out, 0, 6000), input, 1e-5f));
    }

    test::ModelDirectory directory;
    std::string path;
    Audio input;
};

// A failed push leaves the output that was waiting before it, and the processor starts
// again a hop late: the host's count falls short of the delivery rule (tovel.h) after the
// next push and stays short; after a reset the next stream comes out as the identity.
TEST_F(TovelApiAllocationTest, FailedPushKeepsPendingOutputAndRestartsTheProcessor)
{
    long failures = 0;
    test::clearAlignedBlockFailed();
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        Handle handle = create(path, 2, 48000.0);
        ASSERT_NE(handle, nullptr);
        test::push(handle.get(), test::slice(input, 0, 1500));
        const int32_t pendingBefore = tovelGetNumOfPendingSamples(handle.get());
        const Audio waiting = test::slice(input, 0, pendingBefore);

        const Audio block = test::slice(input, 1500, 2500);
        const float* channels[2] = {block[0].data(), block[1].data()};
        const bool failed = failAllocation(k, [&] { tovelAddAudio(handle.get(), channels, 2500); });
        if (!failed)
            break;
        ++failures;
        ASSERT_EQ(tovelGetNumOfPendingSamples(handle.get()), pendingBefore);
        const Audio kept = test::pull(handle.get(), 2, pendingBefore);
        // Pushed before the failure: still the identity.
        EXPECT_TRUE(test::audioNear(kept, waiting, 1e-5f));

        ProcessorInfo info{};
        tovelGetProcessorInfo(handle.get(), &info);
        int64_t pushed = 1500 + 2500;
        int64_t pulled = pendingBefore;
        for (int32_t from = 0; from < 6000; from += 1500)
        {
            test::push(handle.get(), test::slice(input, from, 1500));
            pushed += 1500;
            const int32_t pending = tovelGetNumOfPendingSamples(handle.get());
            EXPECT_LT(pulled + pending, pushed - info.latencyInSamples + 1) << "after " << pushed << " samples";
            test::pull(handle.get(), 2, pending);
            pulled += pending;
        }
        tovelResetProcessorState(handle.get());
        expectIdentityFromHere(handle.get());
    }
    // The host's block goes straight into rings sized at creation; what a push that follows
    // creation still allocates is the first frames' spectra and the model's state.
    EXPECT_GT(failures, 0) << "the first frames of a push should allocate their spectra";
#if TOVEL_TEST_FAILS_ALIGNED_BLOCKS
    EXPECT_TRUE(alignedBlockFailed()) << "the push's sample blocks were never among the failed allocations";
#endif
}

// Memory runs out in the middle of a push, and stays exhausted: the handle's recovery and
// an explicit reset must not need any memory. Once memory is back, the processor gives
// exactly what a fresh one gives. The model holds spectra for its latency, so the frame
// engine's and the processor's queues have something to release.
TEST_F(TovelApiAllocationTest, ResetNeedsNoMemoryAfterMemoryRanOut)
{
    const std::string delayed = directory.write("delayed", test::identityMaskModel({512, 256, 257, 1}, 3));
    const Audio stream = test::noise(2, 9000, 33);
    const auto runFromHere = [&](ProcessorHandle* handle) {
        test::push(handle, stream);
        return test::pullAll(handle, 2);
    };
    Handle fresh = create(delayed, 2, 48000.0);
    ASSERT_NE(fresh, nullptr);
    const Audio expected = runFromHere(fresh.get());

    long failures = 0;
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        Handle handle = create(delayed, 2, 48000.0);
        ASSERT_NE(handle, nullptr);
        test::push(handle.get(), test::slice(input, 0, 1500));

        const Audio block = test::slice(input, 1500, 2500);
        const float* channels[2] = {block[0].data(), block[1].data()};
        const bool failed = exhaustMemoryFrom(k, [&] { tovelAddAudio(handle.get(), channels, 2500); });
        if (!failed)
            break;
        ++failures;
        EXPECT_FALSE(failAllocation(0, [&] { tovelResetProcessorState(handle.get()); }))
            << "the reset allocated";
        EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);

        const Audio actual = runFromHere(handle.get());
        ASSERT_EQ(actual[0].size(), expected[0].size());
        EXPECT_TRUE(test::audioNear(actual, expected, 0.0f)); // the same frames, the same bits
    }
    EXPECT_GT(failures, 0) << "the push never allocated, so memory never ran out inside it";
}

TEST_F(TovelApiAllocationTest, FailedCreationReturnsNull)
{
    long failures = 0;
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        ProcessorHandle* handle = nullptr;
        const bool failed = failAllocation(k, [&] { handle = tovelCreateProcessor(path.c_str(), 2, 48000.0); });
        if (!failed)
        {
            ASSERT_NE(handle, nullptr);
            tovelDeleteProcessor(handle);
            break;
        }
        ++failures;
        // The model reader turns its own failures into a refused load; every failure ends in
        // null and frees what was built (the sanitizer build checks the freeing).
        EXPECT_EQ(handle, nullptr);
        tovelDeleteProcessor(handle);
    }
    EXPECT_GT(failures, 10);
}

} // namespace
} // namespace tovel

// Memory exhausted inside the C functions: every allocation of a push, a pull, a reset and
// a creation is made to fail in turn, and the handle must stay usable with nothing lost.
//
// This executable replaces the global allocation functions with ones that can be told to
// fail the k-th allocation from now (std::bad_alloc). They are armed only around the one
// call under test, so the rest of the test runs on plain malloc and free.
//
// Sample blocks do not come from operator new: the aligned allocator takes them from the C
// library's aligned_alloc. On ELF platforms a definition in the executable replaces the C
// library's for the whole program, so those blocks fail in turn too (aligned_alloc then
// returns null, as the C library does when memory runs out). Windows takes them from
// _aligned_malloc in a DLL, which no definition here can replace: there only operator new
// is failed.

#include "tovel.h"

#include "support/HostSession.h"
#include "support/ReplacedOperatorNew.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#if defined(__ELF__)
#define TOVEL_TEST_FAILS_ALIGNED_BLOCKS 1
#else
#define TOVEL_TEST_FAILS_ALIGNED_BLOCKS 0
#endif

namespace
{

// Allocations left before the failing one; negative while disarmed.
long allocationsBeforeFailure = -1;
// Memory exhausted: every allocation fails (from the failing one on, with keepFailing).
bool failingEverything = false;
bool keepFailing = false;
bool failureHappened = false;
bool alignedBlockFailed = false;

// Counts one allocation; false when it is the one to fail.
bool allocationSucceeds()
{
    if (failingEverything)
    {
        failureHappened = true;
        return false;
    }
    if (allocationsBeforeFailure == 0 && keepFailing)
    {
        allocationsBeforeFailure = -1;
        failingEverything = true;
        failureHappened = true;
        return false;
    }
    if (allocationsBeforeFailure == 0)
    {
        allocationsBeforeFailure = -1;
        failureHappened = true;
        return false;
    }
    if (allocationsBeforeFailure > 0)
        --allocationsBeforeFailure;
    return true;
}

void* allocate(std::size_t size)
{
    if (!allocationSucceeds())
        throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

// Fails the k-th allocation made inside `call` (k = 0: the first); true when it did.
template <typename Call>
bool failAllocation(long k, Call&& call)
{
    failureHappened = false;
    allocationsBeforeFailure = k;
    call();
    allocationsBeforeFailure = -1;
    return failureHappened;
}

// Fails allocation k made inside `call` and every one after it, as when memory runs out;
// true when any failed.
template <typename Call>
bool exhaustMemoryFrom(long k, Call&& call)
{
    keepFailing = true;
    const bool failed = failAllocation(k, call);
    failingEverything = false;
    keepFailing = false;
    return failed;
}

} // namespace

#if TOVEL_TEST_FAILS_ALIGNED_BLOCKS
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    if (!allocationSucceeds())
    {
        alignedBlockFailed = true;
        return nullptr;
    }
    void* block = nullptr;
    return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}
#endif

void* tovel::test::replacedAllocate(std::size_t size)
{
    return allocate(size);
}

namespace tovel
{
namespace
{

using test::Audio;
using test::create;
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
// again as after a reset: the next stream comes out as the identity.
TEST_F(TovelApiAllocationTest, FailedPushKeepsPendingOutputAndRestartsTheProcessor)
{
    long failures = 0;
    alignedBlockFailed = false;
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
        expectIdentityFromHere(handle.get());
    }
    // The host's block goes straight into rings sized at creation; what a push that follows
    // creation still allocates is the first frames' spectra and the model's state.
    EXPECT_GT(failures, 0) << "the first frames of a push should allocate their spectra";
#if TOVEL_TEST_FAILS_ALIGNED_BLOCKS
    EXPECT_TRUE(alignedBlockFailed) << "the push's sample blocks were never among the failed allocations";
#endif
}

TEST_F(TovelApiAllocationTest, FailedPullConsumesNothing)
{
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        Handle handle = create(path, 2, 48000.0);
        ASSERT_NE(handle, nullptr);
        test::push(handle.get(), test::slice(input, 0, 3000));
        const int32_t pending = tovelGetNumOfPendingSamples(handle.get());
        ASSERT_GT(pending, 0);

        std::vector<float> buffer(static_cast<size_t>(2 * pending));
        bool result = false;
        const bool failed =
            failAllocation(k, [&] { result = tovelGetAudioInterleaved(handle.get(), buffer.data(), pending); });
        if (!failed)
        {
            EXPECT_TRUE(result);
            break;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), pending);
        EXPECT_TRUE(test::audioNear(test::pull(handle.get(), 2, pending), test::slice(input, 0, pending), 1e-5f));
    }
}

TEST_F(TovelApiAllocationTest, FailedResetIsCompletedBeforeTheNextPush)
{
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE(k);
        Handle handle = create(path, 2, 48000.0);
        ASSERT_NE(handle, nullptr);
        test::push(handle.get(), test::slice(input, 0, 2200));
        const bool failed = failAllocation(k, [&] { tovelResetProcessorState(handle.get()); });
        EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);
        expectIdentityFromHere(handle.get());
        if (!failed)
            break;
    }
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

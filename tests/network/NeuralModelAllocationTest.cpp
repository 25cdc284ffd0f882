// A load that runs out of memory: every allocation it makes fails in turn, and each time
// the model it was to replace must run on as it was.

#define TOVEL_TEST_DEFINE_ALLOCATION_FAILURE
#include "network/NeuralModel.h"

#include "support/AllocationFailure.h"
#include "support/MemoryStream.h"
#include "support/ModelFiles.h"
#include "support/ModelTwins.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tovel
{
namespace
{

// A model of every layer class, loaded and run, meets a load of another such model
// (another header, every layer class again) with allocation k failing, for every k the
// load makes. Each refused load leaves the model as a twin that never saw it: the same
// values, and the same frames to the bit, also for the frames its layers held. The load
// that allocates to its end takes over.
TEST(NeuralModelAllocation, EveryAllocationOfALoadFailedLeavesTheModelAsItWas)
{
    const test::Bytes current = test::everyLayerModel().bytes();
    test::ModelFile nextFile = test::everyLayerModel();
    nextFile.header.modelId = 77;
    nextFile.header.sampleRate = 44100.0;
    const test::Bytes next = nextFile.bytes();

    NeuralModel model;
    NeuralModel twin;
    ASSERT_TRUE(model.loadFromStream(test::makeStream(current)));
    ASSERT_TRUE(twin.loadFromStream(test::makeStream(current)));
    uint32_t seed = 900;
    test::expectSameStep(model, twin, ++seed);

    long failures = 0;
    for (long k = 0;; ++k)
    {
        SCOPED_TRACE("allocation " + std::to_string(k));
        // Made before the failure is armed: the stream is the caller's, not the load's.
        const std::shared_ptr<BinaryInputStream> stream = test::makeStream(next);
        bool loaded = true;
        const bool failed = test::failAllocation(k, [&] { loaded = model.loadFromStream(stream); });
        if (!failed)
        {
            EXPECT_TRUE(loaded);
            break;
        }
        ++failures;
        EXPECT_FALSE(loaded);
        test::expectSameLoad(model, twin);
        test::expectSameStep(model, twin, ++seed);
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(failures, 10) << "the load made too few allocations to fail";
    EXPECT_EQ(model.getModelId(), 77);
    EXPECT_EQ(model.getSampleRate(), 44100.0);
}

} // namespace
} // namespace tovel

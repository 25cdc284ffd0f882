// Model files whose schedule, not their arithmetic, would exhaust a host: long chains of
// late convolutions, offsets that the stated latency cancels but the graph does not,
// transposed convolutions whose bursts queue at a join, joins behind a branch that warms up,
// and fans that multiply empty steps. Each is created through the C interface at the
// channel count named, at 48 kHz. A row is refused at creation, or it loads within the
// model's and the processor's limits as the load counted them, and then delivers its output
// by the latency it reports.

#include "tovel.h"

#include "engine/TovelProcessor.h"
#include "network/NeuralModel.h"
#include "support/HostSession.h"
#include "support/HostileModels.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using test::ModelFile;
using test::scheduleHeader;

constexpr double kRate = 48000.0;
constexpr int32_t kTwoSeconds = 96000;

enum class Outcome
{
    Refused,
    // Loads; its counts are checked, but running it would take long (said in its row).
    LoadsCountsOnly,
    // Loads, and two seconds of audio run through it.
    LoadsAndRuns
};

struct HostileRow
{
    const char* name; // of the test case
    const char* what;
    std::function<ModelFile()> build;
    int32_t channels;
    Outcome outcome;
};

// How gtest prints a row: what it is.
void PrintTo(const HostileRow& row, std::ostream* out)
{
    *out << row.what;
}

// Pushes two seconds of noise in blocks of a tenth of a second, pulling everything after
// each, and checks after every push that once T >= latency samples per channel have gone
// in, pulled plus pending samples reach T - latency + 1. Returns what came out.
::testing::AssertionResult deliversByItsLatency(ProcessorHandle* handle, int32_t channels, test::Audio& output)
{
    ProcessorInfo info{};
    tovelGetProcessorInfo(handle, &info);
    const int64_t latency = info.latencyInSamples;
    if (latency >= kTwoSeconds)
        return ::testing::AssertionFailure() << "a latency of " << latency << " samples leaves two seconds unchecked";
    constexpr int32_t kBlock = kTwoSeconds / 20;
    // One block of noise, pushed again and again: the rule is about counts, not values.
    const test::Audio block = test::noise(channels, kBlock, 20241214u);
    int64_t pulled = 0;
    for (int32_t pushed = kBlock; pushed <= kTwoSeconds; pushed += kBlock)
    {
        test::push(handle, block);
        const int32_t pending = tovelGetNumOfPendingSamples(handle);
        if (pushed >= latency && pulled + pending < pushed - latency + 1)
            return ::testing::AssertionFailure() << "after " << pushed << " samples " << pulled + pending
                                                 << " came out; a latency of " << latency << " promises "
                                                 << pushed - latency + 1;
        test::append(output, test::pull(handle, channels, pending));
        pulled += pending;
    }
    return ::testing::AssertionSuccess();
}

const HostileRow kRows[] = {
    // Stated 127,000 frames late. Before its state repeats, the dry run would take 127,000
    // model frames of up to 1,000 steps each, far past its bound of 2^24 steps.
    {"Chain1000Late64Channels", "1000 convolutions 127 frames late, frame 4 / hop 2, 64 channels",
     [] { return test::offsetChainModel(1000, 127, scheduleHeader(3, 4, 2)); }, 64, Outcome::Refused},
    {"Chain1000Late170Channels", "1000 convolutions 127 frames late, frame 4 / hop 2, 170 channels",
     [] { return test::offsetChainModel(1000, 127, scheduleHeader(3, 4, 2)); }, 170, Outcome::Refused},
    // Stated 950 x 127 = 120,650 frames late: refused by the dry run's bound as above.
    {"Chain950Late256Channels", "950 convolutions 127 frames late, frame 2 / hop 1, 256 channels",
     [] { return test::offsetChainModel(950, 127, scheduleHeader(2, 2, 1)); }, 256, Outcome::Refused},
    // The same stated latency, 50 x 19 x 127 frames, from 19 convolutions at 1/50 of the
    // rate, which the dry run settles: the host would hold 120,650 spectra of 256 channels
    // and 2 bins, 494 MB in their rows alone and well over 512 MiB with each block's
    // header, slack and bookkeeping, as the account would charge them.
    {"SlowChain19Late256Channels", "19 convolutions 127 frames late at 1/50 of the rate, frame 2 / hop 1, 256 channels",
     [] { return test::slowOffsetChainModel(50, 19, scheduleHeader(2, 2, 1)); }, 256, Outcome::Refused},
    // Stated 127 frames late, as the offsets -128 cancel the +127 in the sum, but each
    // stride-1 convolution of a negative offset emits on every frame, so the output comes
    // 1,270 frames late; the processor reports that.
    {"OffsetPairs10At256Channels", "10 offset pairs, frame 64 / hop 32, 256 channels",
     [] { return test::offsetPairsModel(10, scheduleHeader(33, 64, 32)); }, 256, Outcome::LoadsAndRuns},
    // The join queues the wide branch's frames for the 5,080 frames the pairs lag: 5,080 x
    // (9 x 64 floats and a frame's bookkeeping), about 14 MB, counted.
    {"OffsetPairs40BesideWide9Features", "40 offset pairs beside a 64-channel convolution, joined, 9 features, 1 channel",
     [] { return test::offsetPairsBesideWideModel(40, 64, scheduleHeader(9, 16, 8)); }, 1, Outcome::LoadsAndRuns},
    // The same over 513 features: 5,080 queued frames of 513 x 64 floats, 667 MB.
    {"OffsetPairs40BesideWide513Features", "40 offset pairs beside a 64-channel convolution, joined, 513 features, 1 channel",
     [] { return test::offsetPairsBesideWideModel(40, 64, scheduleHeader(513, 1024, 512)); }, 1, Outcome::Refused},
    // The transposed convolution emits until a frame reaches the output; registered before
    // the join's other source, none does in the model frame it runs, so all 127 frames go
    // out at once and queue at the join: 127 x 32,767 x 64 floats, 1.07 GB.
    {"BurstRegisteredBeforeJoin", "stride 127 down and up, to 64 channels, registered before the join's other source",
     [] { return test::burstIntoJoinModel(127, 64, true, scheduleHeader(32767, 1024, 512)); }, 1, Outcome::Refused},
    // Registered after it, the first frame of each burst reaches the output and the rest
    // follow one per model frame: a frame or two queued, about 85 MB of state in all.
    {"BurstRegisteredAfterJoin", "stride 127 down and up, to 64 channels, registered after the join's other source",
     [] { return test::burstIntoJoinModel(127, 64, false, scheduleHeader(32767, 1024, 512)); }, 1,
     Outcome::LoadsAndRuns},
    // One frame in 4,096 reaches the first transposed convolution, which hands the second
    // one frame per step; the second makes 64 of each and emits two a frame: up to about
    // 4,000 of its frames of 32,767 floats queue, some 530 MB.
    {"TransposedFeedingTransposed", "stride 64 down twice, then transposed stride 64 feeding transposed stride 64, 32767 features",
     [] { return test::stridedStackModel({64, 64}, {64, 64}, scheduleHeader(32767, 1024, 512)); }, 1,
     Outcome::Refused},
    // 400 branches queue for the 5,000 (20,000) frames of the separable convolution's
    // warm-up: 2 (8) million queued frames of a few hundred bytes each, 0.9 (3.6) GB.
    {"Lagging5000Frames", "400 ReLU branches and a separable convolution 5,000 frames late, joined, 3 features",
     [] { return test::laggingBranchesModel(400, 10001, 3); }, 1, Outcome::Refused},
    {"Lagging20000Frames", "400 ReLU branches and a separable convolution 20,000 frames late, joined, 3 features",
     [] { return test::laggingBranchesModel(400, 40001, 3); }, 1, Outcome::Refused},
    // Every model frame, 4,096 frames reach the first stride-64 convolution; its 4,032
    // empty steps each go through every branch and into the join: some 1.6 x 10^8 (10^7)
    // layer steps in one model frame, past the dry run's bound, and 256 weighted operations
    // each, past 2^28.
    {"UpDownFan20000", "transposed stride 64 twice, stride 64 down twice, a fan of 20,000 ReLU branches, 3 features",
     [] { return test::upDownFanModel({64, 64}, {64, 64}, 20000, scheduleHeader(3, 4, 2)); }, 1, Outcome::Refused},
    {"UpDownFan2000", "transposed stride 64 twice, stride 64 down twice, a fan of 2,000 ReLU branches, 3 features",
     [] { return test::upDownFanModel({64, 64}, {64, 64}, 2000, scheduleHeader(3, 4, 2)); }, 1, Outcome::Refused},
    // The 256 x 256 convolution of 63 taps runs once in 4,096 model frames, all in one:
    // 128 features x 63 taps x 65,536 channel products, 528 M multiply-adds, over 2^28 in
    // that frame, though its mean is 4,096 times less.
    {"SlowWideConv128Features", "stride 64 down twice, a 256 x 256 convolution of 63 taps, transposed stride 64 up twice, 128 features",
     [] { return test::slowWideConvModel(256, 63, scheduleHeader(128, 1024, 512)); }, 1, Outcome::Refused},
    // Over 8 features: 33 M multiply-adds in its busiest frame.
    {"SlowWideConv8Features", "stride 64 down twice, a 256 x 256 convolution of 63 taps, transposed stride 64 up twice, 8 features",
     [] { return test::slowWideConvModel(256, 63, scheduleHeader(8, 1024, 512)); }, 1, Outcome::LoadsAndRuns},
    // A negative offset on a stride-1 convolution changes nothing: it emits on every frame,
    // as with offset 0 (see ANegativeOffsetBesideAPlainPathBehavesAsOffsetZero).
    {"NegativeOffsetBesidePlain", "a stride-1 convolution of offset -128 beside a plain path, joined, 32767 features, 64 channels",
     [] { return test::offsetBesidePlainModel(-128, scheduleHeader(32767, 1024, 512)); }, 64,
     Outcome::LoadsAndRuns},
};

class HostileModelTest : public ::testing::TestWithParam<HostileRow>
{
};

TEST_P(HostileModelTest, IsRefusedOrRunsWithinWhatItsCreationCounted)
{
    const HostileRow& row = GetParam();
    SCOPED_TRACE(row.what);
    const test::ModelDirectory directory;
    const test::Bytes bytes = row.build().bytes();
    const test::Handle handle = test::create(directory.write("hostile", bytes), row.channels, kRate);
    if (row.outcome == Outcome::Refused)
    {
        EXPECT_EQ(handle, nullptr);
        return;
    }
    ASSERT_NE(handle, nullptr);

    // The counts creation took, read from the same file.
    NeuralModel model;
    ASSERT_TRUE(model.loadFromStream(test::makeStream(bytes)));
    EXPECT_LE(model.getStateBytes(), static_cast<double>(NeuralModel::kMaximumStateBytes));
    EXPECT_LE(model.getMultiplyAddsPerFrame(), static_cast<double>(NeuralModel::kMaximumMultiplyAddsPerFrame));
    // At 48 kHz the model's sizes are the processor's.
    EXPECT_LE(TovelProcessor::heldBytes(model, model.getFrameSize(), model.getHopSize(), row.channels),
              TovelProcessor::kMaxHeldBytes);
    ProcessorInfo info{};
    tovelGetProcessorInfo(handle.get(), &info);
    EXPECT_GE(info.latencyInSamples, int64_t{model.getFirstOutputDelay()} * model.getHopSize());

    if (row.outcome == Outcome::LoadsAndRuns)
    {
        test::Audio output;
        EXPECT_TRUE(deliversByItsLatency(handle.get(), row.channels, output));
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, HostileModelTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HostileRow>& row) { return std::string(row.param.name); });

// The offset only moves where a strided convolution is due; at stride 1 every frame is, so
// -128 gives what 0 gives, sample for sample, with the same latency and counts.
TEST(HostileModels, ANegativeOffsetBesideAPlainPathBehavesAsOffsetZero)
{
    const test::ModelDirectory directory;
    constexpr int32_t kChannels = 64;
    std::vector<test::Audio> outputs;
    std::vector<int32_t> latencies;
    std::vector<NeuralModel> models(2);
    const int8_t offsets[] = {-128, 0};
    for (size_t i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(int{offsets[i]});
        const test::Bytes bytes = test::offsetBesidePlainModel(offsets[i], scheduleHeader(32767, 1024, 512)).bytes();
        ASSERT_TRUE(models[i].loadFromStream(test::makeStream(bytes)));
        const test::Handle handle = test::create(directory.write("offset", bytes), kChannels, kRate);
        ASSERT_NE(handle, nullptr);
        ProcessorInfo info{};
        tovelGetProcessorInfo(handle.get(), &info);
        latencies.push_back(info.latencyInSamples);
        outputs.emplace_back();
        ASSERT_TRUE(deliversByItsLatency(handle.get(), kChannels, outputs.back()));
    }
    EXPECT_EQ(latencies[0], latencies[1]);
    EXPECT_EQ(models[0].getLatency(), models[1].getLatency());
    EXPECT_EQ(models[0].getFirstOutputDelay(), models[1].getFirstOutputDelay());
    EXPECT_EQ(models[0].getStateBytes(), models[1].getStateBytes());
    EXPECT_EQ(models[0].getMultiplyAddsPerFrame(), models[1].getMultiplyAddsPerFrame());
    // Both run the same arithmetic on the same frames: equal to the bit.
    EXPECT_TRUE(test::audioNear(outputs[0], outputs[1], 0.0f));
}

} // namespace
} // namespace tovel

// The processor handle's memory account, with the shipped noise gate at two channels and
// 48 kHz, driven as a host's audio callback drives it: pushes of 480 samples, with the
// output pulled after each.

#include "api/ProcessorHandle.h"

#include "make-models/ModelFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

constexpr int32_t kChannels = 2;
constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 480;
constexpr int32_t kSecond = 48000;

using Audio = std::vector<std::vector<float>>; // [channel][sample]

std::string gatePath()
{
    return std::string(TOVEL_MODELS_DIR) + "/" + tools::kNoiseGateFileName;
}

Audio noise(int32_t samples, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    Audio audio(kChannels, std::vector<float>(static_cast<size_t>(samples)));
    for (auto& row : audio)
        for (float& v : row)
            v = value(rng);
    return audio;
}

// Pulls `count` samples per channel onto the end of `out`.
void pullInto(ProcessorHandle& handle, int32_t count, Audio& out)
{
    out.resize(kChannels);
    std::vector<float*> rows;
    for (auto& row : out)
    {
        row.resize(row.size() + static_cast<size_t>(count));
        rows.push_back(row.data() + row.size() - count);
    }
    ASSERT_TRUE(handle.getAudio(rows.data(), count));
}

// Pushes samples [from, to) of `audio` a block at a time and, after each push, pulls
// everything pending onto `out` (or nothing, with `pull` false), calling `afterCall` after
// every push and pull. Stops at the first refused push and returns its start, else `to`.
int32_t stream(ProcessorHandle& handle, const Audio& audio, int32_t from, int32_t to, Audio& out, bool pull = true,
               const std::function<void()>& afterCall = [] {})
{
    for (int32_t start = from; start < to; start += kBlock)
    {
        const int32_t n = std::min(kBlock, to - start);
        const float* rows[kChannels] = {audio[0].data() + start, audio[1].data() + start};
        if (!handle.addAudio(rows, n))
            return start;
        afterCall();
        if (pull)
            pullInto(handle, handle.getNumOfPendingSamples(), out);
        afterCall();
    }
    return to;
}

TEST(ProcessorHandleMemory, ResetReturnsTheChargeAndThePeakIsTheMostEverCharged)
{
    ProcessorHandle handle;
    ASSERT_TRUE(handle.initialize(gatePath().c_str(), kChannels, kRate)) << gatePath();
    const MemoryAccount& account = handle.getMemoryAccount();
    EXPECT_EQ(account.getLimit(), static_cast<int64_t>(TovelProcessor::kMaxHeldBytes));
    const int64_t afterCreation = account.getChargedBytes();
    EXPECT_GT(afterCreation, 0) << "the model, the windows and the rings were charged";

    const Audio input = noise(kSecond, 7);
    int64_t mostSeen = afterCreation;
    const auto watch = [&] { mostSeen = std::max(mostSeen, account.getChargedBytes()); };
    Audio out;
    ASSERT_EQ(stream(handle, input, 0, kSecond, out, true, watch), kSecond);
    const int64_t afterRun = account.getChargedBytes();
    EXPECT_GT(afterRun, afterCreation) << "the first frames size the processor's per-frame state";
    EXPECT_EQ(account.getPeakBytes(), mostSeen) << "nothing beyond what stays was charged inside a call";

    handle.resetState();
    const int64_t afterReset = account.getChargedBytes();
    EXPECT_LE(afterReset, afterRun) << "a reset only frees";

    // The same second again: the state the first one sized is reused, so the account
    // comes back to the same bytes and its peak stays.
    ASSERT_EQ(stream(handle, input, 0, kSecond, out, true, watch), kSecond);
    EXPECT_EQ(account.getChargedBytes(), afterRun);
    handle.resetState();
    EXPECT_EQ(account.getChargedBytes(), afterReset);
    EXPECT_EQ(account.getPeakBytes(), mostSeen);
}

// A limit below what the gate needs: a push fails as one that runs out of memory does. It
// queues nothing, keeps the output that waited before it, and restarts the processor,
// which then runs as a fresh one does once the limit allows it, and holds what a fresh one
// holds: the failure left nothing charged behind.
TEST(ProcessorHandleMemory, PushBeyondTheLimitFailsAsExhaustedMemoryDoes)
{
    const Audio input = noise(kSecond, 11);

    ProcessorHandle fresh;
    ASSERT_TRUE(fresh.initialize(gatePath().c_str(), kChannels, kRate)) << gatePath();
    const int64_t afterCreation = fresh.getMemoryAccount().getChargedBytes();
    Audio expected;
    ASSERT_EQ(stream(fresh, input, 0, kSecond, expected), kSecond);
    const int64_t firstSecond = fresh.getMemoryAccount().getChargedBytes() - afterCreation;
    fresh.resetState();
    const int64_t freshAfterReset = fresh.getMemoryAccount().getChargedBytes();

    struct Row
    {
        const char* what;
        // Samples run before the limit is set, all of their output pulled.
        int32_t before;
        // The limit: what is charged when it is set plus this share of what the first
        // second adds to the creation's charge.
        double share;
    };
    const Row rows[] = {
        {"first frames, nothing more than creation", 0, 0.0},
        {"first frames, a quarter of their state", 0, 0.25},
        {"first frames, most of their state", 0, 0.9},
        // Steady state allocates nothing, but a host that stops pulling makes the output
        // queue grow, and its growth is refused.
        {"a backlog in steady state", kSecond / 2, 0.0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        ProcessorHandle handle;
        ASSERT_TRUE(handle.initialize(gatePath().c_str(), kChannels, kRate));
        Audio pulled;
        ASSERT_EQ(stream(handle, input, 0, row.before, pulled), row.before);
        const int64_t limit =
            handle.getMemoryAccount().getChargedBytes() + static_cast<int64_t>(row.share * static_cast<double>(firstSecond));
        handle.setMemoryLimit(limit);

        int32_t waitingBefore = 0;
        const int32_t failedAt = stream(handle, input, row.before, kSecond, pulled, false,
                                        [&] { waitingBefore = handle.getNumOfPendingSamples(); });
        ASSERT_LT(failedAt, kSecond) << "no push failed under the limit";
        EXPECT_LE(handle.getMemoryAccount().getChargedBytes(), limit);
        EXPECT_EQ(handle.getNumOfPendingSamples(), waitingBefore) << "the failed push queued nothing";

        // The output that waited before the failed push is what a fresh processor gave.
        pullInto(handle, handle.getNumOfPendingSamples(), pulled);
        ASSERT_LE(pulled[0].size(), expected[0].size());
        if (row.before > 0)
        {
            EXPECT_GT(waitingBefore, 0) << "output waited before the failed push";
        }
        for (int32_t c = 0; c < kChannels; ++c)
            EXPECT_TRUE(std::equal(pulled[c].begin(), pulled[c].end(), expected[c].begin())) << "channel " << c;

        // The processor restarted a hop late: a second stream comes out a hop behind, and
        // after a reset exactly as from a fresh one.
        handle.setMemoryLimit(static_cast<int64_t>(TovelProcessor::kMaxHeldBytes));
        Audio late;
        ASSERT_EQ(stream(handle, input, 0, kSecond, late), kSecond);
        const auto hop = static_cast<size_t>(handle.getProcessor().getHopSize());
        EXPECT_EQ(late[0].size() + hop, expected[0].size()) << "the restarted processor delivers a hop less";
        handle.resetState();
        EXPECT_EQ(handle.getMemoryAccount().getChargedBytes(), freshAfterReset);
        Audio again;
        ASSERT_EQ(stream(handle, input, 0, kSecond, again), kSecond);
        EXPECT_EQ(again, expected) << "after a reset the processor runs as a fresh one";
    }
}

} // namespace
} // namespace tovel

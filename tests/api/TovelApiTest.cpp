// The C interface as a host uses it: every call goes through tovel.h; the model files are
// written by the test-support builders into a temporary directory and loaded by path.

#include "tovel.h"

#include "support/HostSession.h"
#include "support/HostileModels.h"
#include "support/ReferenceModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using test::Audio;
using test::audioNear;
using test::create;
using test::Handle;
using test::ModelDirectory;
using test::ModelShape;
using test::noise;
using test::pull;
using test::pullAll;
using test::push;

constexpr double kModelRate = 48000.0;

// Float FFT round trip over up to 2048 points plus two window products, on samples below
// 0.5: the error stays near 1e-6; 1e-5 leaves room for the polar conversion of the
// magnitude mode.
constexpr float kIdentityTolerance = 1e-5f;

class TovelApiTest : public ::testing::Test
{
protected:
    ModelDirectory directory;
};

// ---- identity: output sample n is input sample n ----

struct IdentityRow
{
    int16_t frame;
    int16_t hop;
    int8_t modelChannels;
    int32_t hostChannels;
    double rateFactor; // host rate / model rate
    int8_t latencyFrames;
    bool magnitudeMode;
};

std::ostream& operator<<(std::ostream& out, const IdentityRow& r)
{
    return out << "frame " << r.frame << " hop " << r.hop << ", model " << int{r.modelChannels} << " ch, host "
               << r.hostChannels << " ch at x" << r.rateFactor << ", latency " << int{r.latencyFrames}
               << (r.magnitudeMode ? ", magnitude mode" : ", complex mask");
}

class IdentityTest : public TovelApiTest, public ::testing::WithParamInterface<IdentityRow>
{
};

// Far beyond any latency these tests configure (at most 7 hops of 1024).
constexpr int32_t kMaxMeasuredLatency = 1 << 16;
// Below 0.5, like the noise, so that kIdentityTolerance holds for the same reason.
constexpr float kImpulse = 0.5f;

// The delay of a fresh processor measured with an impulse: kImpulse on every channel as
// the first sample, then zeros one sample at a time until output is ready. Returns the
// count pushed by then (-1 when nothing came out) and checks that the impulse came out
// as output sample 0: availability is delayed, the signal is not shifted.
int32_t measureLatency(const std::string& path, int32_t channels, double rate)
{
    Handle handle = create(path, channels, rate);
    if (handle == nullptr)
    {
        ADD_FAILURE() << "the processor was not created";
        return -1;
    }
    Audio sample(static_cast<size_t>(channels), std::vector<float>{kImpulse});
    int32_t pushed = 0;
    while (tovelGetNumOfPendingSamples(handle.get()) == 0 && pushed < kMaxMeasuredLatency)
    {
        push(handle.get(), sample);
        ++pushed;
        for (auto& channel : sample)
            channel[0] = 0.0f;
    }
    if (tovelGetNumOfPendingSamples(handle.get()) == 0)
    {
        ADD_FAILURE() << "no output after " << pushed << " samples";
        return -1;
    }
    const Audio output = pullAll(handle.get(), channels);
    Audio expected = test::silence(channels, static_cast<int32_t>(output[0].size()));
    for (auto& channel : expected)
        channel[0] = kImpulse;
    EXPECT_TRUE(audioNear(output, expected, kIdentityTolerance)) << "the impulse is output sample 0, the rest silence";
    return pushed;
}

// Measures the latency with an impulse and compares it with the reported one; then pushes
// noise in blocks of irregular sizes, pulls irregular amounts, checks after every push
// that pulled + pending follows the latency, then flushes with silence and compares.
TEST_P(IdentityTest, ReturnsThePushedAudioAfterTheLatency)
{
    const IdentityRow row = GetParam();
    // Bins for the largest scaled frame (x2), so that every bin is coded.
    const ModelShape shape{row.frame, row.hop, static_cast<int16_t>(row.frame + 1), row.modelChannels, kModelRate};
    const test::ModelFile model =
        row.magnitudeMode ? test::magnitudePassThroughModel(shape) : test::identityMaskModel(shape, row.latencyFrames);
    const std::string path = directory.write("identity", model);
    const int32_t channels = row.hostChannels;
    Handle handle = create(path, channels, kModelRate * row.rateFactor);
    ASSERT_NE(handle, nullptr);

    const auto frame = static_cast<int32_t>(row.frame * row.rateFactor);
    const auto hop = static_cast<int32_t>(row.hop * row.rateFactor);
    const int32_t latency = measureLatency(path, channels, kModelRate * row.rateFactor);
    ASSERT_GT(latency, 0);

    ProcessorInfo info{};
    tovelGetProcessorInfo(handle.get(), &info);
    EXPECT_EQ(info.sampleRate, kModelRate);
    EXPECT_EQ(info.numOfChannels, row.modelChannels);
    EXPECT_EQ(info.latencyInSamples, latency);
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);

    const int32_t total = 12 * frame + 37;
    const Audio input = noise(channels, total, 17u + static_cast<uint32_t>(frame));
    const int32_t blockSizes[] = {1, 17, 300, frame + 5, 3, hop, 2 * frame - 1};

    Audio output;
    int64_t pushed = 0;
    int64_t pulled = 0;
    size_t step = 0;
    while (pushed < total)
    {
        const auto size = static_cast<int32_t>(std::min<int64_t>(blockSizes[step % 7], total - pushed));
        push(handle.get(), test::slice(input, static_cast<int32_t>(pushed), size));
        pushed += size;

        const int64_t ready = pushed >= latency ? hop * ((pushed - latency) / hop + 1) : 0;
        const int32_t pending = tovelGetNumOfPendingSamples(handle.get());
        ASSERT_EQ(pulled + pending, ready) << "after " << pushed << " samples";
        if (step % 2 == 1)
        {
            const int32_t count = pending / 2 + 1 <= pending ? pending / 2 + 1 : pending;
            test::append(output, pull(handle.get(), channels, count));
            pulled += count;
        }
        ++step;
    }
    push(handle.get(), test::silence(channels, latency));
    test::append(output, pullAll(handle.get(), channels));

    ASSERT_GE(output[0].size(), static_cast<size_t>(total));
    EXPECT_TRUE(audioNear(test::slice(output, 0, total), input, kIdentityTolerance));
}

std::vector<IdentityRow> identityRows()
{
    std::vector<IdentityRow> rows;
    for (auto [frame, hop] : {std::pair<int16_t, int16_t>{512, 256}, {1024, 256}})
        for (double factor : {1.0, 2.0, 0.5})
            for (auto [model, host] : {std::pair<int8_t, int32_t>{1, 1}, {1, 2}, {2, 1}, {2, 2}})
                rows.push_back({frame, hop, model, host, factor, 0, false});
    rows.push_back({512, 256, 1, 1, 1.0, 2, false});
    rows.push_back({1024, 256, 2, 1, 2.0, 3, false});
    rows.push_back({512, 256, 1, 1, 1.0, 0, true});
    rows.push_back({1024, 256, 2, 2, 0.5, 0, true});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Models, IdentityTest, ::testing::ValuesIn(identityRows()));

// ---- push and pull patterns ----

// Runs `input` through a new processor of the reference model, pushing blocks of
// `blockSize` (planar or interleaved), and returns everything pulled.
Audio runReference(const std::string& path, const Audio& input, int32_t blockSize, bool interleaved)
{
    const auto channels = static_cast<int32_t>(input.size());
    Handle handle = create(path, channels, kModelRate);
    EXPECT_NE(handle, nullptr);
    if (!handle)
        return {};
    const auto total = static_cast<int32_t>(input[0].size());
    for (int32_t start = 0; start < total; start += blockSize)
    {
        const Audio block = test::slice(input, start, std::min(blockSize, total - start));
        if (interleaved)
            test::pushInterleaved(handle.get(), block);
        else
            push(handle.get(), block);
    }
    return pullAll(handle.get(), channels);
}

TEST_F(TovelApiTest, BlockSizesDoNotChangeTheOutput)
{
    const std::string path = directory.write("reference", test::referenceModel());
    for (int32_t channels : {1, 2})
    {
        SCOPED_TRACE(channels);
        const Audio input = noise(channels, 20 * 1024 + 100, 5);
        const Audio byOne = runReference(path, input, 1, false);
        const Audio byFrames = runReference(path, input, 3 * 1024 + 17, false);
        ASSERT_FALSE(byOne.empty());
        ASSERT_GT(byOne[0].size(), 0u);
        // Identical frames go through identical arithmetic: equal to the bit.
        EXPECT_TRUE(audioNear(byFrames, byOne, 0.0f));

        // A real network changes the audio: the comparison above is not one of two copies
        // of the input.
        EXPECT_FALSE(audioNear(test::slice(byOne, 0, 4096), test::slice(input, 0, 4096), 1e-3f));
        for (const auto& row : byOne)
            for (float v : row)
                ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(TovelApiTest, PlanarAndInterleavedAgree)
{
    const std::string path = directory.write("reference", test::referenceModel());
    const Audio input = noise(2, 8 * 1024 + 300, 6);
    const Audio planar = runReference(path, input, 700, false);
    const Audio interleaved = runReference(path, input, 700, true);
    ASSERT_GT(planar[0].size(), 0u);
    EXPECT_TRUE(audioNear(interleaved, planar, 0.0f));

    // Interleaved pulls are frame-major: sample i of channel c at i * channels + c.
    Handle handle = create(path, 2, kModelRate);
    ASSERT_NE(handle, nullptr);
    push(handle.get(), input);
    const int32_t pending = tovelGetNumOfPendingSamples(handle.get());
    ASSERT_EQ(static_cast<size_t>(pending), planar[0].size());
    std::vector<float> buffer(static_cast<size_t>(2 * pending));
    ASSERT_TRUE(tovelGetAudioInterleaved(handle.get(), buffer.data(), pending));
    EXPECT_THAT(buffer, ::testing::ElementsAreArray(test::interleave(planar)));
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);
}

TEST_F(TovelApiTest, ResetMidStreamBehavesAsANewProcessor)
{
    const std::string path = directory.write("reference", test::referenceModel());
    const Audio first = noise(2, 5 * 1024 + 77, 7);
    const Audio second = noise(2, 9 * 1024 + 5, 8);

    Handle handle = create(path, 2, kModelRate);
    ASSERT_NE(handle, nullptr);
    push(handle.get(), first);
    ASSERT_GT(tovelGetNumOfPendingSamples(handle.get()), 600);
    pull(handle.get(), 2, 600);
    tovelResetProcessorState(handle.get());
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);
    float* none[2] = {nullptr, nullptr};
    EXPECT_TRUE(tovelGetAudio(handle.get(), none, 0));

    push(handle.get(), second);
    const Audio afterReset = pullAll(handle.get(), 2);
    const Audio fresh = runReference(path, second, 9 * 1024 + 5, false);
    ASSERT_GT(fresh[0].size(), 0u);
    EXPECT_TRUE(audioNear(afterReset, fresh, 0.0f));
}

TEST_F(TovelApiTest, NonFiniteInputIsClearedByAReset)
{
    // A NaN or an infinity spreads through the model's rings into the output; after a
    // reset the output is that of a fresh processor, bit for bit.
    const std::string path = directory.write("reference", test::referenceModel());
    const Audio clean = noise(2, 6 * 1024 + 13, 9);
    const Audio fresh = runReference(path, clean, 6 * 1024 + 13, false);
    ASSERT_GT(fresh[0].size(), 0u);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    {
        SCOPED_TRACE(bad);
        Audio poisoned = noise(2, 4 * 1024, 10);
        poisoned[1][1500] = bad;
        Handle handle = create(path, 2, kModelRate);
        ASSERT_NE(handle, nullptr);
        push(handle.get(), poisoned);
        const Audio before = pullAll(handle.get(), 2);
        bool nonFinite = false;
        for (const auto& channel : before)
            for (const float v : channel)
                nonFinite = nonFinite || !std::isfinite(v);
        EXPECT_TRUE(nonFinite);

        tovelResetProcessorState(handle.get());
        push(handle.get(), clean);
        EXPECT_TRUE(audioNear(pullAll(handle.get(), 2), fresh, 0.0f));
    }
}

TEST_F(TovelApiTest, InfoReportsTheModelAndTheLatencyAtTheHostRate)
{
    ModelShape shape{512, 128, 513, 2, 44100.0};
    const std::string path = directory.write("info", test::identityMaskModel(shape, 1));
    Handle handle = create(path, 1, 96000.0);
    ASSERT_NE(handle, nullptr);
    ProcessorInfo info;
    info.sampleRate = -1.0;
    info.numOfChannels = -1;
    info.latencyInSamples = -1;
    tovelGetProcessorInfo(handle.get(), &info);
    EXPECT_EQ(info.sampleRate, 44100.0);
    EXPECT_EQ(info.numOfChannels, 2);
    // 96000 / 44100 needs a factor 4 (2.18 rounds up to the next power of two): frame 2048,
    // hop 512, centred windows: (1 extra + 1 model + 2 overlap + 1) hops.
    EXPECT_EQ(info.latencyInSamples, 5 * 512);
    EXPECT_EQ(measureLatency(path, 1, 96000.0), info.latencyInSamples);

    tovelGetProcessorInfo(handle.get(), nullptr);
    ProcessorInfo untouched{};
    tovelGetProcessorInfo(nullptr, &untouched);
    EXPECT_EQ(untouched.sampleRate, 0.0);
    EXPECT_EQ(untouched.numOfChannels, 0);
    EXPECT_EQ(untouched.latencyInSamples, 0);
}

// ---- refusals ----

TEST_F(TovelApiTest, CreationRefusesWhatItCannotServe)
{
    const std::string good = directory.write("good", test::identityMaskModel({512, 256, 257}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row
    {
        const char* what;
        std::string path;
        int32_t channels;
        double rate;
    };
    const Row rows[] = {
        {"missing file", directory.getPath().string() + "/missing.model", 1, 48000},
        {"directory", directory.getPath().string(), 1, 48000},
        {"path not UTF-8", directory.getPath().string() + "/\xff\xfe.model", 1, 48000},
        {"not a model", directory.write("junk", test::Bytes{1, 2, 3, 4, 5, 6, 7, 8}), 1, 48000},
        {"no channels", good, 0, 48000},
        {"negative channels", good, -2, 48000},
        {"too many channels", good, TOVEL_MAX_CHANNELS + 1, 48000},
        {"NaN rate", good, 1, nan},
        {"infinite rate", good, 1, inf},
        {"negative infinite rate", good, 1, -inf},
        {"zero rate", good, 1, 0.0},
        {"negative rate", good, 1, -48000},
        {"frame not a power of two", directory.write("p", test::identityMaskModel({500, 250, 251})), 1, 48000},
        {"frame of eight hops", directory.write("r8", test::identityMaskModel({1024, 128, 513})), 1, 48000},
        {"frame of one hop", directory.write("r1", test::identityMaskModel({512, 512, 257})), 1, 48000},
        {"frame of three hops", directory.write("r3", test::identityMaskModel({768, 256, 385})), 1, 48000},
        {"frame scaled below 2", good, 1, 10.0},
        {"tensor longer than its file", directory.write("huge", test::hugeTensorModel(1)), 1, 48000},
        {"too many multiply-adds", directory.write("wide", test::wideConvModel(1)), 1, 48000},
        {"unknown output mode", directory.write("mode2", test::identityMaskModel({512, 256, 257}, 0, 2)), 1, 48000},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(tovelCreateProcessor(row.path.c_str(), row.channels, row.rate), nullptr);
    }
    EXPECT_EQ(tovelCreateProcessor(nullptr, 1, 48000), nullptr);

    // The limits themselves are served: the most channels, and the lowest rate that still
    // leaves a frame of 2 (512 x 2^-8, hop 1).
    EXPECT_NE(create(good, TOVEL_MAX_CHANNELS, 48000), nullptr);
    EXPECT_NE(create(good, 1, 48000.0 / 256), nullptr);
    EXPECT_EQ(create(good, 1, 48000.0 / 512), nullptr);
}

TEST_F(TovelApiTest, NullHandleIsIgnored)
{
    const float sample = 0.0f;
    const float* in[1] = {&sample};
    float out = 0.0f;
    float* outs[1] = {&out};
    tovelAddAudio(nullptr, in, 1);
    tovelAddAudioInterleaved(nullptr, &sample, 1);
    EXPECT_EQ(tovelGetNumOfPendingSamples(nullptr), 0);
    EXPECT_FALSE(tovelGetAudio(nullptr, outs, 0));
    EXPECT_FALSE(tovelGetAudioInterleaved(nullptr, &out, 0));
    tovelResetProcessorState(nullptr);
    tovelDeleteProcessor(nullptr);
}

// Refused pushes and pulls in the middle of a stream: none of them may queue, consume or
// disturb anything, so the stream still comes out as the identity.
TEST_F(TovelApiTest, RefusedCallsLeaveTheStreamIntact)
{
    const std::string path = directory.write("identity", test::identityMaskModel({512, 256, 257, 2}));
    Handle handle = create(path, 2, kModelRate);
    ASSERT_NE(handle, nullptr);
    ProcessorInfo info{};
    tovelGetProcessorInfo(handle.get(), &info);

    const Audio input = noise(2, 4000, 9);
    push(handle.get(), test::slice(input, 0, 2000));
    const int32_t pending = tovelGetNumOfPendingSamples(handle.get());
    ASSERT_GT(pending, 0);

    // Pushes that must be refused before anything is queued.
    const float* const* nullArray = nullptr;
    const float* oneNull[2] = {input[0].data(), nullptr};
    const float* both[2] = {input[0].data(), input[1].data()};
    tovelAddAudio(handle.get(), nullArray, 10);
    tovelAddAudio(handle.get(), oneNull, 10);
    tovelAddAudio(handle.get(), both, -1);
    tovelAddAudio(handle.get(), both, std::numeric_limits<int32_t>::min());
    tovelAddAudioInterleaved(handle.get(), nullptr, 10);
    tovelAddAudioInterleaved(handle.get(), input[0].data(), -5);
    // Too large for one block of two channels (2^28 x 2 x 4 bytes): refused before the
    // buffers (far smaller) are read.
    tovelAddAudio(handle.get(), both, 1 << 28);
    tovelAddAudioInterleaved(handle.get(), input[0].data(), std::numeric_limits<int32_t>::max());
    tovelAddAudio(handle.get(), both, 0);
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), pending);

    // Pulls that must be refused without consuming anything.
    std::vector<float> left(static_cast<size_t>(pending + 1));
    std::vector<float> right(static_cast<size_t>(pending + 1));
    float* outs[2] = {left.data(), right.data()};
    float* outsWithNull[2] = {left.data(), nullptr};
    std::vector<float> interleaved(static_cast<size_t>(2 * (pending + 1)));
    EXPECT_FALSE(tovelGetAudio(handle.get(), outs, pending + 1));
    EXPECT_FALSE(tovelGetAudio(handle.get(), outs, -1));
    EXPECT_FALSE(tovelGetAudio(handle.get(), nullptr, 1));
    EXPECT_FALSE(tovelGetAudio(handle.get(), outsWithNull, 1));
    EXPECT_FALSE(tovelGetAudioInterleaved(handle.get(), interleaved.data(), pending + 1));
    EXPECT_FALSE(tovelGetAudioInterleaved(handle.get(), interleaved.data(), -1));
    EXPECT_FALSE(tovelGetAudioInterleaved(handle.get(), nullptr, 1));
    EXPECT_TRUE(tovelGetAudio(handle.get(), nullptr, 0));
    EXPECT_TRUE(tovelGetAudioInterleaved(handle.get(), nullptr, 0));
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), pending);

    Audio output = pullAll(handle.get(), 2);
    push(handle.get(), test::slice(input, 2000, 2000));
    push(handle.get(), test::silence(2, info.latencyInSamples));
    test::append(output, pullAll(handle.get(), 2));
    EXPECT_TRUE(audioNear(test::slice(output, 0, 4000), input, kIdentityTolerance));
}

TEST_F(TovelApiTest, PendingCountStaysZeroUntilTheLatencyIsReached)
{
    const std::string path = directory.write("identity", test::identityMaskModel({512, 256, 257}, 1));
    Handle handle = create(path, 1, kModelRate);
    ASSERT_NE(handle, nullptr);
    ProcessorInfo info{};
    tovelGetProcessorInfo(handle.get(), &info);
    ASSERT_EQ(info.latencyInSamples, 4 * 256);
    push(handle.get(), test::silence(1, info.latencyInSamples - 1));
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 0);
    push(handle.get(), test::silence(1, 1));
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 256);
    float out[256];
    float* outs[1] = {out};
    EXPECT_FALSE(tovelGetAudio(handle.get(), outs, 257));
    EXPECT_EQ(tovelGetNumOfPendingSamples(handle.get()), 256);
}

} // namespace
} // namespace tovel

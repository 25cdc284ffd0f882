/*
 * Tests a streaming layer that filters each frame of features × channels in two passes. The first
 * pass runs along time, with a c-tap kernel over the current frame and the past frames. The second
 * runs along features, with a d-tap kernel centred at h = (d - 1) / 2, and it never mixes
 * channels. A parameterised test checks each instruction set's streamed output against a
 * double-precision evaluation within an error bound, then checks that one multi-frame tensor and a
 * run after reset give the same bits. Small-integer examples cover warm-up, centring, channel
 * separation and empty input, and further tests cover record parsing, frame limits, latency and
 * output shape.
 */
#include "network/SeparableChannelConvLayer.h"

#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace tovel
{
namespace
{

using test::ByteWriter;
using test::RecordingLayer;
using test::makeFrames;
using test::valuesOf;
using test::randomValues;
using ::testing::ElementsAre;

// Builds the layer's record: the name of its source layer, then the time kernel and the feature
// kernel, each a rank-1 tensor whose one dimension is its tap count.
ByteWriter separableRecord(const std::vector<float>& timeTaps, const std::vector<float>& featureTaps)
{
    ByteWriter w;
    w.str("input")
        .tensor({static_cast<int32_t>(timeTaps.size())}, timeTaps)
        .tensor({static_cast<int32_t>(featureTaps.size())}, featureTaps);
    return w;
}

using Graph = test::LayerGraph<SeparableChannelConvLayer>;

// One parameter row; features × channels is the number of values in each frame.
struct SeparableSpec
{
    int32_t timeTaps;
    int32_t featureTaps;
    int32_t features;
    int32_t channels;
};

// gtest finds this by argument-dependent lookup and uses it to name the parameter in failure
// output.
void PrintTo(const SeparableSpec& s, std::ostream* os)
{
    *os << "taps " << s.timeTaps << " in time, " << s.featureTaps << " in features, F " << s.features << ", C "
        << s.channels;
}

class SeparableChannelConvLayerReference
    : public ::testing::TestWithParam<std::tuple<SeparableSpec, InstructionSet>>
{
};

// The layer's formulas, evaluated directly in double:
//   tf[f][ch]  = tk[c-1] * X_N[f][ch] + sum over t < c-1 of tk[t] * X_(N-1-t)[f][ch]
//   out[f][ch] = sum over j of fk[j] * tf[f + h - j][ch], terms outside the frame left out
// with X_m = 0 for m < 0. Bound: (c + d + 2) * FLT_EPSILON * sum of |terms|, the recursive
// float summation bound over the c time products and then the d feature products; it holds
// for any order of the sums, with or without fused multiply-adds, so every path meets it.
TEST_P(SeparableChannelConvLayerReference, StreamMatchesDirectFormula)
{
    const auto [s, set] = GetParam();
    TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(set);
    // Fixed seed, so a failing row repeats with the same taps and frames.
    std::mt19937 rng(99);
    const auto timeTaps = randomValues(static_cast<size_t>(s.timeTaps), rng);
    const auto featureTaps = randomValues(static_cast<size_t>(s.featureTaps), rng);
    const int frameCount = 3 * s.timeTaps + 4; // wraps the ring several times
    const size_t len = static_cast<size_t>(s.features * s.channels);
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < frameCount; ++i)
        frames.push_back(randomValues(len, rng));

    Graph g(separableRecord(timeTaps, featureTaps), true, set);
    for (int i = 0; i < frameCount; ++i)
        g.feed(makeFrames(1, s.features, s.channels, frames[static_cast<size_t>(i)]));

    // Frames that produce no output: c = 2 gives 0, c = 3 gives 1, c = 5 gives 2, matching the
    // examples below.
    const int warmUp = (s.timeTaps - 1) / 2;
    // Warm-up frames record no empty step either; they simply produce nothing.
    EXPECT_EQ(g.sink->emptySteps, 0);
    ASSERT_EQ(static_cast<int>(g.sink->received.size()), frameCount - warmUp);

    const int c = s.timeTaps;
    // Centre of the feature kernel: d = 3 gives h = 1, d = 2 gives h = 0, d = 9 gives h = 4.
    const int h = (s.featureTaps - 1) / 2;
    for (int n = warmUp; n < frameCount; ++n)
    {
        SCOPED_TRACE("frame " + std::to_string(n));
        // Frames before the first read as zero, so early outputs see an all-zero history.
        auto frame = [&](int m, size_t i) { return m < 0 ? 0.0 : double{frames[static_cast<size_t>(m)][i]}; };
        std::vector<double> tf(len), tfAbs(len);
        for (size_t i = 0; i < len; ++i)
        {
            // Tap c - 1 takes the current frame and tap t takes frame n - 1 - t. For c = 3 at n =
            // 2 this is tk[2]·X2 + tk[0]·X1 + tk[1]·X0: tap 0 sits on the newest past frame.
            tf[i] = double{timeTaps[static_cast<size_t>(c - 1)]} * frame(n, i);
            // The absolute terms feed the error bound, so cancellation in tf cannot shrink it.
            tfAbs[i] = std::abs(tf[i]);
            for (int t = 0; t < c - 1; ++t)
            {
                const double term = double{timeTaps[static_cast<size_t>(t)]} * frame(n - 1 - t, i);
                tf[i] += term;
                tfAbs[i] += std::abs(term);
            }
        }
        // The received index is shifted by the warm-up, since those frames emitted nothing.
        const Tensor& got = g.sink->received[static_cast<size_t>(n - warmUp)];
        ASSERT_EQ(got.getShape(), (std::vector<int32_t>{1, s.features, s.channels}));
        for (int f = 0; f < s.features; ++f)
            for (int ch = 0; ch < s.channels; ++ch)
            {
                double sum = 0.0, sumAbs = 0.0;
                for (int j = 0; j < s.featureTaps; ++j)
                {
                    // Tap j reads feature f + h - j. With d = 3 and h = 1, tap 0 reads f + 1, tap
                    // 1 reads f and tap 2 reads f - 1. Features outside the frame are skipped,
                    // which acts as zero padding.
                    const int from = f + h - j;
                    if (from < 0 || from >= s.features)
                        continue;
                    const size_t i = static_cast<size_t>(from * s.channels + ch);
                    sum += double{featureTaps[static_cast<size_t>(j)]} * tf[i];
                    // |fk| times the summed absolute time terms bounds every product in the nested
                    // sum, which the bound formula needs.
                    sumAbs += std::abs(double{featureTaps[static_cast<size_t>(j)]}) * tfAbs[i];
                }
                const double bound = (c + s.featureTaps + 2) * double{FLT_EPSILON} * sumAbs;
                const size_t at = static_cast<size_t>(f * s.channels + ch);
                // ASSERT ends the test at the first bad value, so one fault does not flood the
                // log.
                ASSERT_NEAR(got.values()[at], sum, bound) << "feature " << f << " channel " << ch;
            }
    }

    // All frames in one tensor give the same frames, bit for bit.
    Graph whole(separableRecord(timeTaps, featureTaps), true, set);
    // Concatenating the frames in order gives one tensor of frameCount frames holding the same
    // data.
    std::vector<float> all;
    for (const auto& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    EXPECT_TRUE(whole.feed(makeFrames(frameCount, s.features, s.channels, all)));
    // Equal counts show that a multi-frame tensor still yields one received tensor per frame,
    // warm-up included.
    ASSERT_EQ(whole.sink->received.size(), g.sink->received.size());
    for (size_t i = 0; i < g.sink->received.size(); ++i)
        EXPECT_THAT(valuesOf(whole.sink->received[i]), ::testing::ElementsAreArray(valuesOf(g.sink->received[i])));

    // After a reset the layer behaves as a fresh one, warm-up included.
    Graph again(separableRecord(timeTaps, featureTaps), true, set);
    // Feeds c + 1 frames of other data, more than the time taps span, so the reset has history to
    // clear.
    for (int i = 0; i < c + 1; ++i)
        again.feed(makeFrames(1, s.features, s.channels, frames[static_cast<size_t>(frameCount - 1 - i)]));
    again.layer->reset();
    // Clearing the sink lets the post-reset outputs be indexed like g's.
    again.sink->received.clear();
    for (int i = 0; i < frameCount; ++i)
        again.feed(makeFrames(1, s.features, s.channels, frames[static_cast<size_t>(i)]));
    ASSERT_EQ(again.sink->received.size(), g.sink->received.size());
    for (size_t i = 0; i < g.sink->received.size(); ++i)
        EXPECT_THAT(valuesOf(again.sink->received[i]), ::testing::ElementsAreArray(valuesOf(g.sink->received[i])));
}

// time taps, feature taps, features, channels. The last rows put the frame's value count
// and the channel count at and around the wide paths' vector widths (8 and 16 lanes, four
// vectors per block), with inner features and edge features both present.
INSTANTIATE_TEST_SUITE_P(
    Kernels, SeparableChannelConvLayerReference,
    ::testing::Combine(::testing::Values(SeparableSpec{1, 1, 4, 2}, SeparableSpec{2, 2, 5, 3},
                                         SeparableSpec{3, 3, 4, 2}, SeparableSpec{4, 5, 6, 1},
                                         SeparableSpec{5, 4, 3, 2}, SeparableSpec{6, 9, 4, 3},
                                         SeparableSpec{7, 1, 2, 2}, SeparableSpec{3, 6, 8, 4},
                                         SeparableSpec{2, 4, 64, 1}, SeparableSpec{3, 5, 33, 3},
                                         SeparableSpec{2, 3, 9, 16}, SeparableSpec{4, 7, 12, 17},
                                         SeparableSpec{1, 2, 40, 8}, SeparableSpec{5, 3, 3, 24}),
                       ::testing::ValuesIn(test::kInstructionSets)));

// The fixtures below use small integers: every product and sum is exact in float.
TEST(SeparableChannelConvLayerExamples, WarmUpSendsNothingThenTheTimeTapsLineUp)
{
    // c = 3: frame 0 is filtered but yields neither a frame nor an empty step.
    Graph g(separableRecord({1.0f, 10.0f, 100.0f}, {1.0f}));
    // feed returns false while the layer sends nothing.
    EXPECT_FALSE(g.feed(makeFrames(1, 1, 1, {1.0f})));
    EXPECT_TRUE(g.sink->events.empty());
    EXPECT_TRUE(g.feed(makeFrames(1, 1, 1, {2.0f})));
    EXPECT_TRUE(g.feed(makeFrames(1, 1, 1, {3.0f})));
    EXPECT_TRUE(g.feed(makeFrames(1, 1, 1, {4.0f})));
    // Four frames, one of warm-up, leave three outputs.
    ASSERT_EQ(g.sink->received.size(), 3u);
    EXPECT_THAT(valuesOf(g.sink->received[0]), ElementsAre(1.0f * 1 + 100.0f * 2));
    EXPECT_THAT(valuesOf(g.sink->received[1]), ElementsAre(1.0f * 2 + 10.0f * 1 + 100.0f * 3));
    EXPECT_THAT(valuesOf(g.sink->received[2]), ElementsAre(1.0f * 3 + 10.0f * 2 + 100.0f * 4));

    // c = 2: no warm-up; frame N uses tap 0 on frame N - 1 and tap 1 on frame N.
    Graph two(separableRecord({1.0f, 10.0f}, {1.0f}));
    two.feed(makeFrames(1, 1, 1, {1.0f}));
    two.feed(makeFrames(1, 1, 1, {2.0f}));
    ASSERT_EQ(two.sink->received.size(), 2u);
    EXPECT_THAT(valuesOf(two.sink->received[0]), ElementsAre(10.0f));
    EXPECT_THAT(valuesOf(two.sink->received[1]), ElementsAre(1.0f + 20.0f));

    // c = 1, d = 1: an element-wise product from the first frame on.
    Graph one(separableRecord({3.0f}, {-2.0f}));
    one.feed(makeFrames(1, 2, 2, {1.0f, 2.0f, 3.0f, 4.0f}));
    ASSERT_EQ(one.sink->received.size(), 1u);
    // Each value is multiplied by 3 and then by -2, e.g. 1 → -6 and 4 → -24.
    EXPECT_THAT(valuesOf(one.sink->received[0]), ElementsAre(-6.0f, -12.0f, -18.0f, -24.0f));
}

TEST(SeparableChannelConvLayerExamples, FeatureFilterIsCentred)
{
    // Feature f of the input holds 2^f (one channel), the time filter passes it through.
    const std::vector<float> tf = {1.0f, 2.0f, 4.0f, 8.0f};
    {
        SCOPED_TRACE("d = 3, h = 1");
        // Taps and inputs are distinct powers of two, so each expected sum shows exactly which tap
        // met which feature.
        const float k0 = 16.0f, k1 = 1.0f, k2 = 256.0f;
        Graph g(separableRecord({1.0f}, {k0, k1, k2}));
        g.feed(makeFrames(1, 4, 1, tf));
        ASSERT_EQ(g.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(g.sink->received[0]),
                    ElementsAre(k1 * tf[0] + k0 * tf[1], k1 * tf[1] + k0 * tf[2] + k2 * tf[0],
                                k1 * tf[2] + k0 * tf[3] + k2 * tf[1], k1 * tf[3] + k2 * tf[2]));
    }
    {
        SCOPED_TRACE("d = 2, h = 0");
        // With h = 0, tap 0 reads feature f and tap 1 reads feature f - 1, so even kernels lean
        // toward lower features.
        const float k0 = 1.0f, k1 = 16.0f;
        Graph g(separableRecord({1.0f}, {k0, k1}));
        g.feed(makeFrames(1, 4, 1, tf));
        ASSERT_EQ(g.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(g.sink->received[0]),
                    ElementsAre(k0 * tf[0], k0 * tf[1] + k1 * tf[0], k0 * tf[2] + k1 * tf[1], k0 * tf[3] + k1 * tf[2]));
    }
    {
        SCOPED_TRACE("taps at an offset of F or more contribute nothing");
        // Here h = 2, so tap j reads feature f + 2 - j. For f = 0, tap 1 reads feature 1; for f =
        // 1, tap 3 reads feature 0. Taps 0 and 4 always land outside two features.
        Graph g(separableRecord({1.0f}, {5.0f, 7.0f, 1.0f, 9.0f, 11.0f}));
        g.feed(makeFrames(1, 2, 1, {1.0f, 2.0f}));
        ASSERT_EQ(g.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(g.sink->received[0]), ElementsAre(1.0f + 7.0f * 2.0f, 2.0f + 9.0f * 1.0f));
    }
}

TEST(SeparableChannelConvLayerExamples, ChannelsAreNeverMixed)
{
    // Time tap 2 doubles channel 0's features to 2, 4, 8. The three ones then give 2 + 4, 2 + 4 +
    // 8 and 4 + 8. Channel 1 comes out exactly 100 times that, so no value crosses channels.
    Graph g(separableRecord({2.0f}, {1.0f, 1.0f, 1.0f}));
    g.feed(makeFrames(1, 3, 2, {1.0f, 100.0f, 2.0f, 200.0f, 4.0f, 400.0f}));
    ASSERT_EQ(g.sink->received.size(), 1u);
    EXPECT_THAT(valuesOf(g.sink->received[0]), ElementsAre(6.0f, 600.0f, 14.0f, 1400.0f, 12.0f, 1200.0f));
}

TEST(SeparableChannelConvLayerExamples, ZeroFramesChangeNothing)
{
    Graph g(separableRecord({1.0f, 10.0f, 100.0f}, {1.0f}));
    // An empty tensor sends nothing and does not count as a frame for the warm-up.
    EXPECT_FALSE(g.feed(Tensor({0, 1, 1})));
    // Frame 0 is still the first: it warms up and sends nothing.
    EXPECT_FALSE(g.feed(makeFrames(1, 1, 1, {1.0f})));
    EXPECT_TRUE(g.sink->events.empty());
}

TEST(SeparableChannelConvLayerExamples, LatencyIsTheConsumers)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    // Five time taps mean two warm-up frames, yet the layer reports zero latency for both
    // arguments tried.
    SeparableChannelConvLayer layer(layers, separableRecord({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, {1.0f}).stream());
    EXPECT_EQ(layer.latency(1), 0);
    EXPECT_EQ(layer.latency(3), 0);
}

TEST(SeparableChannelConvLayerRecord, RefusesKernelsWithoutValues)
{
    struct Row
    {
        const char* name;
        ByteWriter record;
    };
    // Writes the source name, then lets each row write its own pair of kernels.
    const auto make = [](auto&& writeKernels) {
        ByteWriter w;
        w.str("input");
        writeKernels(w);
        return w;
    };
    // Each row gives one kernel no values: rank 0, a zero length, or a zero inside a rank-2 shape.
    const std::vector<Row> rows = {
        {"time kernel of rank 0", make([](ByteWriter& w) { w.emptyTensor().tensor({1}, {1.0f}); })},
        {"time kernel [0]", make([](ByteWriter& w) { w.tensor({0}, {}).tensor({1}, {1.0f}); })},
        {"time kernel [2, 0]", make([](ByteWriter& w) { w.tensor({2, 0}, {}).tensor({1}, {1.0f}); })},
        {"feature kernel of rank 0", make([](ByteWriter& w) { w.tensor({1}, {1.0f}).emptyTensor(); })},
        {"feature kernel [0]", make([](ByteWriter& w) { w.tensor({1}, {1.0f}).tensor({0}, {}); })},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LayerMap layers;
        layers["input"] = std::make_shared<InputLayer>();
        EXPECT_THROW(SeparableChannelConvLayer(layers, row.record.stream()), std::invalid_argument);
        // A refused record must leave the input with no consumers, so construction may only
        // register once the record is accepted.
        EXPECT_TRUE(layers.at("input")->getConsumers().empty());
    }
}

TEST(SeparableChannelConvLayerRecord, RefusesARecordCutShort)
{
    const ByteWriter full = separableRecord({1.0f, 2.0f, 3.0f}, {4.0f, 5.0f});
    expectRecordReadExactly<SeparableChannelConvLayer>(full);
}

TEST(SeparableChannelConvLayerFrames, RefusesFramesOutsideTheLimits)
{
    Graph g(separableRecord({1.0f, 2.0f}, {1.0f, 1.0f, 1.0f}));
    // A rank-2 tensor is refused before any frame has been seen.
    EXPECT_THROW(g.layer->process(Tensor({4, 2}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor(), nullptr), std::invalid_argument);
    // This first frame, 4 features by 2 channels, fixes the shape that later frames must match.
    g.feed(makeFrames(1, 4, 2, std::vector<float>(8, 1.0f)));
    EXPECT_THROW(g.layer->process(Tensor({1, 5, 2}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor({1, 4, 3}), nullptr), std::invalid_argument);
    // Same value count of 8 as the accepted frame, but a different shape, so it is still refused.
    EXPECT_THROW(g.layer->process(Tensor({1, 2, 4}), nullptr), std::invalid_argument);
    // The refused calls left the layer's state usable: a matching frame still produces output.
    EXPECT_TRUE(g.feed(makeFrames(1, 4, 2, std::vector<float>(8, 1.0f))));
    // Two time taps mean no warm-up, so both accepted frames produced output.
    EXPECT_EQ(g.sink->received.size(), 2u);
}

TEST(SeparableChannelConvLayerShape, KeepsTheShapeAndRate)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    SeparableChannelConvLayer layer(layers, separableRecord({1.0f, 2.0f, 3.0f}, {1.0f}).stream());
    // The output shape equals the input shape.
    EXPECT_EQ(layer.outputShape({FrameShape{256, 16, 1, 2}}), (FrameShape{256, 16, 1, 2}));
    // A zero in either of the first two fields is refused.
    EXPECT_THROW(layer.outputShape({FrameShape{0, 16, 1, 1}}), std::invalid_argument);
    EXPECT_THROW(layer.outputShape({FrameShape{16, 0, 1, 1}}), std::invalid_argument);
    // A call with no input shape is refused.
    EXPECT_THROW(layer.outputShape({}), std::invalid_argument);
    // A ring of 3 x 2^30 floats does not fit int32.
    EXPECT_THROW(layer.outputShape({FrameShape{1 << 29, 2, 1, 1}}), std::invalid_argument);
}

} // namespace
} // namespace tovel

#include "network/TransposedConvLayer.h"

#include "network/ConvLayer.h"
#include "signal/VectorOps.h"
#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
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
using test::expectFrameNear;
using Expected = test::ExpectedFrame;
using Event = RecordingLayer::Event;
using ::testing::ElementsAre;

struct TransposedSpec
{
    int32_t kernelTime = 1;
    int32_t kernelFeature = 1;
    int32_t outputChannels = 1;
    int32_t inputChannels = 1;
    int8_t strideTime = 1;
    int8_t strideFeature = 1;
    int8_t startOffset = 0;
    bool withBias = true;
    int32_t features = 1;
};

void PrintTo(const TransposedSpec& s, std::ostream* os)
{
    *os << "kernel " << s.kernelTime << "x" << s.kernelFeature << ", channels " << s.inputChannels << "->"
        << s.outputChannels << ", stride " << int{s.strideTime} << "x" << int{s.strideFeature} << ", start "
        << int{s.startOffset} << (s.withBias ? ", bias" : ", no bias") << ", F " << s.features;
}

ByteWriter transposedRecord(const TransposedSpec& s, const std::vector<float>& weights, const std::vector<float>& bias)
{
    ByteWriter w;
    w.str("input").tensor({s.kernelTime, s.kernelFeature, s.outputChannels, s.inputChannels}, weights);
    if (s.withBias)
        w.tensor({s.outputChannels}, bias);
    else
        w.emptyTensor();
    // The dilation bytes are part of the record; the layer ignores them.
    w.i8(s.strideTime).i8(s.strideFeature).i8(3).i8(2).i8(s.startOffset);
    return w;
}

using Graph = test::LayerGraph<TransposedConvLayer>;

// The layer's formula, evaluated directly: output time m at feature f, channel co is the
// bias plus, for every input frame q and time tap t with q * strideTime + t = m and every
// input feature j and feature tap k with f = pos_j + k, 0 <= f and pos_j + k <=
// Fo - kernelFeature, the product of W[t][k][co][.] and Y_q[j][.]. Bound: recursive float
// summation, (terms + 2) * FLT_EPSILON * sum of |terms|.
Expected referenceTransposed(const TransposedSpec& s, const std::vector<float>& weights,
                             const std::vector<float>& bias, const std::vector<std::vector<float>>& frames,
                             int64_t m)
{
    const int64_t f = s.features;
    const int64_t outFeatures = f * s.strideFeature;
    const int64_t first = -((s.kernelFeature - s.strideFeature) / 2);
    const int64_t a = s.inputChannels;
    const int64_t b = s.outputChannels;

    std::vector<double> sum(static_cast<size_t>(outFeatures * b), 0.0);
    std::vector<double> sumAbs(sum.size(), 0.0);
    std::vector<int> terms(sum.size(), 1);
    if (s.withBias)
        for (int64_t o = 0; o < outFeatures; ++o)
            for (int64_t co = 0; co < b; ++co)
            {
                sum[o * b + co] = bias[co];
                sumAbs[o * b + co] = std::abs(bias[co]);
            }
    for (int64_t q = 0; q < static_cast<int64_t>(frames.size()); ++q)
    {
        const int64_t t = m - q * s.strideTime;
        if (t < 0 || t >= s.kernelTime)
            continue;
        for (int64_t j = 0; j < f; ++j)
            for (int64_t k = 0; k < s.kernelFeature; ++k)
            {
                const int64_t o = first + j * s.strideFeature + k;
                if (o < 0 || o > outFeatures - s.kernelFeature)
                    continue;
                for (int64_t co = 0; co < b; ++co)
                    for (int64_t ci = 0; ci < a; ++ci)
                    {
                        const double product =
                            double{weights[((t * s.kernelFeature + k) * b + co) * a + ci]} * frames[q][j * a + ci];
                        sum[o * b + co] += product;
                        sumAbs[o * b + co] += std::abs(product);
                        ++terms[o * b + co];
                    }
            }
    }
    Expected e{sum, sumAbs};
    for (size_t i = 0; i < sum.size(); ++i)
        e.bound[i] = (terms[i] + 2) * double{FLT_EPSILON} * sumAbs[i];
    return e;
}

class TransposedConvLayerReference : public ::testing::TestWithParam<std::tuple<TransposedSpec, InstructionSet>>
{
};

TEST_P(TransposedConvLayerReference, StreamMatchesDirectFormula)
{
    const auto [s, set] = GetParam();
    TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(set);
    std::mt19937 rng(4321);
    const auto weights =
        randomValues(static_cast<size_t>(s.kernelTime * s.kernelFeature * s.outputChannels * s.inputChannels), rng);
    const auto bias = randomValues(static_cast<size_t>(s.outputChannels), rng);
    constexpr int frameCount = 13; // wraps every ring in the table several times
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < frameCount; ++i)
        frames.push_back(randomValues(static_cast<size_t>(s.features * s.inputChannels), rng));

    // A consumer that never accepts: every call forwards everything queued, so the
    // recorder sees every output time from max(0, startOffset) on, in order.
    Graph g(transposedRecord(s, weights, bias), false, set);
    for (int i = 0; i < frameCount; ++i)
        EXPECT_FALSE(g.feed(makeFrames(1, s.features, s.inputChannels, frames[static_cast<size_t>(i)])));

    const int64_t firstTime = std::max<int64_t>(0, s.startOffset);
    const int64_t lastTime = int64_t{frameCount} * s.strideTime; // exclusive
    ASSERT_EQ(static_cast<int64_t>(g.sink->received.size()), std::max<int64_t>(0, lastTime - firstTime));
    for (int64_t m = firstTime; m < lastTime; ++m)
    {
        SCOPED_TRACE("output time " + std::to_string(m));
        expectFrameNear(g.sink->received[static_cast<size_t>(m - firstTime)],
                        {1, s.features * s.strideFeature, s.outputChannels},
                        referenceTransposed(s, weights, bias, frames, m));
    }

    // An accepting consumer: the same frames, one per input frame, the rest waiting;
    // all frames in one tensor give the same result as frame by frame.
    Graph one(transposedRecord(s, weights, bias), true, set);
    Graph whole(transposedRecord(s, weights, bias), true, set);
    std::vector<float> all;
    for (int i = 0; i < frameCount; ++i)
    {
        one.feed(makeFrames(1, s.features, s.inputChannels, frames[static_cast<size_t>(i)]));
        all.insert(all.end(), frames[static_cast<size_t>(i)].begin(), frames[static_cast<size_t>(i)].end());
    }
    whole.feed(makeFrames(frameCount, s.features, s.inputChannels, all));
    ASSERT_EQ(one.sink->events, whole.sink->events);
    ASSERT_LE(one.sink->received.size(), g.sink->received.size());
    for (size_t i = 0; i < one.sink->received.size(); ++i)
    {
        EXPECT_THAT(valuesOf(one.sink->received[i]),
                    ::testing::ElementsAreArray(valuesOf(g.sink->received[i])));
        EXPECT_THAT(valuesOf(whole.sink->received[i]),
                    ::testing::ElementsAreArray(valuesOf(g.sink->received[i])));
    }

    // After a reset the layer behaves as a fresh one: nothing left from before.
    Graph again(transposedRecord(s, weights, bias), false, set);
    for (int i = 0; i < 4; ++i)
        again.feed(makeFrames(1, s.features, s.inputChannels, frames[static_cast<size_t>(frameCount - 1 - i)]));
    again.layer->reset();
    again.sink->received.clear();
    for (int i = 0; i < frameCount; ++i)
        again.feed(makeFrames(1, s.features, s.inputChannels, frames[static_cast<size_t>(i)]));
    ASSERT_EQ(again.sink->received.size(), g.sink->received.size());
    for (size_t i = 0; i < g.sink->received.size(); ++i)
        EXPECT_THAT(valuesOf(again.sink->received[i]), ::testing::ElementsAreArray(valuesOf(g.sink->received[i])));
}

// kernelTime, kernelFeature, out, in, strideTime, strideFeature, startOffset, bias,
// features.
// The rows from 1x4, 32 <- 64 on have channel counts at and around the vector widths of
// the wide paths (8 and 16 lanes, two vectors per block, four partial sums, one output
// channel). The last six give runs of inner features (all meeting the same taps) longer than the
// wide paths' blocks of neighbouring features and not a multiple of them, with channel
// remainders, more taps than one block of four, and one output channel over many features.
INSTANTIATE_TEST_SUITE_P(
    Kernels, TransposedConvLayerReference,
    ::testing::Combine(::testing::Values(TransposedSpec{4, 2, 2, 3, 2, 2, 0, true, 4},
                                         TransposedSpec{3, 3, 3, 2, 2, 1, 1, true, 5},
                                         TransposedSpec{1, 4, 2, 2, 3, 2, 0, true, 4},
                                         TransposedSpec{2, 1, 1, 4, 1, 1, -2, false, 3},
                                         TransposedSpec{5, 3, 2, 1, 2, 3, 3, true, 2},
                                         TransposedSpec{2, 5, 3, 3, 2, 1, 0, false, 6},
                                         TransposedSpec{3, 2, 1, 1, 3, 1, 4, true, 1},
                                         TransposedSpec{2, 6, 2, 2, 2, 2, -1, true, 3},
                                         TransposedSpec{1, 4, 32, 64, 1, 2, 0, true, 8},
                                         TransposedSpec{2, 4, 16, 21, 2, 2, 0, false, 6},
                                         TransposedSpec{1, 4, 1, 32, 1, 2, 0, true, 9},
                                         TransposedSpec{1, 3, 1, 13, 1, 1, 0, true, 5},
                                         TransposedSpec{2, 3, 19, 7, 2, 1, 1, true, 5},
                                         TransposedSpec{1, 2, 48, 9, 1, 1, 0, true, 4},
                                         TransposedSpec{1, 4, 24, 5, 1, 2, 0, true, 17},
                                         TransposedSpec{1, 6, 16, 3, 1, 1, 0, true, 20},
                                         TransposedSpec{2, 9, 17, 4, 1, 3, 0, true, 11},
                                         TransposedSpec{1, 4, 40, 6, 2, 2, 1, false, 15},
                                         TransposedSpec{1, 4, 1, 20, 1, 2, 0, false, 23},
                                         TransposedSpec{2, 5, 1, 35, 1, 1, 0, true, 19}),
                       ::testing::ValuesIn(test::kInstructionSets)));

// On the portable path the layer's float result is fixed by its order of accumulation:
// every ring element
// starts at 0 and gets one float addition per (input frame, input feature, feature tap)
// that reaches it, in that order, each adding the kit's dot product over the input
// channels; the bias comes last. This reference follows that order, so the layer must
// match it bit for bit.
std::vector<float> exactTransposed(const TransposedSpec& s, const std::vector<float>& weights,
                                   const std::vector<float>& bias, const std::vector<std::vector<float>>& frames,
                                   int64_t m)
{
    const int64_t f = s.features;
    const int64_t outFeatures = f * s.strideFeature;
    const int64_t first = -((s.kernelFeature - s.strideFeature) / 2);
    const int32_t a = s.inputChannels;
    const int64_t b = s.outputChannels;
    std::vector<float> out(static_cast<size_t>(outFeatures * b), 0.0f);
    for (int64_t q = 0; q < static_cast<int64_t>(frames.size()); ++q)
    {
        const int64_t t = m - q * s.strideTime;
        if (t < 0 || t >= s.kernelTime)
            continue;
        for (int64_t j = 0; j < f; ++j)
            for (int64_t k = 0; k < s.kernelFeature; ++k)
            {
                const int64_t o = first + j * s.strideFeature + k;
                if (o < 0 || o > outFeatures - s.kernelFeature)
                    continue;
                for (int64_t co = 0; co < b; ++co)
                {
                    float v = 0.0f;
                    EXPECT_EQ(dotProduct(&weights[static_cast<size_t>(((t * s.kernelFeature + k) * b + co) * a)],
                                         &frames[static_cast<size_t>(q)][static_cast<size_t>(j * a)], a, &v),
                              status::ok);
                    out[static_cast<size_t>(o * b + co)] += v;
                }
            }
    }
    if (s.withBias)
        for (int64_t o = 0; o < outFeatures; ++o)
            for (int64_t co = 0; co < b; ++co)
                out[static_cast<size_t>(o * b + co)] = bias[static_cast<size_t>(co)] + out[static_cast<size_t>(o * b + co)];
    return out;
}

TEST(TransposedConvLayerExactOrder, StreamMatchesTheFixedSummationOrderBitForBit)
{
    // Input channel counts below, at and around multiples of the dot product's eight
    // partial sums, output channel counts around the widths a vectorised loop works in,
    // overlapping feature taps, rings longer and shorter than the stride.
    const std::vector<TransposedSpec> rows = {
        {2, 4, 32, 32, 1, 1, 0, true, 37},  {2, 4, 16, 32, 1, 1, 0, false, 20}, {3, 3, 19, 7, 2, 1, 1, true, 13},
        {1, 5, 33, 5, 1, 3, 0, true, 9},    {4, 2, 5, 13, 2, 2, -1, true, 12},  {3, 6, 1, 9, 3, 2, 2, true, 11},
        {2, 7, 24, 4, 1, 1, 0, true, 4},    {1, 1, 15, 17, 3, 1, 0, true, 3},   {5, 3, 20, 12, 2, 3, 3, false, 7},
        {2, 1, 48, 2, 1, 1, 0, true, 6},    {3, 4, 8, 16, 1, 2, 0, true, 10},
    };
    std::mt19937 rng(91);
    for (const TransposedSpec& s : rows)
    {
        SCOPED_TRACE(::testing::PrintToString(s));
        const auto weights = randomValues(
            static_cast<size_t>(s.kernelTime * s.kernelFeature * s.outputChannels * s.inputChannels), rng);
        const auto bias = randomValues(static_cast<size_t>(s.outputChannels), rng);
        constexpr int frameCount = 29;
        std::vector<std::vector<float>> frames;
        for (int i = 0; i < frameCount; ++i)
            frames.push_back(randomValues(static_cast<size_t>(s.features * s.inputChannels), rng, -4.0f, 4.0f));

        Graph g(transposedRecord(s, weights, bias), false, InstructionSet::portable);
        for (int i = 0; i < frameCount; ++i)
            g.feed(makeFrames(1, s.features, s.inputChannels, frames[static_cast<size_t>(i)]));
        const int64_t firstTime = std::max<int64_t>(0, s.startOffset);
        const int64_t lastTime = int64_t{frameCount} * s.strideTime; // exclusive
        ASSERT_EQ(static_cast<int64_t>(g.sink->received.size()), std::max<int64_t>(0, lastTime - firstTime));
        for (int64_t m = firstTime; m < lastTime; ++m)
        {
            const Tensor& got = g.sink->received[static_cast<size_t>(m - firstTime)];
            const std::vector<float> expected = exactTransposed(s, weights, bias, frames, m);
            ASSERT_EQ(static_cast<size_t>(got.elementCount()), expected.size()) << "output time " << m;
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(std::memcmp(got.values() + i, &expected[i], sizeof(float)), 0)
                    << "output time " << m << ", element " << i << ": got " << got.values()[i] << ", expected "
                    << expected[i];
        }
    }
}

// The fixtures below use small integers: every product and sum is exact in float. One
// input channel and one output channel; weights[t] is the value of time tap t.
ByteWriter scalarRecord(int32_t kernelTime, int8_t strideTime, int8_t startOffset, std::vector<float> timeTaps,
                        std::vector<float> bias = {})
{
    TransposedSpec s{kernelTime, 1, 1, 1, strideTime, 1, startOffset, !bias.empty(), 1};
    return transposedRecord(s, timeTaps, bias);
}

Tensor scalarFrame(float v) { return makeFrames(1, 1, 1, {v}); }

TEST(TransposedConvLayerQueue, AcceptingConsumerGetsOneFramePerCall)
{
    // strideTime 2, kernelTime 4: tap t of input frame q lands on output time 2q + t.
    Graph g(scalarRecord(4, 2, 0, {1.0f, 10.0f, 100.0f, 1000.0f}), true);
    EXPECT_TRUE(g.feed(scalarFrame(1.0f)));
    EXPECT_THAT(g.sink->events, ElementsAre(Event::frame)); // time 0
    g.layer->emptyStep();
    EXPECT_THAT(g.sink->events, ElementsAre(Event::frame, Event::frame, Event::emptyStep)); // time 1
    EXPECT_TRUE(g.feed(scalarFrame(2.0f)));
    ASSERT_EQ(g.sink->received.size(), 3u);
    EXPECT_THAT(valuesOf(g.sink->received[0]), ElementsAre(1.0f));
    EXPECT_THAT(valuesOf(g.sink->received[1]), ElementsAre(10.0f));
    // Time 2: input frame 1 through tap 0 plus input frame 0 through tap 2.
    EXPECT_THAT(valuesOf(g.sink->received[2]), ElementsAre(2.0f * 1.0f + 1.0f * 100.0f));
    // Time 3 waits for the next call.
    g.layer->emptyStep();
    ASSERT_EQ(g.sink->received.size(), 4u);
    EXPECT_THAT(valuesOf(g.sink->received[3]), ElementsAre(2.0f * 10.0f + 1.0f * 1000.0f));
    // An empty step with nothing queued only passes the step on.
    g.layer->emptyStep();
    EXPECT_EQ(g.sink->received.size(), 4u);
    EXPECT_EQ(g.sink->emptySteps, 3);
}

TEST(TransposedConvLayerQueue, RefusingConsumerGetsEverythingQueued)
{
    Graph g(scalarRecord(4, 2, 0, {1.0f, 10.0f, 100.0f, 1000.0f}), false);
    EXPECT_FALSE(g.feed(scalarFrame(1.0f)));
    EXPECT_THAT(g.sink->events, ElementsAre(Event::frame, Event::frame));
    g.layer->emptyStep();
    EXPECT_THAT(g.sink->events, ElementsAre(Event::frame, Event::frame, Event::emptyStep));
}

TEST(TransposedConvLayerQueue, StopsAfterAFrameThatAnyConsumerAccepted)
{
    Graph g(scalarRecord(2, 2, 0, {1.0f, 10.0f}), false);
    RecordingLayer accepting(true);
    g.layer->addConsumer(&accepting);
    EXPECT_TRUE(g.feed(scalarFrame(1.0f)));
    // Both consumers get time 0; time 1 waits because the second one accepted.
    EXPECT_EQ(g.sink->received.size(), 1u);
    EXPECT_EQ(accepting.received.size(), 1u);
    g.layer->emptyStep();
    EXPECT_EQ(g.sink->received.size(), 2u);
    EXPECT_EQ(accepting.received.size(), 2u);
    EXPECT_THAT(g.sink->events, ElementsAre(Event::frame, Event::frame, Event::emptyStep));
}

TEST(TransposedConvLayerQueue, StartOffsetDropsTheFirstOutputTimes)
{
    {
        SCOPED_TRACE("strideTime 2, kernelTime 3, startOffset 1");
        Graph g(scalarRecord(3, 2, 1, {1.0f, 10.0f, 100.0f}), false);
        g.feed(scalarFrame(1.0f));
        ASSERT_EQ(g.sink->received.size(), 1u); // time 1 only
        EXPECT_THAT(valuesOf(g.sink->received[0]), ElementsAre(10.0f));
        g.feed(scalarFrame(2.0f));
        ASSERT_EQ(g.sink->received.size(), 3u); // times 2 and 3
        EXPECT_THAT(valuesOf(g.sink->received[1]), ElementsAre(2.0f + 100.0f));
        // Time 3 reuses the ring frame of the dropped time 0, which was cleared.
        EXPECT_THAT(valuesOf(g.sink->received[2]), ElementsAre(20.0f));
        g.feed(scalarFrame(3.0f));
        ASSERT_EQ(g.sink->received.size(), 5u);
        EXPECT_THAT(valuesOf(g.sink->received[3]), ElementsAre(3.0f + 200.0f));
    }
    {
        SCOPED_TRACE("strideTime 2, startOffset 3");
        Graph g(scalarRecord(2, 2, 3, {1.0f, 10.0f}), false);
        g.feed(scalarFrame(1.0f));
        EXPECT_TRUE(g.sink->received.empty());
        g.feed(scalarFrame(2.0f));
        ASSERT_EQ(g.sink->received.size(), 1u); // time 3
        EXPECT_THAT(valuesOf(g.sink->received[0]), ElementsAre(20.0f));
        g.feed(scalarFrame(3.0f));
        ASSERT_EQ(g.sink->received.size(), 3u); // times 4 and 5
        EXPECT_THAT(valuesOf(g.sink->received[1]), ElementsAre(3.0f));
        EXPECT_THAT(valuesOf(g.sink->received[2]), ElementsAre(30.0f));
    }
}

TEST(TransposedConvLayerQueue, ShortKernelLeavesOnlyBiasInTheLaterFrames)
{
    // kernelTime 1, strideTime 3: each input reaches time T only.
    Graph g(scalarRecord(1, 3, 0, {2.0f}, {0.5f}), false);
    for (float v : {1.0f, 4.0f})
        g.feed(scalarFrame(v));
    ASSERT_EQ(g.sink->received.size(), 6u);
    const float expected[] = {2.5f, 0.5f, 0.5f, 8.5f, 0.5f, 0.5f};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_THAT(valuesOf(g.sink->received[i]), ElementsAre(expected[i])) << "time " << i;
}

// Input feature j holds 2^j and the kernel is all ones: each output is the exact sum of
// the input features that reach it.
float featureSum(std::initializer_list<int> features)
{
    float sum = 0.0f;
    for (int f : features)
        sum += std::ldexp(1.0f, f);
    return sum;
}

TEST(TransposedConvLayerFeatures, FeatureTapsStopAtFoMinusKernelFeature)
{
    const std::vector<float> powers = {1.0f, 2.0f, 4.0f, 8.0f};
    const float b = 0.25f;
    {
        SCOPED_TRACE("kernelFeature 2, strideFeature 2");
        Graph g(transposedRecord(TransposedSpec{1, 2, 1, 1, 1, 2, 0, true, 4}, {1.0f, 1.0f}, {b}), false);
        g.feed(makeFrames(1, 4, 1, powers));
        ASSERT_EQ(g.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(g.sink->received[0]),
                    ElementsAre(featureSum({0}) + b, featureSum({0}) + b, featureSum({1}) + b, featureSum({1}) + b,
                                featureSum({2}) + b, featureSum({2}) + b, featureSum({3}) + b, b));
    }
    {
        SCOPED_TRACE("kernelFeature 4, strideFeature 2");
        Graph g(transposedRecord(TransposedSpec{1, 4, 1, 1, 1, 2, 0, true, 4}, {1.0f, 1.0f, 1.0f, 1.0f}, {b}), false);
        g.feed(makeFrames(1, 4, 1, powers));
        ASSERT_EQ(g.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(g.sink->received[0]),
                    ElementsAre(featureSum({0}) + b, featureSum({0, 1}) + b, featureSum({0, 1}) + b,
                                featureSum({1, 2}) + b, featureSum({1, 2}) + b, b, b, b));
    }
}

TEST(TransposedConvLayerQueue, ResetDiscardsQueuedFrames)
{
    Graph g(scalarRecord(4, 2, 0, {1.0f, 10.0f, 100.0f, 1000.0f}), true);
    g.feed(scalarFrame(7.0f)); // time 1 stays queued
    g.layer->reset();
    g.sink->received.clear();
    g.feed(scalarFrame(1.0f));
    g.layer->emptyStep();
    ASSERT_EQ(g.sink->received.size(), 2u);
    EXPECT_THAT(valuesOf(g.sink->received[0]), ElementsAre(1.0f));
    EXPECT_THAT(valuesOf(g.sink->received[1]), ElementsAre(10.0f));
}

TEST(TransposedConvLayerQueue, BehindAConvOfTheSameStrideGivesOneFramePerInputFrame)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    ByteWriter down;
    down.str("input").tensor({1, 1, 1, 1}, {1.0f}).emptyTensor().i8(2).i8(1).i8(1).i8(1).i8(0);
    layers["down"] = std::make_shared<ConvLayer>(layers, down.stream());
    ByteWriter up;
    up.str("down").tensor({2, 1, 1, 1}, {1.0f, 1.0f}).emptyTensor().i8(2).i8(1).i8(1).i8(1).i8(0);
    auto layer = std::make_shared<TransposedConvLayer>(layers, up.stream());
    layers["up"] = layer;
    RecordingLayer recorder(true);
    layer->addConsumer(&recorder);

    for (int i = 0; i < 8; ++i)
    {
        layers.at("input")->process(scalarFrame(static_cast<float>(i)), nullptr);
        EXPECT_EQ(recorder.received.size(), static_cast<size_t>(i + 1)) << "input frame " << i;
    }
    // Frames 0, 2, 4, 6 pass the stride-2 conv; each is held for two output times.
    const float expected[] = {0, 0, 2, 2, 4, 4, 6, 6};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_THAT(valuesOf(recorder.received[i]), ElementsAre(expected[i])) << "time " << i;
}

class ScaleProbe : public BaseLayer
{
public:
    int32_t latency(int32_t frameScale) override
    {
        askedScale = frameScale;
        return 0;
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }
    int32_t askedScale = -1;
};

TEST(TransposedConvLayerLatency, DividesTheScaleAndAddsTheStartOffset)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    TransposedConvLayer layer(layers, scalarRecord(1, 2, 3, {1.0f}).stream());
    ScaleProbe probe;
    layer.addConsumer(&probe);
    EXPECT_EQ(layer.latency(1), 3);
    EXPECT_EQ(probe.askedScale, 0);
    EXPECT_EQ(layer.latency(4), 4 * 3);
    EXPECT_EQ(probe.askedScale, 2);
}

TEST(TransposedConvLayerLatency, RefusesAStartOffsetTermBeyondInt32)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    constexpr int32_t kLargeScale = 1 << 30;
    TransposedConvLayer layer(layers, scalarRecord(1, 2, 2, {1.0f}).stream());
    EXPECT_THROW(layer.latency(kLargeScale), std::invalid_argument); // 2 x 2^30
    EXPECT_EQ(layer.latency(kLargeScale - 1), 2 * (kLargeScale - 1));
}

ByteWriter withBody(const std::vector<int32_t>& shape, size_t values, const std::vector<int32_t>& biasShape,
                    size_t biasValues, std::vector<int8_t> bytes)
{
    ByteWriter w;
    w.str("input").tensor(shape, std::vector<float>(values, 0.5f)).tensor(biasShape, std::vector<float>(biasValues, 1.0f));
    for (int8_t b : bytes)
        w.i8(b);
    return w;
}

TEST(TransposedConvLayerRecord, RefusesRecordsOutsideTheLimits)
{
    struct Row
    {
        const char* name;
        ByteWriter record;
    };
    const std::vector<Row> rows = {
        {"weights of rank 3", withBody({2, 2, 2}, 8, {2}, 2, {1, 1, 1, 1, 0})},
        {"weights of rank 0", withBody({}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"kernelTime 0", withBody({0, 2, 1, 1}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"kernelFeature 0", withBody({2, 0, 1, 1}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"outputChannels 0", withBody({2, 2, 0, 1}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"inputChannels 0", withBody({2, 2, 1, 0}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"strideTime 0", withBody({1, 1, 1, 1}, 1, {}, 0, {0, 1, 1, 1, 0})},
        {"strideTime -3", withBody({1, 1, 1, 1}, 1, {}, 0, {-3, 1, 1, 1, 0})},
        {"strideFeature 0", withBody({1, 1, 1, 1}, 1, {}, 0, {1, 0, 1, 1, 0})},
        {"bias of 2 for 3 channels", withBody({1, 1, 3, 1}, 3, {2}, 2, {1, 1, 1, 1, 0})},
        {"bias sized by the input channels", withBody({1, 1, 2, 3}, 6, {3}, 3, {1, 1, 1, 1, 0})},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LayerMap layers;
        layers["input"] = std::make_shared<InputLayer>();
        EXPECT_THROW(TransposedConvLayer(layers, row.record.stream()), std::invalid_argument);
        EXPECT_TRUE(layers.at("input")->getConsumers().empty());
    }
    // The dilation bytes are never used, so their values are not checked.
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    EXPECT_NO_THROW(TransposedConvLayer(layers, withBody({1, 1, 1, 1}, 1, {}, 0, {1, 1, 0, -5, 0}).stream()));
}

TEST(TransposedConvLayerRecord, RefusesARecordCutShort)
{
    const ByteWriter full = transposedRecord(TransposedSpec{2, 2, 2, 1, 2, 1, 0, true, 4}, std::vector<float>(8, 1.0f),
                                             {1.0f, 2.0f});
    expectRecordReadExactly<TransposedConvLayer>(full);
}

TEST(TransposedConvLayerFrames, RefusesFramesOutsideTheLimits)
{
    Graph g(transposedRecord(TransposedSpec{2, 2, 1, 2, 1, 2, 0, false, 4}, std::vector<float>(8, 1.0f), {}), false);
    // Features whose upsampled count leaves int32.
    EXPECT_THROW(g.layer->process(Tensor({0, (1 << 30) + 1, 2}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor({4, 2}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor(), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor({1, 4, 1}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->processFrame(Tensor({1, 4, 3})), std::invalid_argument);
    EXPECT_FALSE(g.feed(makeFrames(1, 4, 2, std::vector<float>(8, 1.0f))));
    EXPECT_THROW(g.layer->process(Tensor({1, 5, 2}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->processFrame(Tensor({1, 3, 2})), std::invalid_argument);
    g.feed(makeFrames(1, 4, 2, std::vector<float>(8, 1.0f)));
    EXPECT_EQ(g.sink->received.size(), 2u);
}

TEST(TransposedConvLayerShape, MultipliesFeaturesAndRate)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    TransposedConvLayer layer(
        layers, transposedRecord(TransposedSpec{2, 4, 5, 3, 2, 2, 0, false, 1}, std::vector<float>(2 * 4 * 5 * 3, 1.0f), {})
                    .stream());

    EXPECT_EQ(layer.outputShape({FrameShape{128, 3, 1, 2}}), (FrameShape{256, 5, 1, 1}));
    EXPECT_EQ(layer.outputShape({FrameShape{8, 3, 1, 3}}), (FrameShape{16, 5, 2, 3}));
    EXPECT_THROW(layer.outputShape({FrameShape{8, 4, 1, 1}}), std::invalid_argument);
    EXPECT_THROW(layer.outputShape({FrameShape{0, 3, 1, 1}}), std::invalid_argument);
    EXPECT_THROW(layer.outputShape({}), std::invalid_argument);
    EXPECT_THROW(layer.outputShape({FrameShape{(1 << 30) + 1, 3, 1, 1}}), std::invalid_argument);
    // Frames of 2^28 x 5 floats fit int32, a ring of two of them does not.
    EXPECT_THROW(layer.outputShape({FrameShape{1 << 27, 3, 1, 1}}), std::invalid_argument);
    EXPECT_THROW(layer.outputShape({FrameShape{8, 3, std::numeric_limits<int64_t>::max() / 2 + 1, 1}}),
                 std::invalid_argument);
}

} // namespace
} // namespace tovel

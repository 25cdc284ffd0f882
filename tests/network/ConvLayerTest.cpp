/*
 * Tests ConvLayer, a streaming convolution over frames of features by channels. Each test builds
 * the layer's binary record with ByteWriter, feeds frames one at a time through a LayerGraph, and
 * compares what the recording consumer receives with references computed here. ConvSpec drives
 * everything: convRecord serialises it, and isDue predicts which input frames yield an output
 * under the time stride and start offset. Two references compute the expected values:
 * referenceConv within a float error bound, and exactConv bit for bit in the portable path's
 * summation order. Further tests cover hand-worked examples, latency arithmetic and its int32
 * limits, records and frames the layer must refuse, output shapes, and that dilation allocates no
 * zero-filled kernel.
 */
#include "network/ConvLayer.h"

#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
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

// One convolution case. convRecord writes every field except features into the layer's record.
// features only sets the width of the frames the tests build and the references read. The defaults
// are a 1x1 kernel on one channel, stride and dilation 1, no offset, with bias.
struct ConvSpec
{
    int32_t kernelTime = 1;
    int32_t kernelFeature = 1;
    int32_t inputChannels = 1;
    int32_t outputChannels = 1;
    int8_t strideTime = 1;
    int8_t strideFeature = 1;
    int8_t dilationTime = 1;
    int8_t dilationFeature = 1;
    int8_t startOffset = 0;
    bool withBias = true;
    int32_t features = 1;
};

// gtest calls this to print a ConvSpec in parameter names and traces. The int8 fields go through
// int{} so they print as numbers rather than characters.
void PrintTo(const ConvSpec& s, std::ostream* os)
{
    *os << "kernel " << s.kernelTime << "x" << s.kernelFeature << ", channels " << s.inputChannels << "->"
        << s.outputChannels << ", stride " << int{s.strideTime} << "x" << int{s.strideFeature} << ", dilation "
        << int{s.dilationTime} << "x" << int{s.dilationFeature} << ", start " << int{s.startOffset}
        << (s.withBias ? ", bias" : ", no bias") << ", F " << s.features;
}

// Writes fields in the order the layer reads them: the input layer's name, then the weight tensor
// shaped [kernelTime][kernelFeature][in][out], then the bias tensor or an empty tensor when
// withBias is false, then the five int8 fields. The weight and bias vectors are given as many
// values as those shapes call for.
ByteWriter convRecord(const ConvSpec& s, const std::vector<float>& weights, const std::vector<float>& bias)
{
    ByteWriter w;
    w.str("input").tensor({s.kernelTime, s.kernelFeature, s.inputChannels, s.outputChannels}, weights);
    if (s.withBias)
        w.tensor({s.outputChannels}, bias);
    else
        w.emptyTensor();
    w.i8(s.strideTime).i8(s.strideFeature).i8(s.dilationTime).i8(s.dilationFeature).i8(s.startOffset);
    return w;
}

using Graph = test::LayerGraph<ConvLayer>;

// Wraps frame i of a stream as a tensor of one frame, features by channels.
Tensor frameAt(const std::vector<std::vector<float>>& frames, size_t i, int32_t features, int32_t channels)
{
    return makeFrames(1, features, channels, frames[i]);
}

// The layer's formula, evaluated directly on the undilated kernel: output frame N,
// feature j, channel co sums W[i][jj][ci][co] * X[N - KT + 1 + i*dT][pos_j + jj*dF][ci]
// over the taps with 0 <= pos_j + jj*dF <= F - KF (KT, KF the dilated lengths), plus bias.
// Each value carries the error bound of float summation in any order, fused or not:
// (terms + 2) * FLT_EPSILON * sum of |terms|.
Expected referenceConv(const ConvSpec& s, const std::vector<float>& weights, const std::vector<float>& bias,
                       const std::vector<std::vector<float>>& frames, int64_t n)
{
    // Dilation spreads the taps: 3 taps at dilation 2 cover (3-1)*2+1 = 5 positions.
    const int64_t dilatedTime = (s.kernelTime - 1) * s.dilationTime + 1;
    const int64_t dilatedFeature = (s.kernelFeature - 1) * s.dilationFeature + 1;
    const int64_t f = s.features;
    const int64_t outFeatures = f / s.strideFeature;
    // The first feature tap of output 0 sits before feature 0 by half the excess of the dilated
    // kernel over the stride. kernelFeature 3 at stride 1 gives -(2/2) = -1, so output j covers
    // positions j-1..j+1. A kernel of 2 at stride 2 gives 0.
    const int64_t first = -((dilatedFeature - s.strideFeature) / 2);
    const int64_t a = s.inputChannels;
    const int64_t b = s.outputChannels;

    Expected e;
    e.value.assign(static_cast<size_t>(outFeatures * b), 0.0);
    e.bound.assign(e.value.size(), 0.0);
    for (int64_t j = 0; j < outFeatures; ++j)
        for (int64_t co = 0; co < b; ++co)
        {
            // The bias counts as the first term, both of the sum and of the bound.
            double sum = s.withBias ? bias[co] : 0.0;
            double sumAbs = std::abs(sum);
            int terms = 1;
            for (int64_t i = 0; i < s.kernelTime; ++i)
            {
                // Time tap i reads frame n - dilatedTime + 1 + i*dilationTime, and the last tap is
                // frame n itself. Taps before frame 0 would read zeros, so they add nothing and
                // are skipped.
                const int64_t m = n - dilatedTime + 1 + i * s.dilationTime;
                if (m < 0)
                    continue;
                for (int64_t jj = 0; jj < s.kernelFeature; ++jj)
                {
                    const int64_t tap = jj * s.dilationFeature;
                    const int64_t position = first + j * s.strideFeature + tap;
                    // Positions above F - dilatedFeature are skipped even when they lie inside the
                    // frame. With F 8 and kernelFeature 3 the cap is 5, so output 7 (positions
                    // 6..8) gets the bias alone.
                    if (position < 0 || position > f - dilatedFeature)
                        continue;
                    for (int64_t ci = 0; ci < a; ++ci)
                    {
                        // Weights are indexed [time tap][feature tap][input channel][output
                        // channel], matching the shape convRecord writes.
                        const double w = weights[((i * s.kernelFeature + jj) * a + ci) * b + co];
                        const double x = frames[m][position * a + ci];
                        sum += w * x;
                        sumAbs += std::abs(w * x);
                        ++terms;
                    }
                }
            }
            e.value[j * b + co] = sum;
            // Example: bias plus two products gives terms 3, so the bound is 5 * FLT_EPSILON times
            // the sum of the three magnitudes.
            e.bound[j * b + co] = (terms + 2) * double{FLT_EPSILON} * sumAbs;
        }
    return e;
}

bool isDue(const ConvSpec& s, int64_t n)
{
    // A frame yields an output only from startOffset on, and then every strideTime frames.
    // startOffset -1 with strideTime 2 gives frames 1, 3, 5; startOffset 3 with stride 1 gives
    // frames 3 onward. The left operand of % is never negative once the first test passes.
    return n >= s.startOffset && (n - s.startOffset) % s.strideTime == 0;
}

// Each spec runs on each instruction set in test::kInstructionSets. The body skips sets the
// machine lacks.
class ConvLayerReference : public ::testing::TestWithParam<std::tuple<ConvSpec, InstructionSet>>
{
};

TEST_P(ConvLayerReference, StreamMatchesDirectFormula)
{
    const auto [s, set] = GetParam();
    TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(set);
    // A fixed seed gives the same weights and frames on every run, so a failure repeats.
    std::mt19937 rng(1234);
    const auto weights =
        randomValues(static_cast<size_t>(s.kernelTime * s.kernelFeature * s.inputChannels * s.outputChannels), rng);
    const auto bias = randomValues(static_cast<size_t>(s.outputChannels), rng);
    constexpr int frameCount = 23; // wraps every ring in the table several times
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < frameCount; ++i)
        frames.push_back(randomValues(static_cast<size_t>(s.features * s.inputChannels), rng));

    // feed reports whether the layer forwarded an output frame. A frame that is not due must reach
    // the consumer as an empty step instead.
    Graph g(convRecord(s, weights, bias), true, set);
    std::vector<Event> expectedEvents;
    for (int i = 0; i < frameCount; ++i)
    {
        const bool forwarded = g.feed(frameAt(frames, static_cast<size_t>(i), s.features, s.inputChannels));
        EXPECT_EQ(forwarded, isDue(s, i)) << "frame " << i;
        expectedEvents.push_back(isDue(s, i) ? Event::frame : Event::emptyStep);
    }
    ASSERT_EQ(g.sink->events, expectedEvents);

    // Checked after the whole stream: the recorder's copies must not have been changed
    // by later frames.
    size_t k = 0;
    for (int i = 0; i < frameCount; ++i)
    {
        if (!isDue(s, i))
            continue;
        SCOPED_TRACE("frame " + std::to_string(i));
        // Outputs carry F / strideFeature features, rounded down, and outputChannels channels.
        expectFrameNear(g.sink->received[k++], {1, s.features / s.strideFeature, s.outputChannels},
                        referenceConv(s, weights, bias, frames, i));
    }

    // All frames in one tensor give the same frames, bit for bit.
    Graph whole(convRecord(s, weights, bias), true, set);
    std::vector<float> all;
    for (const auto& f : frames)
        all.insert(all.end(), f.begin(), f.end());
    // One tensor of all 23 frames must report forwarding exactly when the frame-by-frame run
    // produced any output. It must also produce the same events in the same order.
    EXPECT_EQ(whole.feed(makeFrames(frameCount, s.features, s.inputChannels, all)), !g.sink->received.empty());
    ASSERT_EQ(whole.sink->events, g.sink->events);
    for (size_t i = 0; i < g.sink->received.size(); ++i)
    {
        const Tensor& a = g.sink->received[i];
        const Tensor& b = whole.sink->received[i];
        EXPECT_THAT(std::vector<float>(b.values(), b.values() + b.elementCount()),
                    ::testing::ElementsAreArray(a.values(), static_cast<size_t>(a.elementCount())));
    }

    // After a reset the layer behaves as a fresh one.
    Graph again(convRecord(s, weights, bias), true, set);
    // Feeding the last five frames first fills the layer's history with values unrelated to the
    // start of the stream. Any history left after reset would then change the first outputs.
    for (int i = 0; i < 5; ++i)
        again.feed(frameAt(frames, static_cast<size_t>(frameCount - 1 - i), s.features, s.inputChannels));
    again.layer->reset();
    // The recorder is cleared as well, so its contents line up with g's from frame 0.
    again.sink->received.clear();
    again.sink->events.clear();
    for (int i = 0; i < frameCount; ++i)
        again.feed(frameAt(frames, static_cast<size_t>(i), s.features, s.inputChannels));
    ASSERT_EQ(again.sink->events, g.sink->events);
    for (size_t i = 0; i < g.sink->received.size(); ++i)
    {
        const Tensor& a = g.sink->received[i];
        const Tensor& b = again.sink->received[i];
        EXPECT_THAT(std::vector<float>(b.values(), b.values() + b.elementCount()),
                    ::testing::ElementsAreArray(a.values(), static_cast<size_t>(a.elementCount())));
    }
}

// kernelTime, kernelFeature, in, out, strideTime, strideFeature, dilations, startOffset,
// bias, features. The last rows have channel counts at and around the vector widths of
// the wide paths (8 and 16 lanes, two vectors per block, four partial sums) and runs of
// inner features that the wide paths split into groups of four, two and one.
INSTANTIATE_TEST_SUITE_P(
    Kernels, ConvLayerReference,
    ::testing::Combine(
        ::testing::Values(ConvSpec{3, 3, 2, 3, 1, 1, 1, 1, 0, true, 8}, ConvSpec{2, 4, 3, 2, 2, 2, 1, 1, 0, true, 16},
                          ConvSpec{2, 3, 2, 2, 3, 1, 2, 2, -1, true, 9}, ConvSpec{1, 5, 1, 4, 1, 3, 1, 1, 2, false, 11},
                          ConvSpec{4, 2, 2, 1, 2, 1, 1, 3, -3, true, 7}, ConvSpec{2, 2, 4, 3, 1, 2, 3, 1, 1, true, 5},
                          ConvSpec{3, 7, 2, 2, 1, 1, 1, 1, 0, false, 4}, ConvSpec{1, 1, 1, 1, 1, 1, 1, 1, 0, true, 1},
                          ConvSpec{2, 4, 2, 2, 1, 4, 1, 1, 5, true, 3}, ConvSpec{2, 4, 32, 32, 1, 2, 1, 1, 0, true, 20},
                          ConvSpec{2, 3, 7, 19, 1, 1, 2, 2, 1, false, 13}, ConvSpec{1, 4, 16, 48, 2, 1, 1, 1, 0, true, 9},
                          ConvSpec{2, 2, 5, 33, 1, 1, 1, 1, 0, true, 6}, ConvSpec{1, 3, 1, 16, 1, 2, 1, 1, 0, true, 12},
                          ConvSpec{2, 4, 16, 40, 1, 2, 1, 1, 0, true, 24}, ConvSpec{3, 3, 9, 8, 1, 1, 1, 2, 0, false, 21}),
        ::testing::ValuesIn(test::kInstructionSets)));

// On the portable path the layer's float result is fixed by its order of accumulation:
// each output starts at
// 0 and adds, time tap ascending, then feature tap, then input channel, one product
// rounded to float; the bias comes last. This reference follows that order on the
// dilated kernel (its zero taps take part too), so the layer must match it bit for bit.
std::vector<float> exactConv(const ConvSpec& s, const std::vector<float>& weights, const std::vector<float>& bias,
                             const std::vector<std::vector<float>>& frames, int64_t n)
{
    // Builds the dilated kernel explicitly, with zeros between taps, so the sum visits every
    // position of the kt x kf grid. Tap (i, jj) lands at row i*dilationTime, column
    // jj*dilationFeature. With kernelTime 2 and dilationTime 3, rows 0 and 3 of 4 are used.
    const int64_t kt = (s.kernelTime - 1) * s.dilationTime + 1;
    const int64_t kf = (s.kernelFeature - 1) * s.dilationFeature + 1;
    const int64_t a = s.inputChannels;
    const int64_t b = s.outputChannels;
    std::vector<float> dilated(static_cast<size_t>(kt * kf * a * b), 0.0f);
    for (int64_t i = 0; i < s.kernelTime; ++i)
        for (int64_t jj = 0; jj < s.kernelFeature; ++jj)
            for (int64_t c = 0; c < a * b; ++c)
                dilated[((i * s.dilationTime * kf + jj * s.dilationFeature) * a * b) + c] =
                    weights[(i * s.kernelFeature + jj) * a * b + c];

    const int64_t f = s.features;
    const int64_t outFeatures = f / s.strideFeature;
    const int64_t first = -((kf - s.strideFeature) / 2);
    // Frames before the first read as this all-zero frame rather than being skipped. Their zero
    // products then enter the sum at the same place as in the layer.
    const std::vector<float> silence(static_cast<size_t>(f * a), 0.0f);
    std::vector<float> out(static_cast<size_t>(outFeatures * b));
    for (int64_t j = 0; j < outFeatures; ++j)
        for (int64_t co = 0; co < b; ++co)
        {
            // The sum is accumulated in float, not double, and the bias is added after it.
            // Changing either would change the rounding and lose bit equality.
            float sum = 0.0f;
            for (int64_t t = 0; t < kt; ++t)
            {
                // t walks every row of the dilated kernel, so the frames read run from n - kt + 1
                // through n in order.
                const int64_t m = n - kt + 1 + t;
                const std::vector<float>& x = m < 0 ? silence : frames[static_cast<size_t>(m)];
                for (int64_t k = 0; k < kf; ++k)
                {
                    const int64_t position = first + j * s.strideFeature + k;
                    if (position < 0 || position > f - kf)
                        continue;
                    for (int64_t ci = 0; ci < a; ++ci)
                    {
                        // Each product is rounded to float before it is added, as the order
                        // described above requires.
                        const float product = dilated[((t * kf + k) * a + ci) * b + co] * x[position * a + ci];
                        sum += product;
                    }
                }
            }
            out[j * b + co] = s.withBias ? bias[co] + sum : sum;
        }
    return out;
}

// Index of the first element whose bits differ, or -1.
int64_t firstBitDifference(const Tensor& actual, const std::vector<float>& expected)
{
    // A size mismatch reports element 0, so the caller's assertion fails instead of comparing only
    // a prefix.
    if (static_cast<size_t>(actual.elementCount()) != expected.size())
        return 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (std::memcmp(actual.values() + i, &expected[i], sizeof(float)) != 0)
            return static_cast<int64_t>(i);
    return -1;
}

TEST(ConvLayerExactOrder, StreamMatchesTheFixedSummationOrderBitForBit)
{
    // Channel counts around the widths a vectorised inner loop works in, odd strides,
    // kernels wider than the stride and than the frame, dilations and phase offsets.
    const std::vector<ConvSpec> rows = {
        {2, 4, 32, 32, 1, 1, 1, 1, 0, true, 37},  {2, 4, 16, 32, 1, 1, 1, 1, 0, false, 20},
        {3, 3, 7, 19, 2, 1, 1, 1, 1, true, 13},   {1, 5, 5, 33, 1, 3, 1, 1, 0, true, 17},
        {2, 2, 3, 5, 1, 2, 2, 3, -1, true, 12},   {3, 6, 9, 1, 3, 2, 1, 1, 2, true, 11},
        {2, 7, 4, 24, 1, 1, 1, 1, 0, true, 4},    {1, 1, 17, 15, 1, 1, 1, 1, 0, true, 3},
        {2, 3, 12, 20, 2, 3, 1, 2, -2, false, 29}, {4, 1, 2, 48, 1, 1, 2, 1, 0, true, 6},
    };
    std::mt19937 rng(77);
    for (const ConvSpec& s : rows)
    {
        SCOPED_TRACE(::testing::PrintToString(s));
        const auto weights = randomValues(
            static_cast<size_t>(s.kernelTime * s.kernelFeature * s.inputChannels * s.outputChannels), rng);
        const auto bias = randomValues(static_cast<size_t>(s.outputChannels), rng);
        constexpr int frameCount = 41;
        std::vector<std::vector<float>> frames;
        for (int i = 0; i < frameCount; ++i)
            frames.push_back(randomValues(static_cast<size_t>(s.features * s.inputChannels), rng, -4.0f, 4.0f));

        // The fixed order holds on the portable path, so this test runs only that instruction set.
        Graph g(convRecord(s, weights, bias), true, InstructionSet::portable);
        for (int i = 0; i < frameCount; ++i)
            g.feed(frameAt(frames, static_cast<size_t>(i), s.features, s.inputChannels));
        size_t k = 0;
        for (int i = 0; i < frameCount; ++i)
        {
            if (!isDue(s, i))
                continue;
            // An output missing for a due frame stops the row here, before received is indexed.
            ASSERT_LT(k, g.sink->received.size());
            // In the row with kernelFeature 7 over 4 features, every position exceeds F - kf = -3,
            // so each output is the bias alone.
            const std::vector<float> expected = exactConv(s, weights, bias, frames, i);
            const int64_t bad = firstBitDifference(g.sink->received[k++], expected);
            ASSERT_EQ(bad, -1) << "frame " << i << ": got " << g.sink->received[k - 1].values()[std::max<int64_t>(bad, 0)]
                               << ", expected " << expected[static_cast<size_t>(std::max<int64_t>(bad, 0))];
        }
        // The layer must not produce outputs beyond the due frames either.
        EXPECT_EQ(k, g.sink->received.size());
    }
}

// The fixtures below use small integers: every product and sum is exact in float.
TEST(ConvLayerExamples, CausalTimeTapsMeetZerosBeforeTheFirstFrame)
{
    // Weights 1, 10 and 100 apply to frames N-2, N-1 and N, so each digit of a result shows which
    // frame contributed. Frame 0 sees only itself: 100 * 2 = 200.
    ConvSpec s{3, 1, 1, 1, 1, 1, 1, 1, 0, false, 1};
    Graph g(convRecord(s, {1.0f, 10.0f, 100.0f}, {}));
    g.feed(makeFrames(1, 1, 1, {2.0f}));
    g.feed(makeFrames(1, 1, 1, {3.0f}));
    g.feed(makeFrames(1, 1, 1, {5.0f}));
    ASSERT_EQ(g.sink->received.size(), 3u);
    EXPECT_THAT(valuesOf(g.sink->received[0]), ::testing::ElementsAre(200.0f));
    EXPECT_THAT(valuesOf(g.sink->received[1]), ::testing::ElementsAre(20.0f + 300.0f));
    EXPECT_THAT(valuesOf(g.sink->received[2]), ::testing::ElementsAre(2.0f + 30.0f + 500.0f));
}

TEST(ConvLayerExamples, StrideTwoSendsEmptyStepsBetweenFrames)
{
    // strideTime 2 with offset 0 makes frames 0, 2 and 4 due, so the third output is frame 4 times
    // weight 1.
    ConvSpec s{1, 1, 1, 1, 2, 1, 1, 1, 0, false, 1};
    Graph g(convRecord(s, {1.0f}, {}));
    std::vector<bool> results;
    for (int i = 0; i < 5; ++i)
        results.push_back(g.feed(makeFrames(1, 1, 1, {static_cast<float>(i)})));
    EXPECT_THAT(results, ::testing::ElementsAre(true, false, true, false, true));
    EXPECT_THAT(g.sink->events, ::testing::ElementsAre(Event::frame, Event::emptyStep, Event::frame,
                                                          Event::emptyStep, Event::frame));
    ASSERT_EQ(g.sink->received.size(), 3u);
    EXPECT_THAT(valuesOf(g.sink->received[2]), ::testing::ElementsAre(4.0f));
}

TEST(ConvLayerExamples, StartOffsetDelaysTheFirstFrame)
{
    for (const int8_t offset : {int8_t{3}, int8_t{-1}})
    {
        SCOPED_TRACE(static_cast<int>(offset));
        // A negative offset needs a stride above 1 to be visible. At stride 1, every frame from -1
        // on would be due.
        ConvSpec s{1, 1, 1, 1, static_cast<int8_t>(offset < 0 ? 2 : 1), 1, 1, 1, offset, false, 1};
        Graph g(convRecord(s, {1.0f}, {}));
        for (int i = 0; i < 6; ++i)
            g.feed(makeFrames(1, 1, 1, {static_cast<float>(i)}));
        if (offset == 3)
            EXPECT_THAT(g.sink->events, ::testing::ElementsAre(Event::emptyStep, Event::emptyStep, Event::emptyStep,
                                                                  Event::frame, Event::frame, Event::frame));
        else // frames 1, 3, 5 are due
            EXPECT_THAT(g.sink->events, ::testing::ElementsAre(Event::emptyStep, Event::frame, Event::emptyStep,
                                                                  Event::frame, Event::emptyStep, Event::frame));
    }
}

// Input feature f holds 2^f, the kernel is all ones: each output is the exact sum of the
// input features it covers, so the covered set can be read back.
float featureSum(std::initializer_list<int> features)
{
    // Powers of two up to 2^7 add exactly in float, and each set of features gives a distinct
    // value.
    float sum = 0.0f;
    for (int f : features)
        sum += std::ldexp(1.0f, f);
    return sum;
}

TEST(ConvLayerExamples, FeatureTapsStopAtFMinusKernelFeature)
{
    std::vector<float> powers;
    for (int f = 0; f < 8; ++f)
        powers.push_back(std::ldexp(1.0f, f));
    const float b = 0.25f;

    {
        SCOPED_TRACE("kernelFeature 3, strideFeature 1");
        // A kernel of 3 at stride 1 starts one feature early and stops at position F - 3 = 5.
        // Output 6 covers positions 5..7 and keeps only feature 5; output 7 keeps none.
        ConvSpec s{1, 3, 1, 1, 1, 1, 1, 1, 0, true, 8};
        Graph g(convRecord(s, {1.0f, 1.0f, 1.0f}, {b}));
        g.feed(makeFrames(1, 8, 1, powers));
        ASSERT_EQ(g.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(g.sink->received[0]),
                    ::testing::ElementsAre(featureSum({0, 1}) + b, featureSum({0, 1, 2}) + b,
                                           featureSum({1, 2, 3}) + b, featureSum({2, 3, 4}) + b,
                                           featureSum({3, 4, 5}) + b, featureSum({4, 5}) + b, featureSum({5}) + b, b));
    }
    {
        SCOPED_TRACE("kernelFeature 2, strideFeature 2");
        // A kernel of 2 at stride 2 starts at 0 and gives 8 / 2 = 4 outputs. The last covers
        // positions 6..7 but keeps only feature 6, since F - 2 = 6.
        ConvSpec s{1, 2, 1, 1, 1, 2, 1, 1, 0, true, 8};
        Graph g(convRecord(s, {1.0f, 1.0f}, {b}));
        g.feed(makeFrames(1, 8, 1, powers));
        ASSERT_EQ(g.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(g.sink->received[0]),
                    ::testing::ElementsAre(featureSum({0, 1}) + b, featureSum({2, 3}) + b, featureSum({4, 5}) + b,
                                           featureSum({6}) + b));
    }
}

TEST(ConvLayerExamples, TimeDilationSpreadsTheKernel)
{
    // Output N uses frames N - 2 and N.
    ConvSpec s{2, 1, 1, 1, 1, 1, 2, 1, 0, false, 1};
    // The dilated length is 3: weight 1 falls on frame N-2 and weight 10 on frame N, and frame N-1
    // is skipped. Frame values are i + 1, so output 2 is 1 + 10*3.
    Graph g(convRecord(s, {1.0f, 10.0f}, {}));
    for (int i = 0; i < 5; ++i)
        g.feed(makeFrames(1, 1, 1, {static_cast<float>(i + 1)}));
    ASSERT_EQ(g.sink->received.size(), 5u);
    const float expected[] = {10.0f, 20.0f, 1.0f + 30.0f, 2.0f + 40.0f, 3.0f + 50.0f};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_THAT(valuesOf(g.sink->received[i]), ::testing::ElementsAre(expected[i])) << "frame " << i;
}

// The widest dilation a record can ask for, on a kernel of 127 x 127 channels: the taps
// reach 128 frames back and 255 features across. Output frames whose time taps meet real
// frames at both ends must follow the formula.
const ConvSpec kWidestDilation{2, 3, 127, 127, 1, 1, 127, 127, 0, true, 256};

TEST(ConvLayerDilation, WidestDilationFollowsTheFormula)
{
    const ConvSpec& s = kWidestDilation;
    std::mt19937 rng(2024);
    const auto weights =
        randomValues(static_cast<size_t>(s.kernelTime * s.kernelFeature * s.inputChannels * s.outputChannels), rng);
    const auto bias = randomValues(static_cast<size_t>(s.outputChannels), rng);
    constexpr int frameCount = 129; // the last two outputs meet frames 0..1 and 127..128
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < frameCount; ++i)
        frames.push_back(randomValues(static_cast<size_t>(s.features * s.inputChannels), rng));

    Graph g(convRecord(s, weights, bias));
    for (int i = 0; i < frameCount; ++i)
        g.feed(frameAt(frames, static_cast<size_t>(i), s.features, s.inputChannels));
    // Stride 1 and offset 0 make every frame due.
    ASSERT_EQ(g.sink->received.size(), static_cast<size_t>(frameCount));
    // Frames 0 and 126 have their first time tap before frame 0, so only the tap at frame N
    // counts. Frames 127 and 128 use both taps. With dilatedFeature 255 and F 256, only feature
    // positions 0 and 1 pass the cap.
    for (int i : {0, 126, 127, 128})
    {
        SCOPED_TRACE("frame " + std::to_string(i));
        expectFrameNear(g.sink->received[static_cast<size_t>(i)], {1, s.features, s.outputChannels},
                        referenceConv(s, weights, bias, frames, i));
    }
}

#if defined(__GLIBC__)
// Bytes the C heap hands out now, blocks served by mmap included.
size_t heapBytesInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif

TEST(ConvLayerDilation, DilationCostsNoKernelMemory)
{
#if defined(__GLIBC__)
    {
        // A sanitizer's allocator bypasses the C heap's statistics: nothing to measure then.
        const size_t before = heapBytesInUse();
        // A 16 MiB block must raise the count by at least its own size. Otherwise the measurement
        // below could not show anything.
        std::vector<char> probe(16u << 20, 1);
        if (heapBytesInUse() < before + probe.size())
            GTEST_SKIP() << "heap statistics do not see allocations here";
    }
    const ConvSpec& s = kWidestDilation;
    // The values 0.25 and 1.0 are arbitrary; only the tensor sizes matter here.
    const std::vector<float> weights(static_cast<size_t>(s.kernelTime * s.kernelFeature * s.inputChannels
                                                         * s.outputChannels),
                                     0.25f);
    const ByteWriter record = convRecord(s, weights, std::vector<float>(static_cast<size_t>(s.outputChannels), 1.0f));
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    // The record and its stream exist before the baseline is read, so the difference covers only
    // what the constructor allocates.
    const auto stream = record.stream();
    const size_t before = heapBytesInUse();
    ConvLayer layer(layers, stream);
    // The kernel as read is 387 KB; zero-filled to its dilated extent it would be 2.1 GB.
    // 4 MB leaves room for the record's other tensors and the allocator's own rounding.
    EXPECT_LT(static_cast<int64_t>(heapBytesInUse()) - static_cast<int64_t>(before), int64_t{4} << 20);
#else
    GTEST_SKIP() << "no heap statistics on this platform";
#endif
}

TEST(ConvLayerExamples, EmptyBiasAddsNothing)
{
    ByteWriter w;
    // Writes the bias as a tensor of shape {0}, not the empty tensor convRecord uses. The outputs
    // are then 2 * 3 and 2 * 4 with nothing added.
    w.str("input").tensor({1, 1, 1, 2}, {3.0f, 4.0f}).tensor({0}, {}).i8(1).i8(1).i8(1).i8(1).i8(0);
    Graph g(w);
    g.feed(makeFrames(1, 1, 1, {2.0f}));
    ASSERT_EQ(g.sink->received.size(), 1u);
    EXPECT_THAT(valuesOf(g.sink->received[0]), ::testing::ElementsAre(6.0f, 8.0f));
}

TEST(ConvLayerExamples, EmptyInputsChangeNoState)
{
    // strideTime 2 makes the frame count visible. Had the zero-frame input advanced it, the next
    // frame would be frame 1 and not due.
    ConvSpec s{1, 1, 1, 1, 2, 1, 1, 1, 0, false, 4};
    Graph g(convRecord(s, {1.0f}, {}));
    // Zero frames: nothing happens, and frame 0 is still the next one.
    EXPECT_FALSE(g.feed(Tensor({0, 4, 1})));
    EXPECT_TRUE(g.sink->events.empty());
    EXPECT_TRUE(g.feed(makeFrames(1, 4, 1, {1, 2, 3, 4})));

    // An input without features leaves the ring unsized; the next input sizes it.
    ConvSpec z{1, 1, 1, 1, 1, 1, 1, 1, 0, false, 4};
    Graph h(convRecord(z, {2.0f}, {}));
    // A frame with 0 features still counts as due and yields an output with no elements.
    h.feed(Tensor({1, 0, 1}));
    h.feed(makeFrames(1, 4, 1, {1, 2, 3, 4}));
    ASSERT_EQ(h.sink->received.size(), 2u);
    EXPECT_EQ(h.sink->received[0].elementCount(), 0);
    EXPECT_THAT(valuesOf(h.sink->received[1]), ::testing::ElementsAre(2.0f, 4.0f, 6.0f, 8.0f));
}

TEST(ConvLayerExamples, OutputCopiesHeldByConsumersStayUnchanged)
{
    // Stride 1 and weight 1 forward each frame as it is. The first recorded copy must still hold 1
    // and 2 after the second frame has been processed.
    ConvSpec s{1, 1, 1, 1, 1, 1, 1, 1, 0, false, 2};
    Graph g(convRecord(s, {1.0f}, {}));
    g.feed(makeFrames(1, 2, 1, {1, 2}));
    g.feed(makeFrames(1, 2, 1, {3, 4}));
    ASSERT_EQ(g.sink->received.size(), 2u);
    EXPECT_THAT(valuesOf(g.sink->received[0]), ::testing::ElementsAre(1.0f, 2.0f));
    EXPECT_THAT(valuesOf(g.sink->received[1]), ::testing::ElementsAre(3.0f, 4.0f));
}

// A consumer that reports a fixed latency and remembers the scale it was asked with.
class FixedLatencyLayer : public BaseLayer
{
public:
    explicit FixedLatencyLayer(int32_t value) : answer(value) {}
    int32_t latency(int32_t frameScale) override
    {
        askedScale = frameScale;
        return answer;
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    int32_t answer;
    // -1 shows that latency was never called.
    int32_t askedScale = -1;
};

TEST(ConvLayerLatency, AddsTheStartOffsetAtTheInputScale)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    // strideTime 3, startOffset 3. Alone, the latency is startOffset times the given scale: 3 * 1.
    // With a consumer, the consumer is asked at the scale times strideTime, 2 * 3 = 6, and its 5
    // is added to 3 * 2.
    ConvSpec s{1, 1, 1, 1, 3, 1, 1, 1, 3, false, 1};
    ConvLayer alone(layers, convRecord(s, {1.0f}, {}).stream());
    EXPECT_EQ(alone.latency(1), 3);

    FixedLatencyLayer five(5);
    ConvLayer fed(layers, convRecord(s, {1.0f}, {}).stream());
    fed.addConsumer(&five);
    EXPECT_EQ(fed.latency(2), 5 + 2 * 3);
    EXPECT_EQ(five.askedScale, 2 * 3);

    // Negative consumer latencies count as 0; a negative start offset still counts.
    FixedLatencyLayer negative(-7);
    ConvSpec n{1, 1, 1, 1, 1, 1, 1, 1, -2, false, 1};
    ConvLayer early(layers, convRecord(n, {1.0f}, {}).stream());
    early.addConsumer(&negative);
    // The consumer's -7 is clamped to 0, and startOffset -2 times scale 1 is added, giving -2.
    EXPECT_EQ(early.latency(1), -2);
}

TEST(ConvLayerLatency, RefusesScalesAndOffsetsBeyondInt32)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    constexpr int32_t kLargeScale = 1 << 30;

    // strideTime 2: the scale passed on, 2^31, does not fit int32.
    FixedLatencyLayer zero(0);
    // 2^30 times strideTime 2 is 2^31, which exceeds INT32_MAX, so the scale for the consumer
    // cannot be formed. Half the scale passes 2^30, and the consumer records that value.
    ConvSpec strided{1, 1, 1, 1, 2, 1, 1, 1, 0, false, 1};
    ConvLayer scaled(layers, convRecord(strided, {1.0f}, {}).stream());
    scaled.addConsumer(&zero);
    EXPECT_THROW(scaled.latency(kLargeScale), std::invalid_argument);
    EXPECT_EQ(scaled.latency(kLargeScale / 2), 0); // 2^30 still fits
    EXPECT_EQ(zero.askedScale, kLargeScale);

    // startOffset 2: 2 x 2^30 does not fit; a consumer's latency on top of a term that
    // fits can still push the sum out of range.
    ConvSpec late{1, 1, 1, 1, 1, 1, 1, 1, 2, false, 1};
    ConvLayer offset(layers, convRecord(late, {1.0f}, {}).stream());
    EXPECT_THROW(offset.latency(kLargeScale), std::invalid_argument);
    // 2 * (2^30 - 1) = 2^31 - 2 still fits.
    EXPECT_EQ(offset.latency(kLargeScale - 1), 2 * (kLargeScale - 1));
    // (INT32_MAX - 1) + 2 * 1 overflows, though each term fits on its own.
    FixedLatencyLayer big(std::numeric_limits<int32_t>::max() - 1);
    ConvLayer sum(layers, convRecord(late, {1.0f}, {}).stream());
    sum.addConsumer(&big);
    EXPECT_THROW(sum.latency(1), std::invalid_argument);
}

// A named record that the constructor must refuse.
struct BadRecord
{
    const char* name;
    ByteWriter record;
};

// Writes weight and bias tensors of any shape, filled with 0.5 and 1.0, followed by raw int8
// bytes. The value counts are passed separately, so shapes with zero extents or no dimensions can
// still be written.
ByteWriter withBody(const std::vector<int32_t>& shape, size_t values, const std::vector<int32_t>& biasShape,
                    size_t biasValues, std::vector<int8_t> bytes)
{
    ByteWriter w;
    w.str("input").tensor(shape, std::vector<float>(values, 0.5f)).tensor(biasShape, std::vector<float>(biasValues, 1.0f));
    for (int8_t b : bytes)
        w.i8(b);
    return w;
}

TEST(ConvLayerRecord, RefusesRecordsOutsideTheLimits)
{
    // The five trailing bytes are strideTime, strideFeature, dilationTime, dilationFeature and
    // startOffset. The last row's dilated kernel is 128 * 128 * 512 * 257 = 2,155,872,256 values,
    // just over INT32_MAX.
    const std::vector<BadRecord> rows = {
        {"weights of rank 3", withBody({2, 2, 2}, 8, {2}, 2, {1, 1, 1, 1, 0})},
        {"weights of rank 0", withBody({}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"kernelTime 0", withBody({0, 2, 1, 1}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"kernelFeature 0", withBody({2, 0, 1, 1}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"inputChannels 0", withBody({2, 2, 0, 1}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"outputChannels 0", withBody({2, 2, 1, 0}, 0, {}, 0, {1, 1, 1, 1, 0})},
        {"strideTime 0", withBody({1, 1, 1, 1}, 1, {}, 0, {0, 1, 1, 1, 0})},
        {"strideTime -1", withBody({1, 1, 1, 1}, 1, {}, 0, {-1, 1, 1, 1, 0})},
        {"strideFeature 0", withBody({1, 1, 1, 1}, 1, {}, 0, {1, 0, 1, 1, 0})},
        {"dilationTime 0", withBody({1, 1, 1, 1}, 1, {}, 0, {1, 1, 0, 1, 0})},
        {"dilationFeature -2", withBody({1, 1, 1, 1}, 1, {}, 0, {1, 1, 1, -2, 0})},
        {"bias of 2 for 3 channels", withBody({1, 1, 1, 3}, 3, {2}, 2, {1, 1, 1, 1, 0})},
        // 128 x 128 dilated taps of 512 x 257 channels leave int32.
        {"dilated kernel beyond int32", withBody({2, 2, 512, 257}, 2 * 2 * 512 * 257, {}, 0, {1, 1, 127, 127, 0})},
    };
    for (const BadRecord& row : rows)
    {
        SCOPED_TRACE(row.name);
        LayerMap layers;
        layers["input"] = std::make_shared<InputLayer>();
        // A refused record must leave the input layer with no consumers.
        EXPECT_THROW(ConvLayer(layers, row.record.stream()), std::invalid_argument);
        EXPECT_TRUE(layers.at("input")->getConsumers().empty());
    }
}

TEST(ConvLayerRecord, RefusesARecordCutShort)
{
    ConvSpec s{2, 2, 1, 2, 1, 1, 1, 1, 0, true, 4};
    // 2*2*1*2 = 8 weight values and 2 bias values match the spec's shapes.
    const ByteWriter full = convRecord(s, std::vector<float>(8, 1.0f), {1.0f, 2.0f});
    expectRecordReadExactly<ConvLayer>(full);
}

TEST(ConvLayerFrames, RefusesFramesOutsideTheLimits)
{
    ConvSpec s{2, 2, 2, 1, 1, 1, 1, 1, 0, false, 4};
    Graph g(convRecord(s, std::vector<float>(8, 1.0f), {}));
    // Rank 2, rank 0, and 3 channels against inputChannels 2 are refused before any frame has set
    // the ring's width.
    EXPECT_THROW(g.layer->process(Tensor({4, 2}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor(), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor({1, 4, 3}), nullptr), std::invalid_argument);
    g.feed(makeFrames(1, 4, 2, std::vector<float>(8, 1.0f)));
    // After the first frame the ring holds 4 features, so frames of 5 or 3 features are refused.
    EXPECT_THROW(g.layer->process(Tensor({1, 5, 2}), nullptr), std::invalid_argument);
    EXPECT_THROW(g.layer->process(Tensor({1, 3, 2}), nullptr), std::invalid_argument);
    // The layer goes on with frames of the ring's shape.
    EXPECT_TRUE(g.feed(makeFrames(1, 4, 2, std::vector<float>(8, 1.0f))));
}

TEST(ConvLayerShape, DividesFeaturesAndRate)
{
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    // strideTime 2 and strideFeature 2, with 3 input and 5 output channels.
    ConvSpec s{2, 4, 3, 5, 2, 2, 1, 1, 0, false, 1};
    ConvLayer layer(layers, convRecord(s, std::vector<float>(2 * 4 * 3 * 5, 1.0f), {}).stream());

    // Features are divided by strideFeature and rounded down: 257 / 2 = 128. The last two fields
    // act as a fraction that is divided by strideTime and reduced: 1/1 gives 1/2, and 2/3 gives
    // 2/6 = 1/3.
    EXPECT_EQ(layer.outputShape({FrameShape{257, 3, 1, 1}}), (FrameShape{128, 5, 1, 2}));
    EXPECT_EQ(layer.outputShape({FrameShape{16, 3, 2, 3}}), (FrameShape{8, 5, 1, 3}));
    // One feature at stride 2 leaves zero output features, which is accepted. Zero input features,
    // a channel count other than 3, or no input at all are refused.
    EXPECT_EQ(layer.outputShape({FrameShape{1, 3, 1, 1}}), (FrameShape{0, 5, 1, 2}));
    EXPECT_THROW(layer.outputShape({FrameShape{16, 4, 1, 1}}), std::invalid_argument);
    EXPECT_THROW(layer.outputShape({FrameShape{0, 3, 1, 1}}), std::invalid_argument);
    EXPECT_THROW(layer.outputShape({}), std::invalid_argument);
    // A ring of 2 x 2^29 x 3 floats does not fit int32.
    EXPECT_THROW(layer.outputShape({FrameShape{1 << 29, 3, 1, 1}}), std::invalid_argument);
    // This last field times strideTime 2 equals INT64_MAX + 1.
    EXPECT_THROW(layer.outputShape({FrameShape{16, 3, 1, std::numeric_limits<int64_t>::max() / 2 + 1}}),
                 std::invalid_argument);
}

} // namespace
} // namespace tovel

/*
 * Tests the three normalisation layers through a small graph harness. Each test writes a layer
 * record (an input name followed by tensors), builds the layer on the graph's input, feeds frames
 * shaped [frames, F, C] and reads what a recording sink received. NormLayer scales and shifts each
 * channel, with shift stored first. FixationLayer does the same for each (feature, channel)
 * position, with scale stored first. PreNormLayer divides each frame by a weighted sum of its own
 * RMS level and earlier frames' levels, kept in a ring that reset clears; each layer also refuses
 * malformed records, frames and shapes with std::invalid_argument.
 */
#include "network/NormalisationLayers.h"

#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using testing::Each;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::FloatNear;
using testing::Pointwise;

using test::makeTensor;
using test::valuesOf;
using test::randomValues;
using Graph = test::LayerGraph<>;

// Joins the values of every tensor the sink got, in arrival order, so output split over several
// calls compares against one flat expected vector.
std::vector<float> allReceived(const test::RecordingLayer& sink)
{
    std::vector<float> all;
    for (const Tensor& t : sink.received)
    {
        const std::vector<float> v = valuesOf(t);
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

// ---- NormLayer ----------------------------------------------------------------------------

TEST(NormLayer, WorkedExampleStoresShiftBeforeScale)
{
    Graph graph;
    test::ByteWriter record;
    // The record holds shift (1, -1) and then scale (2, 3). Traced: 5 * 2 + 1 = 11, 7 * 3 - 1 =
    // 20, 0 * 2 + 1 = 1, 1 * 3 - 1 = 2.
    record.str("input").tensor({2}, {1, -1}).tensor({2}, {2, 3});
    graph.build<NormLayer>(record);
    // Two frames of F = 2, C = 2; the channel is the innermost index, so the values alternate
    // between channel 0 and channel 1.
    graph.feed(makeTensor({2, 2, 2}, {5, 7, 5, 7, 0, 1, 5, 7}));
    ASSERT_EQ(graph.sink->received.size(), 1u);
    EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(11, 20, 11, 20, 1, 2, 11, 20));
}

TEST(NormLayer, MatchesTheFormulaOnRandomInput)
{
    struct Row
    {
        int32_t frames, features, channels, stored; // stored: length of shift and scale
    };
    // The row with stored = 7 and C = 3 shows a record may hold more entries than channels; the
    // expected values below read only the first C of them.
    const Row rows[] = {{1, 1, 1, 1}, {3, 4, 2, 2}, {2, 5, 3, 7}, {4, 9, 16, 16}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE("n " + std::to_string(row.frames) + ", F " + std::to_string(row.features) + ", C " +
                     std::to_string(row.channels) + ", stored " + std::to_string(row.stored));
        // Fixed seeds make every run draw the same values, so a failure can be repeated.
        const std::vector<float> shift = randomValues(static_cast<size_t>(row.stored), -2, 2, 21u);
        const std::vector<float> scale = randomValues(static_cast<size_t>(row.stored), -2, 2, 22u);
        const std::vector<float> in =
            randomValues(static_cast<size_t>(row.frames * row.features * row.channels), -5, 5, 23u);
        Graph graph;
        test::ByteWriter record;
        record.str("input").tensor({row.stored}, shift).tensor({row.stored}, scale);
        graph.build<NormLayer>(record);
        EXPECT_TRUE(graph.feed(makeTensor({row.frames, row.features, row.channels}, in)));

        std::vector<float> expected;
        for (size_t i = 0; i < in.size(); ++i)
        {
            // Channels are innermost in [frames, F, C], so the flat index modulo C gives the
            // channel.
            const size_t c = i % static_cast<size_t>(row.channels);
            // The reference is computed in double and rounded once, so the tolerance below covers
            // only the layer's float roundings.
            expected.push_back(static_cast<float>(static_cast<double>(in[i]) * scale[c] + shift[c]));
        }
        // One rounding in the product and one in the sum, on values below 12.
        EXPECT_THAT(allReceived(*graph.sink), Pointwise(FloatNear(4e-6f), expected));
    }
}

TEST(NormLayer, RefusesUnsoundRecordsAndFrames)
{
    struct RecordRow
    {
        const char* name;
        std::vector<int32_t> shiftShape, scaleShape;
    };
    const RecordRow records[] = {
        {"empty shift", {}, {2}},
        {"empty scale", {2}, {}},
        {"shift with a zero dim", {0}, {2}},
    };
    for (const RecordRow& row : records)
    {
        SCOPED_TRACE(row.name);
        Graph graph;
        test::ByteWriter record;
        record.str("input");
        // Shift is written before scale, each filled with 1, following this layer's record order.
        for (const auto& shape : {row.shiftShape, row.scaleShape})
            record.filledTensor(shape, 1.0f);
        EXPECT_THROW(graph.build<NormLayer>(record), std::invalid_argument);
        // A build that throws must not leave the layer registered as a consumer of the input.
        EXPECT_TRUE(graph.input->getConsumers().empty()); // nothing left registered
    }

    Graph graph;
    test::ByteWriter record;
    // Shift has 3 entries and scale only 2, so frames may have at most 2 channels.
    record.str("input").tensor({3}, {1, 1, 1}).tensor({2}, {1, 1});
    auto norm = graph.build<NormLayer>(record);
    EXPECT_THROW(graph.feed(Tensor({1, 2, 3})), std::invalid_argument); // C beyond the scale
    EXPECT_THROW(graph.feed(Tensor({2, 2})), std::invalid_argument);    // rank 2
    EXPECT_NO_THROW(graph.feed(Tensor({1, 2, 2})));
    // An accepted shape comes back unchanged, rank 4 included; {5, 3} and a shape with a negative
    // dim are refused.
    EXPECT_EQ(norm->outputShape({{5, 2, 1, 3}}), (FrameShape{5, 2, 1, 3}));
    EXPECT_THROW(norm->outputShape({{5, 3}}), std::invalid_argument);
    EXPECT_THROW(norm->outputShape({{-1, 2}}), std::invalid_argument);
}

// ---- FixationLayer ------------------------------------------------------------------------

TEST(FixationLayer, WorkedExampleStoresScaleBeforeShift)
{
    Graph graph;
    test::ByteWriter record;
    // Scale (2, 3) comes first and shift (1, -1) second, giving the same outputs as the NormLayer
    // example with the record order swapped.
    record.str("input").tensor({1, 2}, {2, 3}).tensor({1, 2}, {1, -1});
    graph.build<FixationLayer>(record);
    graph.feed(makeTensor({2, 1, 2}, {5, 7, 0, 1}));
    EXPECT_THAT(valuesOf(graph.sink->received.at(0)), ElementsAre(11, 20, 1, 2));

    // With F = 2 every feature row has its own scale and shift.
    Graph two;
    test::ByteWriter rows;
    // Feature row 0 uses scale (2, 3) and shift (1, -1), giving 11 and 20; row 1 uses scale (10,
    // 100) and shift (0, 0.5), giving 50 and 700.5.
    rows.str("input").tensor({2, 2}, {2, 3, 10, 100}).tensor({2, 2}, {1, -1, 0, 0.5f});
    two.build<FixationLayer>(rows);
    two.feed(makeTensor({1, 2, 2}, {5, 7, 5, 7}));
    EXPECT_THAT(valuesOf(two.sink->received.at(0)), ElementsAre(11, 20, 50, 700.5f));
}

TEST(FixationLayer, MatchesTheFormulaOnRandomInput)
{
    struct Row
    {
        int32_t frames, features, channels;
    };
    const Row rows[] = {{1, 1, 1}, {3, 4, 2}, {5, 3, 7}};
    for (const Row& row : rows)
    {
        const int32_t f = row.features, c = row.channels;
        SCOPED_TRACE("n " + std::to_string(row.frames) + ", F " + std::to_string(f) + ", C " + std::to_string(c));
        const std::vector<float> scale = randomValues(static_cast<size_t>(f * c), -2, 2, 31u);
        const std::vector<float> shift = randomValues(static_cast<size_t>(f * c), -2, 2, 32u);
        const std::vector<float> in = randomValues(static_cast<size_t>(row.frames * f * c), -5, 5, 33u);
        Graph graph;
        test::ByteWriter record;
        record.str("input").tensor({f, c}, scale).tensor({f, c}, shift);
        graph.build<FixationLayer>(record);
        graph.feed(makeTensor({row.frames, f, c}, in));

        std::vector<float> expected;
        for (size_t i = 0; i < in.size(); ++i)
        {
            // Scale and shift are indexed by position within the frame, so the flat index is
            // reduced modulo F * C.
            const size_t at = i % static_cast<size_t>(f * c);
            expected.push_back(static_cast<float>(static_cast<double>(in[i]) * scale[at] + shift[at]));
        }
        // One rounding in the product and one in the sum, on values below 12.
        EXPECT_THAT(allReceived(*graph.sink), Pointwise(FloatNear(4e-6f), expected));
    }
}

TEST(FixationLayer, RefusesUnsoundRecordsAndFrames)
{
    struct RecordRow
    {
        const char* name;
        std::vector<int32_t> scaleShape, shiftShape;
    };
    // These are refused at build: no scale, no shift, 6 scale values against 4 shift values, and a
    // zero dim.
    const RecordRow records[] = {
        {"empty scale", {}, {}},
        {"empty shift", {2, 3}, {}},
        {"different counts", {2, 3}, {2, 2}},
        {"zero dim", {0, 3}, {0, 3}},
    };
    for (const RecordRow& row : records)
    {
        SCOPED_TRACE(row.name);
        Graph graph;
        test::ByteWriter record;
        record.str("input");
        for (const auto& shape : {row.scaleShape, row.shiftShape})
            record.filledTensor(shape, 1.0f);
        EXPECT_THROW(graph.build<FixationLayer>(record), std::invalid_argument);
        EXPECT_TRUE(graph.input->getConsumers().empty()); // nothing left registered
    }

    Graph graph;
    test::ByteWriter record;
    record.str("input").tensor({2, 3}, std::vector<float>(6, 1.0f)).tensor({2, 3}, std::vector<float>(6, 0.0f));
    auto layer = graph.build<FixationLayer>(record);
    // Against a [2, 3] scale, a wrong F or C is refused, even {1, 1, 6} whose 6 elements match.
    // Rank 1 and rank 4 are refused too.
    const std::vector<std::vector<int32_t>> bad = {{1, 3, 2}, {1, 1, 6}, {1, 2, 2}, {1, 3, 3}, {6}, {1, 2, 3, 1}};
    for (const auto& shape : bad)
    {
        SCOPED_TRACE(testing::PrintToString(shape));
        EXPECT_THROW(graph.feed(Tensor(shape)), std::invalid_argument);
    }
    // Any frame count is accepted once F and C match.
    EXPECT_NO_THROW(graph.feed(Tensor({3, 2, 3})));
    // A trailing extra dim is accepted here; {3, 2} and {2, 2} are refused.
    EXPECT_EQ(layer->outputShape({{2, 3, 2, 1}}), (FrameShape{2, 3, 2, 1}));
    EXPECT_THROW(layer->outputShape({{3, 2}}), std::invalid_argument);
    EXPECT_THROW(layer->outputShape({{2, 2}}), std::invalid_argument);

    // A scale without the [F, C] dims is matched by its element count alone.
    Graph flat;
    test::ByteWriter flatRecord;
    // With a flat [6] scale, any frame of 6 elements per step passes ({1, 3, 2}), and {1, 5, 1}
    // with 5 elements does not.
    flatRecord.str("input").tensor({6}, std::vector<float>(6, 2.0f)).tensor({6}, std::vector<float>(6, 0.0f));
    auto flatLayer = flat.build<FixationLayer>(flatRecord);
    EXPECT_NO_THROW(flat.feed(Tensor({1, 3, 2})));
    EXPECT_THROW(flat.feed(Tensor({1, 5, 1})), std::invalid_argument);
    EXPECT_EQ(flatLayer->outputShape({{1, 6}}), (FrameShape{1, 6}));
    EXPECT_THROW(flatLayer->outputShape({{1, 5}}), std::invalid_argument);
}

// ---- PreNormLayer -------------------------------------------------------------------------

test::ByteWriter preNormRecord(const std::vector<float>& weights)
{
    test::ByteWriter record;
    // The PreNormLayer record is the input name and one weight tensor; its length N sets how many
    // levels are weighed.
    record.str("input").tensor({static_cast<int32_t>(weights.size())}, weights);
    return record;
}

// The level normalisation written out: frames before the first count with its level.
std::vector<float> preNormReference(const std::vector<float>& in, int32_t frameSize, const std::vector<float>& w)
{
    // n is the number of weights, and so the current frame plus n - 1 earlier ones.
    const size_t n = w.size();
    const size_t frames = in.size() / static_cast<size_t>(frameSize);
    std::vector<double> rms(frames);
    for (size_t k = 0; k < frames; ++k)
    {
        double squares = 0.0;
        for (int32_t i = 0; i < frameSize; ++i)
        {
            const double x = in[k * static_cast<size_t>(frameSize) + static_cast<size_t>(i)];
            squares += x * x;
        }
        // RMS over all F * C values of frame k, in double.
        rms[k] = std::sqrt(squares / frameSize);
    }
    std::vector<float> out;
    for (size_t k = 0; k < frames; ++k)
    {
        // w[0] weighs the current frame, and w[n - j] weighs the frame j back. Frames before the
        // first are clamped to frame 0, which makes (a, b, c) on frame 1 give a r1 + c r0 + b r0.
        double sum = w[0] * rms[k];
        for (size_t j = 1; j < n; ++j)
            sum += w[n - j] * rms[k >= j ? k - j : 0];
        // The 1e-12 keeps the gain finite when every weighed level is zero: the gain is then about
        // 1e12 and a silent frame still outputs 0.
        const double gain = 1.0 / (sum + 1e-12);
        for (int32_t i = 0; i < frameSize; ++i)
            out.push_back(static_cast<float>(in[k * static_cast<size_t>(frameSize) + static_cast<size_t>(i)] * gain));
    }
    return out;
}

TEST(PreNormLayer, WeightedSumsOverFourFramesAndAfterReset)
{
    // Constant frames of 4 values have RMS equal to their value: 1, 2, 4, 8.
    // Weights (a, b, c) = (0.5, 0.25, 0.125); the sums are
    //   (a + b + c) r0 = 0.875, a r1 + b r0 + c r0 = 1.375, a r2 + b r0 + c r1 = 2.5,
    //   a r3 + b r1 + c r2 = 5.
    Graph graph;
    auto layer = graph.build<PreNormLayer>(preNormRecord({0.5f, 0.25f, 0.125f}));
    // The history length equals the weight count, 3.
    EXPECT_EQ(layer->getHistoryLength(), 3);
    EXPECT_EQ(layer->getRecordSource(), graph.input.get());
    const std::vector<float> levels = {1, 2, 4, 8};
    const std::vector<float> sums = {0.875f, 1.375f, 2.5f, 5.0f};
    // The second pass must repeat the first, which shows that reset clears both the level ring and
    // the frame counter.
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass == 0 ? "fresh" : "after reset");
        graph.sink->received.clear();
        for (float r : levels)
            graph.feed(makeTensor({1, 2, 2}, std::vector<float>(4, r)));
        ASSERT_EQ(graph.sink->received.size(), 4u);
        for (size_t k = 0; k < 4; ++k)
            // The reciprocal and the product each round once.
            EXPECT_THAT(valuesOf(graph.sink->received[k]), Each(FloatNear(levels[k] / sums[k], 1e-6f))) << "frame " << k;
        EXPECT_EQ(layer->getFrameCounter(), 4);
        layer->reset();
        EXPECT_EQ(layer->getFrameCounter(), 0);
    }
}

TEST(PreNormLayer, MatchesTheReferenceOnRandomInput)
{
    struct Row
    {
        std::vector<float> weights;
        int32_t frames, features, channels, framesPerCall;
    };
    // These rows cover N from 1 to 5, one to three channels or features, and calls of 1, 2, 3
    // frames, plus all 9 frames in one call.
    const Row rows[] = {
        {{1.0f}, 5, 4, 2, 1},
        {{0.6f, 0.1f, 0.3f}, 7, 3, 3, 2},
        {{0.2f, 0.9f, 0.4f, 0.7f, 0.5f}, 12, 8, 1, 3},
        {{0.3f, 0.2f}, 9, 1, 5, 9},
    };
    for (const Row& row : rows)
    {
        const int32_t frameSize = row.features * row.channels;
        SCOPED_TRACE("N " + std::to_string(row.weights.size()) + ", frames " + std::to_string(row.frames) +
                     " in calls of " + std::to_string(row.framesPerCall));
        // Levels vary from frame to frame so that every weight matters.
        std::vector<float> in;
        for (int32_t k = 0; k < row.frames; ++k)
        {
            // Levels cycle 0.1, 0.6, 1.1, 1.6, so neighbouring frames differ and each weight
            // changes the result.
            const float level = 0.1f + 0.5f * static_cast<float>(k % 4);
            for (float x : randomValues(static_cast<size_t>(frameSize), -level, level, 40u + static_cast<uint32_t>(k)))
                in.push_back(x);
        }
        Graph graph;
        auto layer = graph.build<PreNormLayer>(preNormRecord(row.weights));
        for (int32_t k = 0; k < row.frames; k += row.framesPerCall)
        {
            // The last call may be shorter: 7 frames in calls of 2 end with a one-frame call.
            const int32_t count = std::min(row.framesPerCall, row.frames - k);
            const auto first = in.begin() + static_cast<std::ptrdiff_t>(k) * frameSize;
            graph.feed(makeTensor({count, row.features, row.channels},
                                  std::vector<float>(first, first + static_cast<std::ptrdiff_t>(count) * frameSize)));
        }
        EXPECT_EQ(layer->getFrameCounter(), row.frames);
        // Outputs below about 10: float norm, dot products and reciprocal round at ~1e-7
        // relative each.
        EXPECT_THAT(allReceived(*graph.sink), Pointwise(FloatNear(1e-5f), preNormReference(in, frameSize, row.weights)));
    }
}

TEST(PreNormLayer, SeveralFramesPerCallEqualOneFramePerCall)
{
    const std::vector<float> weights = {0.7f, 0.2f, 0.4f, 0.1f};
    const std::vector<float> in = randomValues(6 * 10, -3.0f, 3.0f, 50u);
    Graph together;
    together.build<PreNormLayer>(preNormRecord(weights));
    together.feed(makeTensor({6, 5, 2}, in));

    Graph apart;
    apart.build<PreNormLayer>(preNormRecord(weights));
    for (size_t k = 0; k < 6; ++k)
        apart.feed(makeTensor({1, 5, 2}, std::vector<float>(in.begin() + static_cast<std::ptrdiff_t>(k * 10),
                                                             in.begin() + static_cast<std::ptrdiff_t>(k * 10 + 10))));
    // The results must be exactly equal: feeding frames in batches must not change the arithmetic.
    EXPECT_THAT(allReceived(*apart.sink), ElementsAreArray(allReceived(*together.sink)));
}

TEST(PreNormLayer, EdgeLevels)
{
    // N = 1: every frame comes out with RMS 1; a frame of zeros stays zeros.
    Graph single;
    single.build<PreNormLayer>(preNormRecord({1.0f}));
    // Frame 0 is (3, -4, 0), with RMS sqrt(25 / 3); frame 1 is all zeros.
    single.feed(makeTensor({2, 1, 3}, {3, -4, 0, 0, 0, 0}));
    const std::vector<float> out = valuesOf(single.sink->received.at(0));
    // The output's RMS is taken over all 3 values; the third is 0 and is left out of the sum.
    const double rms = std::sqrt((static_cast<double>(out[0]) * out[0] + static_cast<double>(out[1]) * out[1]) / 3.0);
    EXPECT_NEAR(rms, 1.0, 1e-6); // float norm and reciprocal
    EXPECT_THAT(std::vector<float>(out.begin() + 3, out.end()), Each(0.0f));

    // A silent first frame fills the ring with 0: its gain is about 1e12, its output 0,
    // and the next frame counts 0 for the frames before it.
    Graph silent;
    silent.build<PreNormLayer>(preNormRecord({0.5f, 0.25f, 0.25f}));
    silent.feed(makeTensor({2, 1, 1}, {0.0f, 2.0f}));
    // Frame 1 has RMS 2; its sum is 0.5 * 2 + 0.25 * 0 + 0.25 * 0 = 1, so 2 comes out as 2.
    EXPECT_THAT(valuesOf(silent.sink->received.at(0)), ElementsAre(0.0f, FloatNear(2.0f / (0.5f * 2.0f), 1e-6f)));
}

TEST(PreNormLayer, ZeroFramesAreForwardedWithoutAdvancingTheRing)
{
    Graph graph;
    auto layer = graph.build<PreNormLayer>(preNormRecord({0.5f, 0.5f}));
    graph.feed(makeTensor({1, 1, 2}, {1, 1}));
    // A tensor of zero frames is passed on with its shape kept, and the frame counter stays at 1.
    graph.feed(Tensor({0, 1, 2}));
    EXPECT_EQ(layer->getFrameCounter(), 1);
    ASSERT_EQ(graph.sink->received.size(), 2u);
    EXPECT_EQ(graph.sink->received[1].getShape(), (std::vector<int32_t>{0, 1, 2}));
    // The first result is still what it was.
    EXPECT_THAT(valuesOf(graph.sink->received[0]), Each(FloatNear(1.0f, 1e-6f)));
}

TEST(PreNormLayer, ReadsOnlyTheFirstNWeights)
{
    Graph wide;
    test::ByteWriter record;
    // A [2, 2] weight tensor gives N = 2 from its first dim, so the 100s are never read. Traced:
    // frame 0 gives 1 / (0.5 + 0.25); frame 1 gives 3 / (0.5 * 3 + 0.25 * 1) = 3 / 1.75.
    record.str("input").tensor({2, 2}, {0.5f, 0.25f, 100.0f, 100.0f});
    auto layer = wide.build<PreNormLayer>(record);
    EXPECT_EQ(layer->getHistoryLength(), 2);
    wide.feed(makeTensor({2, 1, 1}, {1.0f, 3.0f}));
    EXPECT_THAT(valuesOf(wide.sink->received.at(0)),
                ElementsAre(FloatNear(1.0f / 0.75f, 1e-6f), FloatNear(3.0f / (1.5f + 0.25f), 1e-6f)));
}

TEST(PreNormLayer, RefusesUnsoundRecordsAndFrames)
{
    struct Row
    {
        const char* name;
        std::vector<int32_t> shape;
    };
    // All three are refused at build: rank 0, N = 0, and N = 3 with no values.
    const Row rows[] = {{"rank 0", {}}, {"N = 0", {0}}, {"N = 3 without values", {3, 0}}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Graph graph;
        test::ByteWriter record;
        record.str("input");
        // A rank-0 record needs its own writer call; the other rows pass their shape with no
        // values.
        if (row.shape.empty())
            record.emptyTensor();
        else
            record.tensor(row.shape, {});
        EXPECT_THROW(graph.build<PreNormLayer>(record), std::invalid_argument);
        EXPECT_TRUE(graph.input->getConsumers().empty()); // nothing left registered
    }

    Graph graph;
    auto layer = graph.build<PreNormLayer>(preNormRecord({1.0f}));
    // Rank-2 and rank-4 frames are refused, and a refused frame leaves the frame counter at 0.
    EXPECT_THROW(graph.feed(Tensor({4, 2})), std::invalid_argument);
    EXPECT_THROW(graph.feed(Tensor({1, 4, 2, 1})), std::invalid_argument);
    EXPECT_EQ(layer->getFrameCounter(), 0);
    // A rank-4 shape comes back unchanged; an empty shape list and a negative dim are refused.
    EXPECT_EQ(layer->outputShape({{9, 4, 1, 2}}), (FrameShape{9, 4, 1, 2}));
    EXPECT_THROW(layer->outputShape({}), std::invalid_argument);
    EXPECT_THROW(layer->outputShape({{4, -1}}), std::invalid_argument);
}

} // namespace
} // namespace tovel

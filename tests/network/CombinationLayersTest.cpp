/*
 * Tests for ArithmeticLayer and ConcatLayer, built from a record that lists their sources (an i16
 * count, then names) and, for ArithmeticLayer, one operation byte. Graph supplies three
 * InputLayers and a sink around the layer under test. feed pushes a tensor of one or more frames
 * into one source, and a combine shows up in the sink only once every listed source has delivered.
 * Each test rebuilds the expected frames directly from the input values and compares them with the
 * sink's frames bit for bit. ConcatLayer is also driven through deliveries in varying order,
 * refused shapes and a reset.
 */
#include "network/CombinationLayers.h"

#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using testing::ElementsAre;
using testing::ElementsAreArray;

// InputLayers named "input", "b", "c" feeding the queued layer under test, whose frames a
// RecordingLayer keeps.
struct Graph : test::LayerGraph<BaseQueuedLayer>
{
    // "input" comes from the base. Only "b" and "c" are registered here, under their own names, so
    // that a source list can name them. The order of inputs then matches kSourceNames.
    Graph()
    {
        inputs.push_back(input);
        for (const char* name : {"b", "c"})
        {
            inputs.push_back(std::make_shared<InputLayer>());
            layers[name] = inputs.back();
        }
    }

    // source is an index into inputs ("input", "b", "c"). The result is whatever that InputLayer's
    // process returns for the whole tensor.
    bool feed(size_t source, const Tensor& frames) { return inputs[source]->process(frames, nullptr); }

    std::vector<std::shared_ptr<InputLayer>> inputs; // "input", "b", "c"
};

using test::makeTensor;
using test::valuesOf;

// The same order as Graph::inputs, so sourceList(n) names exactly the first n inputs that
// feed(0..n-1) drives.
const char* const kSourceNames[] = {"input", "b", "c"};

// Writes the source part of a layer record: the count as i16, then each name. ArithmeticLayer
// callers append the operation with .i8(...). For example, sourceList(2).i8(3) gives count 2,
// "input", "b", then 3.
test::ByteWriter sourceList(int sources)
{
    test::ByteWriter w;
    w.i16(static_cast<int16_t>(sources));
    for (int k = 0; k < sources; ++k)
        w.str(kSourceNames[k]);
    return w;
}

// Magnitudes in [0.5, 2] with random signs: no zero divisors.
std::vector<float> randomValues(size_t count, uint32_t seed)
{
    // Seeded per call, so each run and each source repeats the same values. A magnitude of at
    // least 0.5 keeps division results finite.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> magnitude(0.5f, 2.0f);
    std::bernoulli_distribution negative(0.5);
    std::vector<float> v(count);
    for (float& x : v)
        x = negative(rng) ? -magnitude(rng) : magnitude(rng);
    return v;
}

// ---- ArithmeticLayer ----------------------------------------------------------------------

float step(int32_t operation, float acc, float x)
{
    // One step of the fold the layer is expected to perform. The accumulator is the left operand
    // for 0 (multiply) and 2 (add), and the divisor or subtrahend for 1 and 3. Any other code
    // leaves acc unchanged. For example, acc 2 and x 8 give 4 for 1 and 6 for 3.
    switch (operation)
    {
    case 0:
        return acc * x;
    case 1:
        return x / acc;
    case 2:
        return acc + x;
    case 3:
        return x - acc;
    default:
        return acc;
    }
}

// Codes 4 and -1 fall into step's default, so for them every source after input 0 is ignored.
// Source counts of 1 to 3 cover a fold of zero, one and two steps.
TEST(ArithmeticLayer, FoldsFromInputZeroWithTheAccumulatorAsFirstOperand)
{
    constexpr int32_t kFrames = 3, kFeatures = 5, kChannels = 2;
    constexpr int32_t kFrameSize = kFeatures * kChannels;
    for (int8_t operation : std::vector<int8_t>{0, 1, 2, 3, 4, -1})
        for (int sources = 1; sources <= 3; ++sources)
        {
            SCOPED_TRACE("operation " + std::to_string(operation) + ", " + std::to_string(sources) + " sources");
            Graph graph;
            // The operation is read as a signed byte, so -1 is written as the byte 0xFF.
            graph.build<ArithmeticLayer>(sourceList(sources).i8(operation));

            std::vector<std::vector<float>> in;
            for (int k = 0; k < sources; ++k)
                in.push_back(randomValues(kFrames * kFrameSize, 100u + static_cast<uint32_t>(k)));
            // Several frames per call; the layer combines once the last source has delivered.
            for (int k = 0; k < sources; ++k)
                graph.feed(static_cast<size_t>(k), makeTensor({kFrames, kFeatures, kChannels}, in[static_cast<size_t>(k)]));

            // Three frames per tensor must come out as three separate frames of shape {1, F, C}.
            ASSERT_EQ(graph.sink->received.size(), static_cast<size_t>(kFrames));
            for (int32_t t = 0; t < kFrames; ++t)
            {
                std::vector<float> expected;
                for (int32_t i = 0; i < kFrameSize; ++i)
                {
                    const size_t at = static_cast<size_t>(t * kFrameSize + i);
                    // The fold starts from input 0's value at the same position and then steps
                    // through inputs 1, 2 and so on in source order.
                    float acc = in[0][at];
                    for (int k = 1; k < sources; ++k)
                        acc = step(operation, acc, in[static_cast<size_t>(k)][at]);
                    expected.push_back(acc);
                }
                const Tensor& out = graph.sink->received[static_cast<size_t>(t)];
                EXPECT_EQ(out.getShape(), (std::vector<int32_t>{1, kFeatures, kChannels}));
                // One IEEE operation per step in the same order: bit-exact.
                EXPECT_THAT(valuesOf(out), ElementsAreArray(expected));
            }
        }
}

// Worked values for three sources. Divide on the first column, for instance: step(1, 2, 4) = 4 / 2
// = 2, then step(1, 2, 16) = 16 / 2 = 8.
TEST(ArithmeticLayer, WorkedFolds)
{
    struct Row
    {
        int8_t operation;
        std::vector<float> out;
    };
    // a = (2, 8), b = (4, 2), c = (16, 1).
    const Row rows[] = {
        {1, {16.0f / (4.0f / 2.0f), 1.0f / (2.0f / 8.0f)}}, // c / (b / a)
        {3, {16.0f - (4.0f - 2.0f), 1.0f - (2.0f - 8.0f)}}, // c - (b - a)
        {0, {128.0f, 16.0f}},
        {2, {22.0f, 11.0f}},
        {4, {2.0f, 8.0f}},  // pass-through
        {-1, {2.0f, 8.0f}}, // byte 0xFF: pass-through
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(static_cast<int>(row.operation));
        Graph graph;
        auto layer = graph.build<ArithmeticLayer>(sourceList(3).i8(row.operation));
        EXPECT_EQ(layer->getOperation(), row.operation);
        graph.feed(0, makeTensor({1, 1, 2}, {2.0f, 8.0f}));
        graph.feed(1, makeTensor({1, 1, 2}, {4.0f, 2.0f}));
        // After two of three sources, nothing has been combined yet.
        EXPECT_TRUE(graph.sink->received.empty());
        // The last source's delivery triggers the combine, and its feed must report success.
        EXPECT_TRUE(graph.feed(2, makeTensor({1, 1, 2}, {16.0f, 1.0f})));
        ASSERT_EQ(graph.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAreArray(row.out));
    }

    // Two inputs: Divide and Subtract give b / a and b - a.
    for (int8_t operation : std::vector<int8_t>{1, 3})
    {
        Graph graph;
        graph.build<ArithmeticLayer>(sourceList(2).i8(operation));
        graph.feed(0, makeTensor({1, 1, 1}, {2.0f}));
        graph.feed(1, makeTensor({1, 1, 1}, {8.0f}));
        // With a = 2 and b = 8: divide gives 8 / 2 = 4, subtract gives 8 - 2 = 6.
        EXPECT_THAT(valuesOf(graph.sink->received.at(0)), ElementsAre(operation == 1 ? 4.0f : 6.0f));
    }
}

// The output takes input 0's shape {1, 2, 1}. The layer reads only the first two of b's three
// values: 1 + 10 and 2 + 20.
TEST(ArithmeticLayer, UsesOnlyTheFirstValuesOfALargerInput)
{
    Graph graph;
    graph.build<ArithmeticLayer>(sourceList(2).i8(2));
    graph.feed(0, makeTensor({1, 2, 1}, {1.0f, 2.0f}));
    graph.feed(1, makeTensor({1, 1, 3}, {10.0f, 20.0f, 30.0f}));
    ASSERT_EQ(graph.sink->received.size(), 1u);
    EXPECT_EQ(graph.sink->received[0].getShape(), (std::vector<int32_t>{1, 2, 1}));
    EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(11.0f, 22.0f));
}

// An input with fewer values than input 0 (4 against 6) is refused, both when fed and by
// outputShape. One with more values is accepted, and the output keeps input 0's shape. Code 7
// reads only input 0, so a smaller second input is accepted.
TEST(ArithmeticLayer, RefusesAnInputWithFewerValuesUnlessThePassThroughIgnoresIt)
{
    const FrameShape big{3, 2};
    const FrameShape small{2, 2};
    for (int8_t operation : std::vector<int8_t>{0, 1, 2, 3})
    {
        SCOPED_TRACE(static_cast<int>(operation));
        Graph graph;
        graph.build<ArithmeticLayer>(sourceList(2).i8(operation));
        graph.feed(0, makeTensor({1, 3, 2}, std::vector<float>(6, 1.0f)));
        EXPECT_THROW(graph.feed(1, makeTensor({1, 2, 2}, std::vector<float>(4, 1.0f))), std::invalid_argument);
        EXPECT_THROW(graph.layer->outputShape({big, small}), std::invalid_argument);
        EXPECT_EQ(graph.layer->outputShape({small, big}), small);
    }
    Graph passThrough;
    passThrough.build<ArithmeticLayer>(sourceList(2).i8(7));
    passThrough.feed(0, makeTensor({1, 3, 2}, std::vector<float>(6, 1.0f)));
    EXPECT_NO_THROW(passThrough.feed(1, makeTensor({1, 2, 2}, std::vector<float>(4, 1.0f))));
    EXPECT_EQ(passThrough.layer->outputShape({big, small}), big);
}

// A frame with zero feature rows still yields one output frame of the same shape rather than being
// dropped.
TEST(ArithmeticLayer, ForwardsFramesWithoutValues)
{
    Graph graph;
    graph.build<ArithmeticLayer>(sourceList(2).i8(1));
    graph.feed(0, Tensor({1, 0, 4}));
    EXPECT_TRUE(graph.feed(1, Tensor({1, 0, 4})));
    ASSERT_EQ(graph.sink->received.size(), 1u);
    EXPECT_EQ(graph.sink->received[0].getShape(), (std::vector<int32_t>{1, 0, 4}));
}

// ---- ConcatLayer --------------------------------------------------------------------------

TEST(ConcatLayer, InterleavesByFeatureRow)
{
    // For each feature row, source 0's channels come first and source 1's follow. Row 0 is 1, 2
    // then 10, 20, 30, and row 1 is 3, 4 then 40, 50, 60.
    Graph graph;
    graph.build<ConcatLayer>(sourceList(2));
    graph.feed(0, makeTensor({1, 2, 2}, {1, 2, 3, 4}));
    graph.feed(1, makeTensor({1, 2, 3}, {10, 20, 30, 40, 50, 60}));
    ASSERT_EQ(graph.sink->received.size(), 1u);
    EXPECT_EQ(graph.sink->received[0].getShape(), (std::vector<int32_t>{1, 2, 5}));
    EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(1, 2, 10, 20, 30, 3, 4, 40, 50, 60));
}

// Each row lists the frames per tensor, the feature count F and, per input, its channels and
// feature rows. The expected join reads only the first F rows of each input.
TEST(ConcatLayer, MatchesTheDirectLayoutOnRandomInput)
{
    struct Row
    {
        int32_t frames, features;
        std::vector<int32_t> channels;
        std::vector<int32_t> rows; // feature rows of each input (>= features)
    };
    const Row rows[] = {
        {1, 1, {1}, {1}},
        {3, 4, {2, 0, 3}, {4, 4, 4}}, // a 0-channel input contributes nothing
        {2, 3, {1, 5}, {3, 6}},       // rows beyond F are ignored
        {4, 7, {3, 3, 1}, {7, 7, 9}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE("F " + std::to_string(row.features) + ", inputs " + std::to_string(row.channels.size()));
        Graph graph;
        const int sources = static_cast<int>(row.channels.size());
        graph.build<ConcatLayer>(sourceList(sources));
        std::vector<std::vector<float>> in;
        for (int k = 0; k < sources; ++k)
        {
            const size_t kk = static_cast<size_t>(k);
            // A different seed for each input, so no two inputs share values.
            in.push_back(randomValues(static_cast<size_t>(row.frames * row.rows[kk] * row.channels[kk]), 7u + static_cast<uint32_t>(k)));
            graph.feed(kk, makeTensor({row.frames, row.rows[kk], row.channels[kk]}, in[kk]));
        }
        ASSERT_EQ(graph.sink->received.size(), static_cast<size_t>(row.frames));
        int32_t total = 0;
        for (int32_t c : row.channels)
            total += c;
        for (int32_t t = 0; t < row.frames; ++t)
        {
            std::vector<float> expected;
            for (int32_t f = 0; f < row.features; ++f)
                for (size_t k = 0; k < in.size(); ++k)
                    for (int32_t c = 0; c < row.channels[k]; ++c)
                        expected.push_back(in[k][static_cast<size_t>((t * row.rows[k] + f) * row.channels[k] + c)]);
            const Tensor& out = graph.sink->received[static_cast<size_t>(t)];
            // The joined width is the sum of all inputs' channels; a 0-channel input adds nothing.
            EXPECT_EQ(out.getShape(), (std::vector<int32_t>{1, row.features, total}));
            EXPECT_THAT(valuesOf(out), ElementsAreArray(expected));
        }
    }
}

// Frames from sources 0 and 1 of a join, in the order of the deliveries. Every joined
// frame must be the join of the k-th frames of both sources, bit for bit; a delivery
// marked refused must raise std::invalid_argument and leave no trace: no frame out and
// none of its frames paired later.
struct Delivery
{
    // Index of the source, 0 or 1, that receives this delivery.
    size_t source;
    // Frames carried by the one tensor of this delivery; each frame is features x channels.
    int32_t frames;
    int32_t features;
    int32_t channels;
    bool refused = false;
};

// seed is shared across calls, so each delivery, refused or not, draws fresh values. Accepted
// frames are recorded per source in order. At the end, the k-th joined frame must equal source 0's
// k-th frame and source 1's k-th frame interleaved row by row.
void expectJoinsOfTheKthFrames(const std::vector<Delivery>& deliveries, uint32_t& seed)
{
    Graph graph;
    graph.build<ConcatLayer>(sourceList(2));
    // Every frame each source delivered, in order: its features, channels and values.
    struct Frame
    {
        int32_t features;
        int32_t channels;
        std::vector<float> values;
    };
    std::vector<Frame> delivered[2];
    for (const Delivery& d : deliveries)
    {
        const std::vector<float> values =
            randomValues(static_cast<size_t>(d.frames) * static_cast<size_t>(d.features * d.channels), ++seed);
        const Tensor frames = makeTensor({d.frames, d.features, d.channels}, values);
        // A refused delivery is never added to delivered, so the pairing below proves its frames
        // were not joined later either.
        if (d.refused)
        {
            const size_t before = graph.sink->received.size();
            EXPECT_THROW(graph.feed(d.source, frames), std::invalid_argument) << "delivery of " << d.features << " x " << d.channels;
            EXPECT_EQ(graph.sink->received.size(), before);
            continue;
        }
        graph.feed(d.source, frames);
        const auto frameSize = static_cast<size_t>(d.features * d.channels);
        for (int32_t i = 0; i < d.frames; ++i)
            delivered[d.source].push_back(
                {d.features, d.channels,
                 std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(i * frameSize),
                                    values.begin() + static_cast<std::ptrdiff_t>((i + 1) * frameSize))});
    }
    // Only as many frames are joined as the slower source has delivered. Surplus frames of the
    // faster source must not appear.
    const size_t joined = std::min(delivered[0].size(), delivered[1].size());
    ASSERT_EQ(graph.sink->received.size(), joined);
    for (size_t k = 0; k < joined; ++k)
    {
        const Frame& a = delivered[0][k];
        const Frame& b = delivered[1][k];
        std::vector<float> expected;
        // Rows follow source 0's feature count, matching what ConcatLayer outputs.
        for (int32_t f = 0; f < a.features; ++f)
        {
            for (int32_t c = 0; c < a.channels; ++c)
                expected.push_back(a.values[static_cast<size_t>(f * a.channels + c)]);
            for (int32_t c = 0; c < b.channels; ++c)
                expected.push_back(b.values[static_cast<size_t>(f * b.channels + c)]);
        }
        const Tensor& out = graph.sink->received[k];
        EXPECT_EQ(out.getShape(), (std::vector<int32_t>{1, a.features, a.channels + b.channels})) << "frame " << k;
        EXPECT_THAT(valuesOf(out), ElementsAreArray(expected)) << "frame " << k;
    }
}

// Once a combine has shown the layout, frames go into the output (or the one after it)
// on arrival instead of through the queues. Whatever the order of deliveries or a source
// that runs ahead, the output is the join of the k-th frames of all sources.
TEST(ConcatLayer, FramesInPlaceJoinAsQueuedFramesDo)
{
    struct Row
    {
        const char* what;
        std::vector<Delivery> deliveries;
    };
    // Each Delivery is {source, frames, features, channels}. In "one source ahead", source 0 sends
    // three frames at once after the first pair, so two of them wait. Both sources end with five
    // frames, so five joins are expected.
    const Row rows[] = {
        {"in step", {{0, 1, 4, 2}, {1, 1, 4, 3}, {0, 1, 4, 2}, {1, 1, 4, 3}, {1, 1, 4, 3}, {0, 1, 4, 2}}},
        {"one source ahead",
         {{0, 1, 4, 2}, {1, 1, 4, 3}, {0, 3, 4, 2}, {1, 1, 4, 3}, {1, 2, 4, 3}, {0, 1, 4, 2}, {1, 1, 4, 3}}},
        {"a source with no channels", {{0, 1, 4, 2}, {1, 1, 4, 0}, {1, 2, 4, 0}, {0, 2, 4, 2}}},
        {"each source ahead in turn", {{0, 1, 4, 2}, {1, 1, 4, 3}, {0, 2, 4, 2}, {1, 3, 4, 3}, {0, 2, 4, 2}, {1, 1, 4, 3}}},
        {"frames queued before the layout is shown",
         {{0, 3, 4, 2}, {1, 1, 4, 3}, {1, 1, 4, 3}, {0, 1, 4, 2}, {1, 2, 4, 3}}},
    };
    // A starting seed distinct from the other test's (800), so the two tests draw different
    // values.
    uint32_t seed = 700;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        expectJoinsOfTheKthFrames(row.deliveries, seed);
    }
}

// Every frame of a source keeps the shape of its first, as a loaded graph has it on every
// edge. A frame of another shape is refused before anything changes, wherever the join
// stands: before it has shown its layout, with frames in place or ahead, and for a whole
// tensor of frames; later frames of the right shape join as before.
TEST(ConcatLayer, AFrameOfAnotherShapeIsRefusedAndChangesNothing)
{
    struct Row
    {
        const char* what;
        std::vector<Delivery> deliveries;
    };
    // The fifth field marks a refused delivery. "More rows than the first" is refused even though
    // surplus rows would be ignored in a combine, because every frame must keep its source's first
    // shape.
    const Row rows[] = {
        {"before the layout is shown",
         {{0, 1, 4, 2}, {0, 1, 3, 2, true}, {0, 1, 4, 2}, {1, 1, 4, 3}, {1, 1, 4, 3}}},
        {"other channels meet a frame in place",
         {{0, 1, 4, 2}, {1, 1, 4, 3}, {0, 1, 4, 2}, {1, 1, 4, 1, true}, {0, 1, 4, 2}, {1, 2, 4, 3}}},
        {"more rows than the first",
         {{0, 1, 4, 2}, {1, 1, 4, 3}, {0, 1, 4, 2}, {1, 1, 6, 3, true}, {1, 1, 4, 3}, {0, 1, 4, 2}, {1, 1, 4, 3}}},
        {"both change shape",
         {{0, 1, 4, 2}, {1, 1, 4, 3}, {1, 1, 3, 3, true}, {0, 1, 3, 2, true}, {0, 1, 4, 2}, {1, 1, 4, 3}}},
        {"frames ahead meet another shape",
         {{0, 1, 4, 2}, {1, 1, 4, 3}, {0, 2, 4, 2}, {1, 1, 4, 1, true}, {1, 1, 4, 3}, {0, 1, 4, 2}, {1, 1, 4, 3}}},
        {"a tensor of several frames", {{0, 1, 4, 2}, {1, 1, 4, 3}, {0, 3, 4, 1, true}, {0, 2, 4, 2}, {1, 2, 4, 3}}},
    };
    uint32_t seed = 800;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        expectJoinsOfTheKthFrames(row.deliveries, seed);
    }
}

// A reset returns the join to its start: the next frames may have other shapes, and
// they go in place again once they have shown the layout.
TEST(ConcatLayer, AfterAResetFramesMayStartOtherShapes)
{
    // Before the reset, one frame is joined (1, 10, 2, 20). Then source 0's second frame waits in
    // place, and the reset must discard it.
    Graph graph;
    graph.build<ConcatLayer>(sourceList(2));
    graph.feed(0, makeTensor({1, 2, 1}, {1, 2}));
    graph.feed(1, makeTensor({1, 2, 1}, {10, 20}));
    graph.feed(0, makeTensor({1, 2, 1}, {3, 4})); // in place, then dropped by the reset
    graph.layer->reset();
    for (int step = 0; step < 2; ++step)
    {
        SCOPED_TRACE(step);
        const float v = static_cast<float>(step);
        graph.feed(1, makeTensor({1, 1, 2}, {30 + v, 40 + v}));
        graph.feed(0, makeTensor({1, 1, 3}, {5 + v, 6 + v, 7 + v}));
        // Source 1 arrives first, yet source 0's three channels still lead each joined row.
        EXPECT_THAT(valuesOf(graph.sink->received.back()), ElementsAre(5 + v, 6 + v, 7 + v, 30 + v, 40 + v));
    }
    // One join before the reset and two after it.
    EXPECT_EQ(graph.sink->received.size(), 3u);
    // After the reset, source 0's first shape is one row of three channels, so the old two-row
    // shape is now refused.
    EXPECT_THROW(graph.feed(0, makeTensor({1, 2, 1}, {1, 2})), std::invalid_argument);
}

TEST(ConcatLayer, RefusesAnInputWithFewerFeatureRows)
{
    Graph graph;
    graph.build<ConcatLayer>(sourceList(3));
    graph.feed(0, makeTensor({1, 3, 1}, {1, 2, 3}));
    // With no channels, one row suffices even though input 0 has three rows.
    graph.feed(1, Tensor({1, 1, 0})); // no channels, so its rows are never read
    EXPECT_THROW(graph.feed(2, makeTensor({1, 2, 1}, {1, 2})), std::invalid_argument);

    // F comes from input 0 (3), and the widths add to 1 + 0 + 2 = 3. Input 2 with two rows has
    // fewer than F, so it is refused.
    EXPECT_EQ(graph.layer->outputShape({{3, 1}, {1, 0}, {5, 2}}), (FrameShape{3, 3}));
    EXPECT_THROW(graph.layer->outputShape({{3, 1}, {1, 0}, {2, 1}}), std::invalid_argument);
}

// ---- Both ---------------------------------------------------------------------------------

TEST(CombinationLayers, OneSourceForwardsACopyOfInputZero)
{
    for (bool concat : {false, true})
    {
        SCOPED_TRACE(concat ? "concat" : "arithmetic");
        Graph graph;
        if (concat)
            graph.build<ConcatLayer>(sourceList(1));
        else
            graph.build<ArithmeticLayer>(sourceList(1).i8(1));
        // One source with an arithmetic code still passes input 0 through, since there is nothing
        // to fold.
        const Tensor in = makeTensor({1, 2, 2}, {1, 2, 3, 4});
        graph.feed(0, in);
        ASSERT_EQ(graph.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(1, 2, 3, 4));
        // Equal values at a different address show the output is a copy, not input 0's storage.
        EXPECT_NE(graph.sink->received[0].values(), in.values());
    }
}

TEST(CombinationLayers, ConsumersKeepEarlierResults)
{
    for (bool concat : {false, true})
    {
        SCOPED_TRACE(concat ? "concat" : "arithmetic");
        Graph graph;
        if (concat)
            graph.build<ConcatLayer>(sourceList(2));
        else
            graph.build<ArithmeticLayer>(sourceList(2).i8(2));
        // Two frames in one tensor give two combines. Checking frame 0 after frame 1 was produced
        // shows the second combine did not write over the first result.
        graph.feed(0, makeTensor({2, 1, 2}, {1, 2, 3, 4}));
        graph.feed(1, makeTensor({2, 1, 2}, {10, 20, 30, 40}));
        ASSERT_EQ(graph.sink->received.size(), 2u);
        const std::vector<float> expected = concat ? std::vector<float>{1, 2, 10, 20} : std::vector<float>{11, 22};
        EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAreArray(expected));
    }
}

TEST(CombinationLayers, OutputShapes)
{
    Graph graph;
    auto arithmetic = graph.build<ArithmeticLayer>(sourceList(2).i8(2));
    Graph other;
    auto concat = other.build<ConcatLayer>(sourceList(2));

    // Shapes differing only in the second entry. Arithmetic keeps input 0's shape, while concat
    // adds the second entries (2 + 3 = 5).
    const FrameShape a{4, 2, 1, 2};
    const FrameShape b{4, 3, 1, 2};
    EXPECT_EQ(arithmetic->outputShape({a, b}), a);
    EXPECT_EQ(concat->outputShape({a, b}), (FrameShape{4, 5, 1, 2}));

    // Different rates would pair frames of different times.
    const FrameShape slower{4, 3, 1, 4};
    // Both layers refuse a pair differing only in the last entry, and an empty input list.
    for (BaseLayer* layer : {static_cast<BaseLayer*>(arithmetic.get()), static_cast<BaseLayer*>(concat.get())})
    {
        EXPECT_THROW(layer->outputShape({a, slower}), std::invalid_argument);
        EXPECT_THROW(layer->outputShape({}), std::invalid_argument);
    }
}

TEST(CombinationLayers, RecordsAreReadExactly)
{
    Graph cut;
    // The record stops before the operation byte, so the build must fail.
    EXPECT_THROW(cut.build<ArithmeticLayer>(sourceList(2)), std::runtime_error); // no operation byte
    // The refused layer is gone, so no source may still list it as a consumer.
    for (const auto& input : cut.inputs)
        EXPECT_TRUE(input->getConsumers().empty());

    Graph unknown;
    test::ByteWriter badSource;
    // A source name absent from the layer map is refused with out_of_range.
    badSource.i16(1).str("nowhere");
    EXPECT_THROW(unknown.build<ConcatLayer>(badSource), std::out_of_range);

    // A whole record registers with every source, in source order.
    Graph whole;
    // With two sources listed, exactly those two inputs list the built layer as their consumer,
    // and "c" lists none.
    auto built = whole.build<ArithmeticLayer>(sourceList(2).i8(3));
    for (size_t k = 0; k < 2; ++k)
        EXPECT_THAT(whole.inputs[k]->getConsumers(), ElementsAre(built.get()));
    EXPECT_TRUE(whole.inputs[2]->getConsumers().empty());
}

} // namespace
} // namespace tovel

/*
 * Tests a layer built from a record that names its source, then gives a square channel matrix W
 * and a features-by-channels bias b. The layer maps each frame's feature rows through W and adds
 * that feature's bias row. Each test writes a record with ByteWriter, builds the layer in a
 * harness graph wired from an input node to a sink, feeds tensors and inspects what the sink
 * received. The tests cover a hand-worked product, a double-precision reference over several
 * sizes, empty frames, malformed records and mismatched frame shapes.
 */
#include "network/SelfAttentionLayer.h"

#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using testing::ElementsAre;
using testing::FloatNear;
using testing::Pointwise;

using test::makeTensor;
using test::valuesOf;
using test::randomValues;
using Graph = test::LayerGraph<SelfAttentionLayer>;

TEST(SelfAttentionLayer, WorkedExample)
{
    // W[0][1] = 2: dim 0 is the input channel. Values (5, 7) at each of two features.
    Graph graph;
    test::ByteWriter record;
    record.str("input").tensor({2, 2}, {1, 2, 3, 4}).tensor({2, 2}, {0, 0, 0.5f, -1});
    graph.build(record);
    graph.feed(makeTensor({1, 2, 2}, {5, 7, 5, 7}));
    ASSERT_EQ(graph.sink->received.size(), 1u);
    // For feature 0, 5*1 + 7*3 = 26 and 5*2 + 7*4 = 38; feature 1 adds its bias row (0.5, -1),
    // giving 26.5 and 37.
    EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(26.0f, 38.0f, 26.5f, 37.0f));
}

TEST(SelfAttentionLayer, MatchesTheDirectProductOnRandomInput)
{
    struct Row
    {
        int32_t frames, features, channels;
    };
    // Each row is frames, features, channels; the last has 17 channels, so each output sums 17
    // products plus a bias, the 18 terms the tolerance below allows for.
    const Row rows[] = {{1, 1, 1}, {1, 4, 3}, {3, 5, 8}, {4, 2, 17}};
    for (const Row& row : rows)
    {
        const int32_t f = row.features, c = row.channels;
        SCOPED_TRACE("n " + std::to_string(row.frames) + ", F " + std::to_string(f) + ", C " + std::to_string(c));
        // Distinct seeds keep weights, bias and input from sharing values.
        const std::vector<float> w = randomValues(static_cast<size_t>(c * c), 11u);
        const std::vector<float> b = randomValues(static_cast<size_t>(f * c), 12u);
        const std::vector<float> in = randomValues(static_cast<size_t>(row.frames * f * c), 13u);

        Graph graph;
        test::ByteWriter record;
        record.str("input").tensor({c, c}, w).tensor({f, c}, b);
        auto layer = graph.build(record);
        EXPECT_EQ(layer->getFeatures(), f);
        EXPECT_EQ(layer->getChannels(), c);
        // The name "input" written in the record resolves to the harness's input node.
        EXPECT_EQ(layer->getRecordSource(), graph.input.get());
        EXPECT_TRUE(graph.feed(makeTensor({row.frames, f, c}, in)));

        std::vector<float> expected;
        for (int32_t t = 0; t < row.frames; ++t)
            for (int32_t ft = 0; ft < f; ++ft)
                for (int32_t co = 0; co < c; ++co)
                {
                    double sum = 0.0;
                    // The reference sums in double, indexing input frame-major, then by feature,
                    // then by channel, and indexing W by input channel times c plus output
                    // channel.
                    for (int32_t ci = 0; ci < c; ++ci)
                        sum += static_cast<double>(in[static_cast<size_t>((t * f + ft) * c + ci)]) *
                               w[static_cast<size_t>(ci * c + co)];
                    sum += b[static_cast<size_t>(ft * c + co)];
                    expected.push_back(static_cast<float>(sum));
                }
        ASSERT_EQ(graph.sink->received.size(), 1u);
        EXPECT_EQ(graph.sink->received[0].getShape(), (std::vector<int32_t>{row.frames, f, c}));
        // Float accumulation of at most 18 terms below 1 in magnitude.
        EXPECT_THAT(valuesOf(graph.sink->received[0]), Pointwise(FloatNear(1e-5f), expected));
    }
}

TEST(SelfAttentionLayer, ForwardsZeroFramesAndLeavesKeptResultsAlone)
{
    Graph graph;
    test::ByteWriter record;
    record.str("input").tensor({1, 1}, {2}).tensor({1, 1}, {1});
    graph.build(record);
    graph.feed(makeTensor({1, 1, 1}, {3}));
    // A tensor with zero frames still reaches the sink, keeping its shape.
    graph.feed(Tensor({0, 1, 1}));
    graph.feed(makeTensor({2, 1, 1}, {10, 20}));
    ASSERT_EQ(graph.sink->received.size(), 3u);
    // This is checked after the later feeds, so earlier results must stay as they were: 3*2 + 1 =
    // 7, then 10*2 + 1 and 20*2 + 1.
    EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(7.0f));
    EXPECT_EQ(graph.sink->received[1].getShape(), (std::vector<int32_t>{0, 1, 1}));
    EXPECT_THAT(valuesOf(graph.sink->received[2]), ElementsAre(21.0f, 41.0f));
}

TEST(SelfAttentionLayer, RefusesUnsoundRecords)
{
    struct Row
    {
        const char* name;
        std::vector<int32_t> matrixShape;
        std::vector<int32_t> biasShape;
    };
    const Row rows[] = {
        {"matrix not square", {2, 3}, {1, 3}},
        {"matrix of rank 1", {4}, {1, 2}},
        {"matrix of rank 3", {1, 2, 2}, {1, 2}},
        {"no bias", {2, 2}, {}},
        {"bias of rank 1", {2, 2}, {2}},
        {"bias with other channels", {2, 2}, {1, 3}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Graph graph;
        test::ByteWriter record;
        record.str("input").filledTensor(row.matrixShape, 1.0f).filledTensor(row.biasShape, 1.0f);
        // Bad shapes raise invalid_argument, while the truncated record below raises runtime_error
        // instead.
        EXPECT_THROW(graph.build(record), std::invalid_argument);
        EXPECT_TRUE(graph.input->getConsumers().empty()); // nothing left registered
    }

    Graph cut;
    test::ByteWriter shortRecord;
    shortRecord.str("input").tensor({2, 2}, {1, 2, 3, 4}).i8(2).i32(1); // bias values missing
    EXPECT_THROW(cut.build(shortRecord), std::runtime_error);
    EXPECT_TRUE(cut.input->getConsumers().empty());
}

TEST(SelfAttentionLayer, RefusesFramesThatDoNotFitTheTensors)
{
    Graph graph;
    test::ByteWriter record;
    // The 3x3 matrix and 2x3 bias fix features at 2 and channels at 3.
    record.str("input").tensor({3, 3}, std::vector<float>(9, 1.0f)).tensor({2, 3}, std::vector<float>(6, 0.0f));
    auto layer = graph.build(record);

    // These are a wrong feature count, a wrong channel count, or a rank other than 3; none of them
    // may reach the sink.
    const std::vector<std::vector<int32_t>> bad = {{1, 1, 3}, {1, 3, 3}, {1, 2, 2}, {1, 2, 4}, {6}, {2, 3}, {1, 2, 3, 1}};
    for (const auto& shape : bad)
    {
        SCOPED_TRACE(testing::PrintToString(shape));
        EXPECT_THROW(graph.feed(Tensor(shape)), std::invalid_argument);
    }
    EXPECT_TRUE(graph.sink->received.empty());

    // outputShape returns an accepted shape unchanged and throws on a mismatched shape or when
    // given a second shape.
    EXPECT_EQ(layer->outputShape({{2, 3, 3, 1}}), (FrameShape{2, 3, 3, 1}));
    EXPECT_THROW(layer->outputShape({{3, 3}}), std::invalid_argument);
    EXPECT_THROW(layer->outputShape({{2, 2}}), std::invalid_argument);
    EXPECT_THROW(layer->outputShape({{2, 3}, {2, 3}}), std::invalid_argument);
}

} // namespace
} // namespace tovel

/*
 * Tests the dense layer, which mixes the features of each frame within each channel:
 * out[t][fo][ch] is the sum over fi of in[t][fi][ch] × W[fo][fi][ch], plus b[fo][ch] when there is
 * a bias. Each case writes a record (the input's name, a weight tensor [F, F, C], then a bias
 * tensor [F, C] or an empty one) and builds the layer through the LayerGraph harness. It then
 * feeds frame tensors [n, F, C] and reads what the sink received. The cases cover a worked
 * example, every instruction set against a direct sum, the portable path's exact summation order,
 * zero-frame input, and records and frames the layer refuses.
 */
#include "network/DenseLayer.h"

#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::FloatNear;
using testing::Pointwise;

using test::makeTensor;
using test::valuesOf;
using test::randomValues;
using Graph = test::LayerGraph<DenseLayer>;

// Output feature fo is W[fo][0] × 5 + W[fo][1] × 7, so 1·5 + 2·7 = 19 and 3·5 + 4·7 = 43, with no
// bias under either kind of absent bias record.
TEST(DenseLayer, WorkedExample)
{
    // W[0][0] = 1, W[0][1] = 2, W[1][0] = 3, W[1][1] = 4; input [5, 7].
    for (bool zeroDimBias : {false, true})
    {
        SCOPED_TRACE(zeroDimBias ? "bias record [0, 1]" : "bias record of rank 0");
        Graph graph;
        test::ByteWriter record;
        record.str("input").tensor({2, 2, 1}, {1, 2, 3, 4});
        // A [0, 1] tensor holds no values, and the layer must treat it as no bias, just like the
        // empty record.
        if (zeroDimBias)
            record.tensor({0, 1}, {});
        else
            record.emptyTensor();
        auto dense = graph.build(record);
        EXPECT_FALSE(dense->hasBias());
        // The layer reads from the tensor named by the record's leading "input" string, which is
        // the harness's input node.
        EXPECT_EQ(dense->getRecordSource(), graph.input.get());
        graph.feed(makeTensor({1, 2, 1}, {5, 7}));
        ASSERT_EQ(graph.sink->received.size(), 1u);
        EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(19.0f, 43.0f));
    }
}

// Runs once per instruction set; sets the machine lacks are skipped.
class DenseLayerPaths : public ::testing::TestWithParam<InstructionSet>
{
};

TEST_P(DenseLayerPaths, MatchesTheDirectSumOnRandomInput)
{
    const InstructionSet set = GetParam();
    TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(set);
    struct Row
    {
        int32_t frames, features, channels;
        bool bias;
    };
    // The later rows have channel counts at and around the wide paths' vector widths.
    const Row rows[] = {{1, 1, 1, false}, {1, 1, 1, true}, {4, 3, 2, true},  {3, 8, 5, true},   {2, 16, 3, false},
                        {2, 64, 32, true}, {1, 9, 17, false}, {1, 6, 48, true}, {2, 5, 8, true}, {1, 3, 40, false}};
    for (const Row& row : rows)
    {
        const int32_t f = row.features, c = row.channels;
        SCOPED_TRACE("n " + std::to_string(row.frames) + ", F " + std::to_string(f) + ", C " + std::to_string(c) +
                     (row.bias ? ", bias" : ""));
        // Separate fixed seeds make weights, bias and input independent of each other and the same
        // on every run.
        const std::vector<float> w = randomValues(static_cast<size_t>(f * f * c), 1u);
        const std::vector<float> b = randomValues(static_cast<size_t>(f * c), 2u);
        const std::vector<float> in = randomValues(static_cast<size_t>(row.frames * f * c), 3u);

        Graph graph;
        test::ByteWriter record;
        record.str("input").tensor({f, f, c}, w);
        if (row.bias)
            record.tensor({f, c}, b);
        else
            record.emptyTensor();
        graph.build(record, set);
        EXPECT_TRUE(graph.feed(makeTensor({row.frames, f, c}, in)));

        ASSERT_EQ(graph.sink->received.size(), 1u);
        const Tensor& got = graph.sink->received[0];
        EXPECT_EQ(got.getShape(), (std::vector<int32_t>{row.frames, f, c}));
        // The reference is summed in double, and the indices show that channels never mix: the
        // input is read at (t·F + fi)·C + ch and the weights at (fo·F + fi)·C + ch.
        for (int32_t t = 0; t < row.frames; ++t)
            for (int32_t fo = 0; fo < f; ++fo)
                for (int32_t ch = 0; ch < c; ++ch)
                {
                    double sum = 0.0;
                    double sumAbs = 0.0;
                    for (int32_t fi = 0; fi < f; ++fi)
                    {
                        const double product = static_cast<double>(in[static_cast<size_t>((t * f + fi) * c + ch)]) *
                                               w[static_cast<size_t>((fo * f + fi) * c + ch)];
                        sum += product;
                        sumAbs += std::abs(product);
                    }
                    if (row.bias)
                    {
                        sum += b[static_cast<size_t>(fo * c + ch)];
                        sumAbs += std::abs(b[static_cast<size_t>(fo * c + ch)]);
                    }
                    // Float summation of F + 1 terms in any order, products fused or not.
                    const double bound = (f + 3) * double{FLT_EPSILON} * sumAbs;
                    // For example, with F = 16 the allowed distance is 19 × 2^-23 × sumAbs, so it
                    // grows with the terms' magnitudes rather than with the result, which may
                    // cancel to near zero.
                    const size_t i = static_cast<size_t>((t * f + fo) * c + ch);
                    ASSERT_NEAR(got.values()[i], sum, bound) << "frame " << t << ", feature " << fo << ", channel " << ch;
                }
    }
}

// Each set in test::kInstructionSets becomes one parameter of DenseLayerPaths.
INSTANTIATE_TEST_SUITE_P(Paths, DenseLayerPaths, ::testing::ValuesIn(test::kInstructionSets));

// On the portable path the float result is fixed by its order of accumulation: each output
// starts at 0 and adds one rounded product per input feature, ascending; the bias comes
// last. A layer that sums in another order (pairwise, in lanes, fused) differs in the last
// bits on random input, so the comparison is bit for bit.
TEST(DenseLayerExactOrder, PortablePathFollowsTheFixedSummationOrderBitForBit)
{
    struct Row
    {
        int32_t frames, features, channels;
        bool bias;
    };
    const Row rows[] = {{1, 1, 1, true}, {2, 7, 3, true}, {3, 33, 1, false}, {1, 16, 17, true}, {2, 5, 40, true}};
    for (const Row& row : rows)
    {
        const int32_t f = row.features, c = row.channels;
        SCOPED_TRACE("n " + std::to_string(row.frames) + ", F " + std::to_string(f) + ", C " + std::to_string(c) +
                     (row.bias ? ", bias" : ""));
        const std::vector<float> w = randomValues(static_cast<size_t>(f * f * c), 11u);
        const std::vector<float> b = randomValues(static_cast<size_t>(f * c), 12u);
        // The input is drawn from [-4, 4], while the weights and bias use randomValues' own range.
        const std::vector<float> in = randomValues(static_cast<size_t>(row.frames * f * c), -4.0f, 4.0f, 13u);

        Graph graph;
        test::ByteWriter record;
        record.str("input").tensor({f, f, c}, w);
        if (row.bias)
            record.tensor({f, c}, b);
        else
            record.emptyTensor();
        graph.build(record, InstructionSet::portable);
        graph.feed(makeTensor({row.frames, f, c}, in));
        ASSERT_EQ(graph.sink->received.size(), 1u);
        const float* got = graph.sink->received[0].values();

        for (int32_t t = 0; t < row.frames; ++t)
            for (int32_t fo = 0; fo < f; ++fo)
                for (int32_t ch = 0; ch < c; ++ch)
                {
                    // The sum is kept in float: each product is rounded to float before it is
                    // added, starting from 0 in ascending fi.
                    float sum = 0.0f;
                    for (int32_t fi = 0; fi < f; ++fi)
                    {
                        const float product = in[static_cast<size_t>((t * f + fi) * c + ch)] *
                                              w[static_cast<size_t>((fo * f + fi) * c + ch)];
                        sum += product;
                    }
                    if (row.bias)
                        sum = b[static_cast<size_t>(fo * c + ch)] + sum;
                    const size_t i = static_cast<size_t>((t * f + fo) * c + ch);
                    // memcmp compares bit patterns, so even a result that differs only in its last
                    // bit, or in the sign of a zero, fails.
                    ASSERT_EQ(std::memcmp(got + i, &sum, sizeof(float)), 0)
                        << "frame " << t << ", feature " << fo << ", channel " << ch << ": got " << got[i]
                        << ", expected " << sum;
                }
    }
}

// With bias [100, 200] the first frame gives 19 + 100 = 119 and 43 + 200 = 243. The identity
// frames [1, 0] and [0, 1] then pick out the weight columns: 1 + 100, 3 + 200, then 2 + 100, 4 +
// 200. The empty frame is still forwarded, keeping its [0, 2, 1] shape.
TEST(DenseLayer, ForwardsZeroFramesAndLeavesKeptResultsAlone)
{
    Graph graph;
    test::ByteWriter record;
    record.str("input").tensor({2, 2, 1}, {1, 2, 3, 4}).tensor({2, 1}, {100, 200});
    graph.build(record);

    graph.feed(makeTensor({1, 2, 1}, {5, 7}));
    graph.feed(Tensor({0, 2, 1}));
    graph.feed(makeTensor({2, 2, 1}, {1, 0, 0, 1}));
    ASSERT_EQ(graph.sink->received.size(), 3u);
    // The first result is checked only after two later feeds, so producing new frames must not
    // alter a tensor already delivered.
    EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAre(119.0f, 243.0f));
    EXPECT_EQ(graph.sink->received[1].getShape(), (std::vector<int32_t>{0, 2, 1}));
    EXPECT_THAT(valuesOf(graph.sink->received[2]), ElementsAre(101.0f, 203.0f, 102.0f, 204.0f));
}

TEST(DenseLayer, RefusesUnsoundRecords)
{
    struct Row
    {
        const char* name;
        std::vector<int32_t> weightShape;
        std::vector<int32_t> biasShape;
    };
    // The weights must be rank 3 with equal first two sizes. The bias, when present, must be rank
    // 2 and match the weights' features and channels.
    const Row rows[] = {
        {"weights of rank 2", {2, 2}, {}},
        {"weights of rank 4", {2, 2, 1, 1}, {}},
        {"weights not square in features", {2, 3, 1}, {}},
        {"bias of rank 1", {2, 2, 1}, {2}},
        {"bias with too many features", {2, 2, 1}, {3, 1}},
        {"bias with too many channels", {2, 2, 1}, {2, 2}},
        {"bias of rank 3", {2, 2, 1}, {1, 2, 1}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Graph graph;
        test::ByteWriter record;
        record.str("input").filledTensor(row.weightShape, 1.0f).filledTensor(row.biasShape, 1.0f);
        EXPECT_THROW(graph.build(record), std::invalid_argument);
        // A failed build must leave no consumer registered on the input.
        EXPECT_TRUE(graph.input->getConsumers().empty()); // nothing left registered
    }

    Graph cut;
    test::ByteWriter shortRecord;
    shortRecord.str("input").tensor({2, 2, 1}, {1, 2, 3, 4}); // bias record missing
    // A record that ends early throws runtime_error, not the invalid_argument used for bad shapes.
    EXPECT_THROW(cut.build(shortRecord), std::runtime_error);
    EXPECT_TRUE(cut.input->getConsumers().empty());
}

TEST(DenseLayer, RefusesFramesThatDoNotFitTheWeights)
{
    Graph graph;
    test::ByteWriter record;
    // These weights fix frames to 2 features and 3 channels.
    record.str("input").tensor({2, 2, 3}, std::vector<float>(12, 1.0f)).emptyTensor();
    auto dense = graph.build(record);

    struct Row
    {
        const char* name;
        std::vector<int32_t> shape;
    };
    const Row rows[] = {
        {"too few features", {1, 1, 3}},
        {"too many features", {1, 3, 3}},
        {"too few channels", {1, 2, 2}},
        {"rank 2", {2, 3}},
        {"rank 4", {1, 2, 3, 1}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(graph.feed(Tensor(row.shape)), std::invalid_argument);
    }
    // Refused frames must reach the sink neither whole nor in part.
    EXPECT_TRUE(graph.sink->received.empty());

    // Shapes that lead with 2 features and 3 channels come back unchanged. A mismatch in either of
    // those, or an empty list, throws.
    EXPECT_EQ(dense->outputShape({{2, 3, 1, 2}}), (FrameShape{2, 3, 1, 2}));
    EXPECT_THROW(dense->outputShape({{1, 3}}), std::invalid_argument);
    EXPECT_THROW(dense->outputShape({{2, 2}}), std::invalid_argument);
    EXPECT_THROW(dense->outputShape({}), std::invalid_argument);
}

} // namespace
} // namespace tovel

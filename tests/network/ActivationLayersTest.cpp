#include "network/ActivationLayers.h"

#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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
using testing::FloatEq;
using testing::FloatNear;
using testing::Pointwise;

using test::makeTensor;
using test::valuesOf;
using test::randomValues;
using Graph = test::LayerGraph<>;

enum class Kind
{
    relu,
    leakyRelu,
    elu,
    sigmoid,
    log,
    softplus
};

constexpr float kAlpha = 0.2f;

// Builds the layer of `kind` in `graph`; a LeakyReLU record carries kAlpha. `set` is the
// path of the layers that have wide ones (ELU, Sigmoid).
void buildKind(Graph& graph, Kind kind, InstructionSet set = widestInstructionSet())
{
    test::ByteWriter record;
    record.str("input");
    switch (kind)
    {
    case Kind::relu:
        graph.build<ReLULayer>(record);
        break;
    case Kind::leakyRelu:
        record.f32(kAlpha);
        graph.build<LeakyReLULayer>(record);
        break;
    case Kind::elu:
        graph.build<ELULayer>(record, set);
        break;
    case Kind::sigmoid:
        graph.build<SigmoidLayer>(record, set);
        break;
    case Kind::log:
        graph.build<LogLayer>(record);
        break;
    case Kind::softplus:
        graph.build<SoftplusLayer>(record);
        break;
    }
}

// The functions written out directly, in double.
double reference(Kind kind, float xf)
{
    const double x = xf;
    switch (kind)
    {
    case Kind::relu:
        return x > 0 ? x : 0.0;
    case Kind::leakyRelu:
        return x > 0 ? x : static_cast<double>(kAlpha) * x;
    case Kind::elu:
        return x > 0 ? x : std::exp(x) - 1.0;
    case Kind::sigmoid:
    {
        const double c = std::fmin(std::fmax(x, -10.0), 10.0);
        return 1.0 / (1.0 + std::exp(-c));
    }
    case Kind::log:
        return std::log(std::fmax(x, 0.001));
    case Kind::softplus:
        return std::log1p(std::exp(x));
    }
    return 0.0;
}

const Kind kAllKinds[] = {Kind::relu, Kind::leakyRelu, Kind::elu, Kind::sigmoid, Kind::log, Kind::softplus};

std::string nameOf(Kind kind)
{
    const char* names[] = {"ReLU", "LeakyReLU", "ELU", "Sigmoid", "Log", "Softplus"};
    return names[static_cast<int>(kind)];
}

// The tests below run on every path this processor has (the wide paths compute exp with
// their own polynomial; their results are within the same tolerances).
class ActivationLayerPaths : public ::testing::TestWithParam<InstructionSet>
{
protected:
    void SetUp() override
    {
        TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(GetParam());
    }
};

TEST_P(ActivationLayerPaths, MatchTheirFormulasOnRandomInput)
{
    struct Shape
    {
        int32_t frames, features, channels;
    };
    const Shape shapes[] = {{1, 1, 1}, {1, 5, 3}, {4, 7, 2}, {3, 33, 1}, {2, 40, 16}};
    for (Kind kind : kAllKinds)
        for (const Shape& s : shapes)
        {
            SCOPED_TRACE(nameOf(kind) + " [" + std::to_string(s.frames) + ", " + std::to_string(s.features) + ", " +
                         std::to_string(s.channels) + "]");
            Graph graph;
            buildKind(graph, kind, GetParam());
            const size_t count = static_cast<size_t>(s.frames * s.features * s.channels);
            std::vector<float> in = randomValues(count, -12.0f, 12.0f, 1234u + static_cast<uint32_t>(count));
            // Log also sees values near and below its floor.
            if (kind == Kind::log)
                for (size_t i = 0; i < in.size(); i += 3)
                    in[i] *= 1e-3f;

            ASSERT_TRUE(graph.feed(makeTensor({s.frames, s.features, s.channels}, in)));
            ASSERT_EQ(graph.sink->received.size(), 1u);
            const Tensor& out = graph.sink->received[0];
            EXPECT_EQ(out.getShape(), (std::vector<int32_t>{s.frames, s.features, s.channels}));

            std::vector<float> expected;
            for (float x : in)
                expected.push_back(static_cast<float>(reference(kind, x)));
            // Outputs are below 13 in magnitude; float exp/ln and the float steps between
            // them round at about 1e-7 relative.
            EXPECT_THAT(valuesOf(out), Pointwise(FloatNear(1e-5f), expected));
        }
}

TEST_P(ActivationLayerPaths, WorkedExamples)
{
    struct Row
    {
        Kind kind;
        std::vector<float> in;
        std::vector<float> out;
    };
    const Row rows[] = {
        {Kind::relu, {-2.0f, -0.5f, 0.0f, 3.0f}, {0.0f, 0.0f, 0.0f, 3.0f}},
        {Kind::leakyRelu, {-5.0f, 0.0f, 4.0f}, {-1.0f, 0.0f, 4.0f}},
        // Positive inputs come out exactly: exp(0) - 1 = 0 is added.
        {Kind::elu, {0.25f, 3.0f, 1e6f, -1.0f, -100.0f}, {0.25f, 3.0f, 1e6f, -0.6321206f, -1.0f}},
        {Kind::sigmoid, {0.0f, 10.0f, 11.0f, 1e9f, -10.0f, -50.0f},
         {0.5f, 0.9999546f, 0.9999546f, 0.9999546f, 4.5397868e-05f, 4.5397868e-05f}},
        {Kind::log, {1.0f, 0.0f, -3.0f, 0.001f, 0.0005f}, {0.0f, -6.9077554f, -6.9077554f, -6.9077554f, -6.9077554f}},
        {Kind::softplus, {0.0f, -20.0f}, {0.6931472f, 0.0f}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(nameOf(row.kind));
        Graph graph;
        buildKind(graph, row.kind, GetParam());
        graph.feed(makeTensor({1, static_cast<int32_t>(row.in.size()), 1}, row.in));
        ASSERT_EQ(graph.sink->received.size(), 1u);
        // FloatEq: within 4 ulps, the printed constants being rounded to 8 digits.
        EXPECT_THAT(valuesOf(graph.sink->received[0]), Pointwise(FloatEq(), row.out));
    }
}

TEST_P(ActivationLayerPaths, FloatConstants)
{
    EXPECT_EQ(LogLayer::kLogFloor, 0.001f);

    // Sigmoid: every input at or beyond +-10 gives the same value, never 0 or 1.
    Graph graph;
    buildKind(graph, Kind::sigmoid, GetParam());
    graph.feed(makeTensor({1, 4, 1}, {10.0f, std::numeric_limits<float>::max(), -10.0f, -1e30f}));
    const std::vector<float> out = valuesOf(graph.sink->received[0]);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[2], out[3]);
    EXPECT_LT(out[0], 1.0f);
    EXPECT_GT(out[2], 0.0f);

    // Softplus is not clamped: exp overflows to infinity and ln keeps it.
    Graph softplus;
    buildKind(softplus, Kind::softplus);
    softplus.feed(makeTensor({1, 2, 1}, {100.0f, 88.0f}));
    const std::vector<float> big = valuesOf(softplus.sink->received[0]);
    EXPECT_TRUE(std::isinf(big[0]));
    EXPECT_NEAR(big[1], 88.0f, 1e-5f);
}

// Non-finite inputs: ELU keeps NaN and takes -inf to -1 and +inf to +inf; Sigmoid clamps
// both infinities like any input beyond +-10, and its clamp counts NaN as below -10.
TEST_P(ActivationLayerPaths, NonFiniteInputs)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Graph elu;
    buildKind(elu, Kind::elu, GetParam());
    elu.feed(makeTensor({1, 3, 1}, {nan, -inf, inf}));
    const std::vector<float> e = valuesOf(elu.sink->received[0]);
    EXPECT_TRUE(std::isnan(e[0]));
    EXPECT_EQ(e[1], -1.0f);
    EXPECT_EQ(e[2], inf);

    Graph sigmoid;
    buildKind(sigmoid, Kind::sigmoid, GetParam());
    sigmoid.feed(makeTensor({1, 5, 1}, {nan, -inf, inf, -10.0f, 10.0f}));
    const std::vector<float> s = valuesOf(sigmoid.sink->received[0]);
    EXPECT_EQ(s[0], s[3]);
    EXPECT_EQ(s[1], s[3]);
    EXPECT_EQ(s[2], s[4]);
}

INSTANTIATE_TEST_SUITE_P(Paths, ActivationLayerPaths, ::testing::ValuesIn(test::kInstructionSets));

TEST(ActivationLayers, ForwardInputsWithoutValuesWithTheirShape)
{
    const std::vector<std::vector<int32_t>> shapes = {{0, 4, 2}, {2, 0, 3}, {}};
    for (Kind kind : kAllKinds)
        for (const auto& shape : shapes)
        {
            SCOPED_TRACE(nameOf(kind) + " rank " + std::to_string(shape.size()));
            Graph graph;
            buildKind(graph, kind);
            Tensor empty;
            if (!shape.empty())
                empty = Tensor(shape);
            EXPECT_TRUE(graph.feed(empty));
            ASSERT_EQ(graph.sink->received.size(), 1u);
            EXPECT_EQ(graph.sink->received[0].getShape(), shape);
            EXPECT_EQ(graph.sink->received[0].elementCount(), 0);
        }
}

TEST(ActivationLayers, ConsumersKeepEarlierResultsAndShapesFollowTheInput)
{
    for (Kind kind : kAllKinds)
    {
        SCOPED_TRACE(nameOf(kind));
        Graph graph;
        buildKind(graph, kind);
        const std::vector<float> first = randomValues(4 * 3 * 2, -3.0f, 3.0f, 7u);
        graph.feed(makeTensor({4, 3, 2}, first));
        const std::vector<float> firstOut = valuesOf(graph.sink->received[0]);

        graph.feed(makeTensor({1, 3, 2}, randomValues(6, 4.0f, 5.0f, 8u)));
        ASSERT_EQ(graph.sink->received.size(), 2u);
        EXPECT_THAT(valuesOf(graph.sink->received[0]), ElementsAreArray(firstOut));
        EXPECT_EQ(graph.sink->received[1].getShape(), (std::vector<int32_t>{1, 3, 2}));
        // The values are all positive, where every function but Log and Sigmoid is the
        // identity or near it; what matters is that they differ from the first result.
        EXPECT_NE(valuesOf(graph.sink->received[1]), std::vector<float>(firstOut.begin(), firstOut.begin() + 6));
    }
}

TEST(ActivationLayers, OutputShapeIsTheInputShape)
{
    for (Kind kind : kAllKinds)
    {
        SCOPED_TRACE(nameOf(kind));
        Graph graph;
        buildKind(graph, kind);
        const FrameShape in{17, 3, 1, 4};
        EXPECT_EQ(graph.layer->outputShape({in}), in);
        EXPECT_THROW(graph.layer->outputShape({}), std::invalid_argument);
        EXPECT_THROW(graph.layer->outputShape({in, in}), std::invalid_argument);
    }
}

TEST(ActivationLayers, RecordsAreReadExactly)
{
    Graph graph;
    test::ByteWriter record;
    record.str("input").f32(-0.75f).i32(99);
    auto leaky = graph.build<LeakyReLULayer>(record);
    EXPECT_EQ(leaky->getAlpha(), -0.75f);
    EXPECT_EQ(leaky->getRecordSource(), graph.input.get());
    EXPECT_THAT(graph.input->getConsumers(), ElementsAre(leaky.get()));

    Graph cut;
    test::ByteWriter shortRecord;
    shortRecord.str("input").i16(0);
    EXPECT_THROW(cut.build<LeakyReLULayer>(shortRecord), std::runtime_error);
    EXPECT_TRUE(cut.input->getConsumers().empty()); // nothing left registered

    Graph unknown;
    test::ByteWriter badSource;
    badSource.str("nowhere");
    EXPECT_THROW(unknown.build<ReLULayer>(badSource), std::out_of_range);
}

} // namespace
} // namespace tovel

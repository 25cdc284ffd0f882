/*
 * Tests how layers register with the sources named in their records, how a frame moves through a
 * graph of layers, and what OutputLayer, BaseQueuedLayer and OpenPlace guarantee. Small test
 * layers (TraceLayer, FixedLatencyLayer, PairingLayer, OfferingLayer, PlacingLayer) override one
 * hook each and record what BaseLayer asks of them. A frame enters through process on a source,
 * and forwardToConsumers hands it to each registered consumer in turn. The result is the OR of
 * what those consumers return. Queued layers keep one queue per source and call combine once every
 * queue holds a frame. The last test loads a model twice, once letting producers write into their
 * join's output and once forcing copies, and requires the two outputs to be identical bit for bit.
 */
#include "network/BaseLayer.h"

#include "network/NeuralModel.h"
#include "support/MemoryStream.h"
#include "support/ModelBuilder.h"
#include "support/ModelFiles.h"
#include "support/RandomValues.h"
#include "support/RecordingLayer.h"
#include "support/ReferenceModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovel
{
namespace
{

using test::ByteWriter;
using test::RecordingLayer;
using testing::ElementsAre;
using testing::ElementsAreArray;

using Shape = std::vector<int32_t>;

// Builds a tensor of `shape` filled with `values` in order. A mismatch between the value count and
// the shape's element count is reported as a non-fatal failure that names the fixture.
Tensor makeTensor(const Shape& shape, const std::vector<float>& values)
{
    // Tensor(shape) allocates elementCount() floats, which the copy below fills.
    Tensor t(shape);
    EXPECT_EQ(static_cast<size_t>(t.elementCount()), values.size()) << "fixture values do not fit the shape";
    std::copy(values.begin(), values.end(), t.values());
    return t;
}

// Returns a tensor's floats as a vector so that gmock matchers can compare them.
std::vector<float> floatsOf(const Tensor& t)
{
    const int32_t count = t.elementCount();
    // A count of zero or less gives an empty vector without calling values(), so tensors without
    // storage, such as the result of an empty collect, can be read too.
    return count > 0 ? std::vector<float>(t.values(), t.values() + count) : std::vector<float>{};
}

// Consecutive floats starting at `offset`: ramp(3, 100) gives {100, 101, 102}, so every value in a
// test shows which frame it came from.
std::vector<float> ramp(int32_t count, float offset)
{
    std::vector<float> out(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        out[static_cast<size_t>(i)] = offset + static_cast<float>(i);
    return out;
}

// A single-source layer built from its record that writes its name into a shared trace,
// passes the input on, and answers with `answer` OR its consumers' result.
class TraceLayer : public BaseLayer
{
public:
    // BaseLayer reads the source name from the record and registers this layer as that source's
    // consumer. `sharedTrace` is held by reference and must outlive the layer.
    TraceLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream, std::string layerName,
               std::vector<std::string>& sharedTrace, bool ownAnswer = false)
        : BaseLayer(layers, std::move(stream)), name(std::move(layerName)), trace(sharedTrace), answer(ownAnswer)
    {
    }
    // Writes its name before forwarding, so the trace lists layers in the order the walk enters
    // them, parents before children.
    bool process(const Tensor& input, BaseLayer*) override
    {
        trace.push_back(name);
        // Forwarding happens whatever `answer` is, so a layer that answers true by itself still
        // runs its whole subtree.
        const bool downstream = forwardToConsumers(input);
        return answer || downstream;
    }
    // Takes the first input shape; at() throws std::out_of_range when the list is empty.
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    std::string name;
    // A reference shared by every TraceLayer of a test, so one vector shows the order of all
    // calls.
    std::vector<std::string>& trace;
    bool answer;
};

// A leaf with a fixed latency that records the frame scale it was asked with.
class FixedLatencyLayer : public BaseLayer
{
public:
    // Built without a record, so it has no source; tests attach it with addConsumer.
    explicit FixedLatencyLayer(int32_t frames) : value(frames) {}
    // Stores every frame scale it is asked about, so a test can check that the parent passed its
    // own scale on unchanged.
    int32_t latency(int32_t frameScale) override
    {
        askedScales.push_back(frameScale);
        return value;
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    int32_t value;
    std::vector<int32_t> askedScales;
};

// A queued layer whose combine keeps the floats and sources it was given and forwards
// the first frame.
class PairingLayer : public BaseQueuedLayer
{
public:
    using BaseQueuedLayer::BaseQueuedLayer;

    // Throws first if asked to, then stores a copy of each frame's floats, each frame's storage
    // address and the `from` list, and forwards only the first frame.
    bool combine(std::vector<Tensor>& frames, std::vector<BaseLayer*> from) override
    {
        // The flag is cleared before the throw, so only one combine fails and the following ones
        // behave normally.
        if (failNextCombine)
        {
            failNextCombine = false;
            throw std::runtime_error("combine failed");
        }
        std::vector<std::vector<float>> set;
        std::vector<const float*> blocks;
        for (const Tensor& frame : frames)
        {
            // Each frame handed to combine must be a single frame of rank 3, whatever frame count
            // the source sent.
            EXPECT_EQ(frame.rank(), 3);
            EXPECT_EQ(frame.dim(0), 1);
            set.push_back(floatsOf(frame));
            // Keeps the storage address so tests can check that no two queued frames share one
            // block.
            blocks.push_back(frame.values());
        }
        combined.push_back(set);
        combinedBlocks.push_back(blocks);
        sourcesSeen.push_back(from);
        // Uses at() so that an empty frame list would throw instead of reading past the end.
        return forwardToConsumers(frames.at(0));
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    // Number of frames waiting in the queue of the source at `queueIndex`, counted in record
    // order. It walks `queues` from the start with no bounds check, so the index must be below the
    // number of sources.
    std::size_t waiting(std::size_t queueIndex) const
    {
        auto it = queues.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(queueIndex));
        return it->frames.size();
    }

    // One entry per combine call, each holding the floats of every frame in source order.
    std::vector<std::vector<std::vector<float>>> combined;
    std::vector<std::vector<const float*>> combinedBlocks;
    std::vector<std::vector<BaseLayer*>> sourcesSeen;
    // The next combine throws before it looks at its frames.
    bool failNextCombine = false;
};

// ---- records and registration ----------------------------------------------------------

TEST(BaseLayer, RecordConstructorRegistersWithItsSource)
{
    LayerMap layers;
    auto input = std::make_shared<InputLayer>();
    layers["input"] = input;
    std::vector<std::string> trace;

    // The trailing byte 9 checks that the constructor reads exactly the length-prefixed name and
    // nothing after it.
    auto stream = ByteWriter().str("input").i8(9).stream();
    auto layer = std::make_shared<TraceLayer>(layers, stream, "a", trace);
    EXPECT_EQ(layer->getRecordSource(), input.get());
    // Registration is a side effect of construction alone; the test never calls addConsumer.
    EXPECT_THAT(input->getConsumers(), ElementsAre(layer.get()));
    EXPECT_EQ(stream->readValue<int8_t>(), 9) << "the source part is exactly one string";
}

TEST(BaseLayer, BadSourceRecordsAreRefused)
{
    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Three ways a source part can fail: a name missing from the map, a negative int32 length, and
    // a length of 5 followed by only one byte.
    const std::vector<Row> rows{
        {"unknown name", ByteWriter().str("nowhere").bytes},
        {"negative length", ByteWriter().i32(-1).bytes},
        {"name cut short", ByteWriter().i32(5).i8('i').bytes},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LayerMap layers;
        auto input = std::make_shared<InputLayer>();
        layers["input"] = input;
        std::vector<std::string> trace;
        // The temporaries are never bound, so a constructor that did not throw would be destroyed
        // at once; the check below still needs the input's list to be empty.
        EXPECT_ANY_THROW(TraceLayer(layers, test::makeStream(row.bytes), "x", trace));
        EXPECT_TRUE(input->getConsumers().empty());
    }

    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    std::vector<std::string> trace;
    // An unknown name surfaces as std::out_of_range, which is what a lookup with LayerMap's at()
    // throws.
    EXPECT_THROW(TraceLayer(layers, ByteWriter().str("nowhere").stream(), "x", trace), std::out_of_range);
    try
    {
        // A length of -1 has to fail with std::length_error carrying this exact text; the try
        // block catches only that type.
        TraceLayer(layers, ByteWriter().i32(-1).stream(), "x", trace);
        ADD_FAILURE() << "expected an exception";
    }
    catch (const std::length_error& e)
    {
        EXPECT_STREQ(e.what(), "vector too long");
    }
}

TEST(BaseLayer, OutputLayerRecordNamesItsSource)
{
    LayerMap layers;
    auto input = std::make_shared<InputLayer>();
    layers["input"] = input;
    std::vector<std::string> trace;
    auto mid = std::make_shared<TraceLayer>(layers, ByteWriter().str("input").stream(), "mid", trace);
    layers["mid"] = mid;

    // OutputLayer's record holds just a source name, read the same way as other layers' records.
    auto output = std::make_shared<OutputLayer>(layers, ByteWriter().str("mid").stream());
    EXPECT_EQ(output->getRecordSource(), mid.get());
    // Returns true because the frame reaches an OutputLayer through mid, which answers false by
    // itself.
    EXPECT_TRUE(input->process(makeTensor({1, 1, 1}, {4.0f}), nullptr));
    EXPECT_THAT(floatsOf(output->collect()), ElementsAre(4.0f));
}

// A layer whose own part of the record, an int32 after the source, fails when cut short:
// BaseLayer has registered it by then.
class Int32RecordLayer : public BaseLayer
{
public:
    // The BaseLayer base is constructed before `value`, so the source has already been registered
    // when the int32 read runs. A cut record therefore fails after registration, and the test
    // requires that registration to be undone.
    Int32RecordLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
        : BaseLayer(layers, stream), value(stream->readValue<int32_t>())
    {
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    int32_t value;
};

TEST(BaseLayer, AConstructorFailingAfterTheSourceLeavesNoConsumerBehind)
{
    LayerMap layers;
    auto input = std::make_shared<InputLayer>();
    layers["input"] = input;
    RecordingLayer kept;
    input->addConsumer(&kept);

    // A single byte cannot hold the int32, so the read throws after BaseLayer's constructor has
    // finished.
    EXPECT_ANY_THROW(Int32RecordLayer(layers, ByteWriter().str("input").i8(1).stream()));
    // The consumer added by hand must survive, alone and in first place, after the failed
    // construction.
    EXPECT_THAT(input->getConsumers(), ElementsAre(&kept));

    Int32RecordLayer whole(layers, ByteWriter().str("input").i32(5).stream());
    EXPECT_EQ(whole.value, 5);
    // A complete record registers the new layer after the consumers already present.
    EXPECT_THAT(input->getConsumers(), ElementsAre(&kept, &whole));
}

// A layer destroyed before its source leaves the source's list, the other consumers keeping
// their order; a source destroyed first is never reached again by its consumers (the
// sanitizer build would see the freed list written).
TEST(BaseLayer, ARegistrationLastsWhileBothLayersLive)
{
    LayerMap layers;
    auto input = std::make_shared<InputLayer>();
    layers["input"] = input;
    std::vector<std::string> trace;
    auto a = std::make_shared<TraceLayer>(layers, ByteWriter().str("input").stream(), "a", trace);
    auto b = std::make_shared<TraceLayer>(layers, ByteWriter().str("input").stream(), "b", trace);
    auto c = std::make_shared<TraceLayer>(layers, ByteWriter().str("input").stream(), "c", trace);
    // Destroying b takes it off the input's list; a and c keep their order and are the only ones
    // called.
    b.reset();
    EXPECT_THAT(input->getConsumers(), ElementsAre(a.get(), c.get()));
    input->process(makeTensor({1, 1, 1}, {1.0f}), nullptr);
    EXPECT_THAT(trace, ElementsAre("a", "c"));

    // The map still holds a shared_ptr to the input, so it is cleared first so that input.reset()
    // really destroys the source. The consumers a and c then outlive their source and must not
    // touch its freed list when they are destroyed.
    layers.clear();
    input.reset();
    a.reset();
    c.reset();
}

// ---- the streaming protocol ---------------------------------------------------------------

TEST(BaseLayer, ConsumersRunDepthFirstInRegistrationOrder)
{
    // input -> a -> a1, a -> a2; input -> b -> b1
    LayerMap layers;
    auto input = std::make_shared<InputLayer>();
    layers["input"] = input;
    std::vector<std::string> trace;
    auto add = [&](const std::string& name, const std::string& source) {
        auto layer = std::make_shared<TraceLayer>(layers, ByteWriter().str(source).stream(), name, trace);
        layers[name] = layer;
        return layer;
    };
    // Registration order is a, b, a1, b1, a2, yet the trace below is grouped by subtree: each
    // consumer's own consumers run before the next sibling does.
    add("a", "input");
    add("b", "input");
    add("a1", "a");
    add("b1", "b");
    add("a2", "a");

    // False because no TraceLayer here answers true and no OutputLayer is reached.
    EXPECT_FALSE(input->process(makeTensor({1, 1, 1}, {0.0f}), nullptr));
    EXPECT_THAT(trace, ElementsAre("a", "a1", "a2", "b", "b1"));
}

TEST(BaseLayer, ResultIsTheOrOfEveryConsumerAndEveryConsumerRuns)
{
    struct Row
    {
        bool first;
        bool second;
    };
    // All four combinations of answers, so the OR of the results and the "every consumer runs"
    // rule are checked together.
    for (const Row row : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}})
    {
        SCOPED_TRACE(testing::Message() << row.first << " " << row.second);
        InputLayer input;
        RecordingLayer first(row.first);
        RecordingLayer second(row.second);
        input.addConsumer(&first);
        input.addConsumer(&second);
        EXPECT_EQ(input.process(makeTensor({1, 2, 1}, {1.0f, 2.0f}), nullptr), row.first || row.second);
        EXPECT_EQ(first.received.size(), 1u);
        // The second consumer still receives the frame when the first has already returned true,
        // so the OR does not short-circuit.
        EXPECT_EQ(second.received.size(), 1u) << "called even after the first reached an output";
    }
}

TEST(BaseLayer, WithoutConsumersNothingIsReached)
{
    InputLayer input;
    EXPECT_FALSE(input.process(makeTensor({1, 1, 1}, {1.0f}), nullptr));
    RecordingLayer leaf;
    // A RecordingLayer with nothing attached forwards to no one and returns false.
    EXPECT_FALSE(leaf.forwardToConsumers(makeTensor({1, 1, 1}, {1.0f})));
}

TEST(BaseLayer, AConsumerRegisteredTwiceIsCalledTwice)
{
    InputLayer input;
    RecordingLayer leaf;
    input.addConsumer(&leaf);
    // addConsumer does not remove duplicates: the same pointer listed twice receives each frame
    // twice.
    input.addConsumer(&leaf);
    input.process(makeTensor({1, 1, 1}, {1.0f}), nullptr);
    EXPECT_EQ(leaf.received.size(), 2u);
}

TEST(BaseLayer, InputLayerHandsTheWholeTensorOnInOneCall)
{
    InputLayer input;
    RecordingLayer leaf;
    input.addConsumer(&leaf);
    const Tensor frames = makeTensor({2, 2, 1}, {1.0f, 2.0f, 3.0f, 4.0f});
    EXPECT_TRUE(input.process(frames, nullptr));
    ASSERT_EQ(leaf.received.size(), 1u);
    EXPECT_EQ(leaf.received[0].getShape(), (Shape{2, 2, 1}));
    // Equal value pointers show that the consumer saw the caller's own storage.
    EXPECT_EQ(leaf.received[0].values(), frames.values()) << "passed on without a copy";
    // The source handed to a consumer is the layer that forwarded the frame.
    EXPECT_THAT(leaf.sources, ElementsAre(&input));
}

TEST(BaseLayer, LatencyIsTheSlowestConsumerAndNeverNegative)
{
    struct Row
    {
        const char* name;
        std::vector<int32_t> consumerLatencies;
        int32_t expected;
    };
    // Latency is the largest consumer latency, floored at zero. {2, 5, 1} gives 5, {-3, -1} gives
    // 0, and no consumers gives 0.
    const std::vector<Row> rows{
        {"no consumers", {}, 0},
        {"all negative", {-3, -1}, 0},
        {"largest wins", {2, 5, 1}, 5},
        {"zero and negative", {0, -7}, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        InputLayer input;
        std::vector<std::unique_ptr<FixedLatencyLayer>> leaves;
        for (int32_t value : row.consumerLatencies)
        {
            leaves.push_back(std::make_unique<FixedLatencyLayer>(value));
            input.addConsumer(leaves.back().get());
        }
        // Scale 3 is arbitrary; the check after this one makes sure each leaf saw exactly that
        // value.
        EXPECT_EQ(input.latency(3), row.expected);
        for (const auto& leaf : leaves)
            EXPECT_THAT(leaf->askedScales, ElementsAre(3)) << "frame scale passed on unchanged";
    }
}

TEST(BaseLayer, LatencyAndEmptyStepsPassThroughPlainLayers)
{
    LayerMap layers;
    auto input = std::make_shared<InputLayer>();
    layers["input"] = input;
    std::vector<std::string> trace;
    auto mid = std::make_shared<TraceLayer>(layers, ByteWriter().str("input").stream(), "mid", trace);
    FixedLatencyLayer slow(4);
    RecordingLayer first;
    RecordingLayer second;
    mid->addConsumer(&slow);
    mid->addConsumer(&first);
    mid->addConsumer(&second);

    // mid answers with the largest latency among its consumers: slow reports 4, and the two
    // RecordingLayers do not exceed it, so the input reports 4.
    EXPECT_EQ(input->latency(2), 4);
    EXPECT_THAT(slow.askedScales, ElementsAre(2));

    // Each empty step must reach every consumer of mid through the plain TraceLayer in between, so
    // each RecordingLayer counts 2.
    input->emptyStep();
    input->emptyStep();
    EXPECT_EQ(first.emptySteps, 2);
    EXPECT_EQ(second.emptySteps, 2);
}

TEST(BaseLayer, OutputShapeOfEntryAndExitIsTheirInput)
{
    const FrameShape shape{5, 2, 1, 2};
    InputLayer input;
    OutputLayer output;
    EXPECT_EQ(input.outputShape({shape}), shape);
    EXPECT_EQ(output.outputShape({shape}), shape);
    // An empty input list throws std::invalid_argument here, where TraceLayer's at() would throw
    // std::out_of_range.
    EXPECT_THROW(input.outputShape({}), std::invalid_argument);
    EXPECT_THROW(output.outputShape({}), std::invalid_argument);
}

// ---- the output layer -----------------------------------------------------------------------

TEST(OutputLayer, CollectConcatenatesAlongFramesAndThenEmpties)
{
    OutputLayer output;
    // An OutputLayer counts as reached, so process returns true even with no consumers.
    EXPECT_TRUE(output.process(makeTensor({1, 3, 2}, ramp(6, 0.0f)), nullptr));
    EXPECT_TRUE(output.process(makeTensor({2, 3, 2}, ramp(12, 100.0f)), nullptr));

    const Tensor all = output.collect();
    // One frame of [1, 3, 2] plus two frames of [2, 3, 2] give [3, 3, 2], with the floats in
    // arrival order.
    EXPECT_EQ(all.getShape(), (Shape{3, 3, 2}));
    std::vector<float> expected = ramp(6, 0.0f);
    const std::vector<float> second = ramp(12, 100.0f);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_THAT(floatsOf(all), ElementsAreArray(expected));

    // collect empties the list, so a second call returns a tensor with no storage and an empty
    // shape.
    const Tensor again = output.collect();
    EXPECT_FALSE(again.hasStorage());
    EXPECT_TRUE(again.getShape().empty());
}

TEST(OutputLayer, CollectWithNothingIsAnEmptyTensor)
{
    OutputLayer output;
    const Tensor none = output.collect();
    EXPECT_FALSE(none.hasStorage());
    EXPECT_TRUE(none.getShape().empty());
}

TEST(OutputLayer, KeepsCopiesThatTheProducersLaterWritesLeaveAlone)
{
    // Checks that a frame kept by the output is unaffected when the producer later writes to its
    // own tensor.
    OutputLayer output;
    Tensor producerOutput = makeTensor({1, 2, 1}, {1.0f, 2.0f});
    output.process(producerOutput, nullptr);
    // After makeUnique the producer writes only to its own storage, so the first kept frame must
    // still read 1, 2.
    producerOutput.makeUnique();
    producerOutput.values()[0] = -9.0f;
    output.process(producerOutput, nullptr);
    EXPECT_THAT(floatsOf(output.collect()), ElementsAre(1.0f, 2.0f, -9.0f, 2.0f));
}

TEST(OutputLayer, FramesOfDifferentSizesAreRefused)
{
    struct Row
    {
        const char* name;
        Shape second;
    };
    // Every row differs from [1, 2, 1] outside the frame dimension: in features, in channels, in
    // rank, or by having no shape at all.
    const std::vector<Row> rows{
        {"features differ", {1, 4, 1}},
        {"channels differ", {1, 2, 2}},
        {"extra dim", {1, 2, 1, 3}},
        {"empty shape", {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        OutputLayer output;
        output.process(makeTensor({1, 2, 1}, {1.0f, 2.0f}), nullptr);
        Tensor other(row.second);
        // Tensors with no elements are left unfilled; only a non-empty second frame gets fives.
        if (other.elementCount() > 0)
            std::fill(other.values(), other.values() + other.elementCount(), 5.0f);
        output.process(other, nullptr);
        // The mismatch is detected when collect concatenates, not when process stores the frame.
        EXPECT_THROW(output.collect(), std::invalid_argument);
        // The refused collect has still emptied the list, so the next collect returns an empty
        // tensor instead of throwing again.
        EXPECT_FALSE(output.collect().hasStorage()) << "a refused list does not block later collects";
    }
}

TEST(OutputLayer, ResetDropsWhatWasKept)
{
    OutputLayer output;
    output.process(makeTensor({1, 1, 1}, {1.0f}), nullptr);
    output.reset();
    EXPECT_FALSE(output.collect().hasStorage());
}

// ---- queued layers ------------------------------------------------------------------------

class QueuedLayerTest : public testing::Test
{
protected:
    // P and Q are RecordingLayers in the map, so queued records can name them as sources and tests
    // can inspect their consumer lists.
    void SetUp() override
    {
        layers["input"] = std::make_shared<InputLayer>();
        p = std::make_shared<RecordingLayer>();
        q = std::make_shared<RecordingLayer>();
        layers["P"] = p;
        layers["Q"] = q;
    }

    // Builds a PairingLayer from the fixture's map, so records may name "input", "P" and "Q".
    std::shared_ptr<PairingLayer> build(const ByteWriter& record)
    {
        return std::make_shared<PairingLayer>(layers, record.stream());
    }

    // n frames [n, 2, 1] whose floats are offset, offset + 1, ...
    static Tensor frames(int32_t n, float offset) { return makeTensor({n, 2, 1}, ramp(2 * n, offset)); }

    LayerMap layers;
    std::shared_ptr<RecordingLayer> p;
    std::shared_ptr<RecordingLayer> q;
};

// A queued record is an int16 source count followed by that many names. The sources are kept in
// record order (Q before P), and getRecordSource is null because the layer has several sources.
TEST_F(QueuedLayerTest, ReadsItsSourcesAndRegistersWithEach)
{
    auto stream = ByteWriter().i16(2).str("Q").str("P").i8(7).stream();
    auto layer = std::make_shared<PairingLayer>(layers, stream);
    EXPECT_THAT(layer->getSources(), ElementsAre(q.get(), p.get()));
    EXPECT_THAT(p->getConsumers(), ElementsAre(layer.get()));
    EXPECT_THAT(q->getConsumers(), ElementsAre(layer.get()));
    EXPECT_EQ(layer->getRecordSource(), nullptr);
    // The trailing byte 7 shows that the constructor stops right after the last name.
    EXPECT_EQ(stream->readValue<int8_t>(), 7);
}

TEST_F(QueuedLayerTest, FramesPairByArrivalCount)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    OutputLayer output;
    layer->addConsumer(&output);

    // Three frames from P wait in P's queue; Q's queue is empty, so combine is not called and
    // nothing is reached.
    EXPECT_FALSE(layer->process(frames(3, 0.0f), p.get())) << "nothing to pair yet";
    EXPECT_TRUE(layer->combined.empty());
    EXPECT_EQ(layer->waiting(0), 3u);

    // Q's two frames pair with the first two from P, one combine per pair: (0, 1) with (100, 101),
    // then (2, 3) with (102, 103). P keeps one frame and Q none.
    EXPECT_TRUE(layer->process(frames(2, 100.0f), q.get()));
    ASSERT_EQ(layer->combined.size(), 2u);
    using Set = std::vector<std::vector<float>>;
    EXPECT_EQ(layer->combined[0], (Set{{0.0f, 1.0f}, {100.0f, 101.0f}}));
    EXPECT_EQ(layer->combined[1], (Set{{2.0f, 3.0f}, {102.0f, 103.0f}}));
    // The `from` list given to combine follows record order, P then Q, not the order in which
    // frames arrived.
    EXPECT_THAT(layer->sourcesSeen[0], ElementsAre(p.get(), q.get()));
    EXPECT_EQ(layer->waiting(0), 1u);
    EXPECT_EQ(layer->waiting(1), 0u);

    // A single new frame from Q completes the third pair with P's frame (4, 5).
    EXPECT_TRUE(layer->process(frames(1, 200.0f), q.get()));
    ASSERT_EQ(layer->combined.size(), 3u);
    EXPECT_EQ(layer->combined[2], (Set{{4.0f, 5.0f}, {200.0f, 201.0f}}));
    // Each combine forwarded one frame, so the output collects three frames.
    EXPECT_EQ(output.collect().getShape(), (Shape{3, 2, 1}));
}

TEST_F(QueuedLayerTest, QueuedFramesAreCopiesWithBlocksOfTheirOwn)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    Tensor fromP = frames(2, 0.0f);
    layer->process(fromP, p.get());
    // fromP was never made unique, so this write goes into the storage the layer was handed. The
    // queued frame must still read 0, which requires the queue to have made its own copy.
    fromP.values()[0] = -1.0f; // the producer writes again; the queue must not see it
    layer->process(frames(2, 10.0f), q.get());

    ASSERT_EQ(layer->combined.size(), 2u);
    EXPECT_EQ(layer->combined[0][0], (std::vector<float>{0.0f, 1.0f}));
    std::vector<const float*> blocks;
    for (const auto& set : layer->combinedBlocks)
        blocks.insert(blocks.end(), set.begin(), set.end());
    // After sorting, equal neighbours would mean two frames in the combines shared one block of
    // floats.
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end()) << "two frames share a block";
}

// The frames a failing combine was given are gone; the frames behind them, and those
// queued later into the nodes the failed ones leave behind, pair as before, each with a
// block of its own.
TEST_F(QueuedLayerTest, AFailingCombineDropsItsFramesAndPairingGoesOn)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    layer->process(frames(3, 0.0f), p.get());
    layer->failNextCombine = true;
    // The first pair, (0, 1) with (100, 101), reaches combine and throws. Pairing stops there, so
    // P keeps 2 frames and Q keeps its second frame.
    EXPECT_THROW(layer->process(frames(2, 100.0f), q.get()), std::runtime_error);
    EXPECT_TRUE(layer->combined.empty());
    EXPECT_EQ(layer->waiting(0), 2u);
    EXPECT_EQ(layer->waiting(1), 1u);

    // Q's waiting (102, 103) pairs with P's (2, 3), and the new (200, 201) pairs with (4, 5). Both
    // queues end empty.
    layer->process(frames(1, 200.0f), q.get());
    using Set = std::vector<std::vector<float>>;
    ASSERT_EQ(layer->combined.size(), 2u);
    EXPECT_EQ(layer->combined[0], (Set{{2.0f, 3.0f}, {102.0f, 103.0f}}));
    EXPECT_EQ(layer->combined[1], (Set{{4.0f, 5.0f}, {200.0f, 201.0f}}));
    EXPECT_EQ(layer->waiting(0), 0u);
    EXPECT_EQ(layer->waiting(1), 0u);
    std::vector<const float*> blocks;
    for (const auto& set : layer->combinedBlocks)
        blocks.insert(blocks.end(), set.begin(), set.end());
    std::sort(blocks.begin(), blocks.end());
    EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end()) << "two frames share a block";
}

TEST_F(QueuedLayerTest, ResetDropsWaitingFramesAndPairingStartsAgain)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    layer->process(frames(2, 0.0f), p.get());
    // reset empties the queues but keeps the sources read from the record.
    layer->reset();
    EXPECT_EQ(layer->waiting(0), 0u);
    EXPECT_EQ(layer->getSources().size(), 2u);

    // After reset, a frame from Q waits alone and nothing is combined, so no frame survived the
    // reset.
    EXPECT_FALSE(layer->process(frames(1, 100.0f), q.get()));
    layer->process(frames(1, 50.0f), p.get());
    ASSERT_EQ(layer->combined.size(), 1u);
    // The frame from P comes first in the combined set although it arrived second: sets follow
    // source order.
    EXPECT_EQ(layer->combined[0][0], (std::vector<float>{50.0f, 51.0f}));
    EXPECT_EQ(layer->combined[0][1], (std::vector<float>{100.0f, 101.0f}));
}

TEST_F(QueuedLayerTest, EmptyStepsPassStraightOn)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    RecordingLayer leaf;
    layer->addConsumer(&leaf);
    // Empty steps are not queued: each one reaches the consumer at once.
    layer->emptyStep();
    layer->emptyStep();
    EXPECT_EQ(leaf.emptySteps, 2);
}

TEST_F(QueuedLayerTest, InputWithoutFramesQueuesNothing)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    // Both a tensor with no shape and one with zero frames return false and leave P's queue empty.
    EXPECT_FALSE(layer->process(Tensor(), p.get()));
    EXPECT_FALSE(layer->process(Tensor(Shape{0, 2, 1}), p.get()));
    EXPECT_EQ(layer->waiting(0), 0u);
}

TEST_F(QueuedLayerTest, NoSourcesWhenTheCountIsZeroOrLess)
{
    // Both a count of zero and a negative count give an empty source list; the byte 7 shows that
    // no name was read.
    for (int16_t count : {int16_t{0}, int16_t{-1}})
    {
        SCOPED_TRACE(count);
        auto stream = ByteWriter().i16(count).i8(7).stream();
        PairingLayer layer(layers, stream);
        EXPECT_TRUE(layer.getSources().empty());
        EXPECT_EQ(stream->readValue<int8_t>(), 7);
    }
}

TEST_F(QueuedLayerTest, BadRecordsAreRefusedWithoutRegistering)
{
    struct Row
    {
        const char* name;
        ByteWriter record;
    };
    // Each record must fail, and neither P nor Q may be left with a consumer afterwards.
    const std::vector<Row> rows{
        {"source listed twice", ByteWriter().i16(2).str("P").str("P")},
        {"unknown source", ByteWriter().i16(2).str("P").str("R")},
        {"names cut short", ByteWriter().i16(3).str("P").str("Q")},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_ANY_THROW(build(row.record));
        EXPECT_TRUE(p->getConsumers().empty());
        EXPECT_TRUE(q->getConsumers().empty());
    }
    // A source listed twice fails with std::invalid_argument, and an unknown name with
    // std::out_of_range.
    EXPECT_THROW(build(ByteWriter().i16(2).str("P").str("P")), std::invalid_argument);
    EXPECT_THROW(build(ByteWriter().i16(2).str("P").str("R")), std::out_of_range);
}

TEST_F(QueuedLayerTest, FramesFromAForeignLayerAreRefused)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    RecordingLayer stranger;
    // A frame from a layer that is not one of the sources, or with a null source, is refused
    // before anything is queued.
    EXPECT_THROW(layer->process(frames(1, 0.0f), &stranger), std::invalid_argument);
    EXPECT_THROW(layer->process(frames(1, 0.0f), nullptr), std::invalid_argument);
    EXPECT_EQ(layer->waiting(0), 0u);
    EXPECT_EQ(layer->waiting(1), 0u);
}

TEST_F(QueuedLayerTest, NegativeDimsAreRefused)
{
    auto layer = build(ByteWriter().i16(2).str("P").str("Q"));
    // Negative dimensions are refused with std::invalid_argument, and nothing is queued.
    EXPECT_THROW(layer->process(Tensor(Shape{2, -2, -3}), p.get()), std::invalid_argument);
    EXPECT_EQ(layer->waiting(0), 0u);
}

// ---- Frames written in place ---------------------------------------------------------

// A consumer that offers a buffer of its own and counts what becomes of its places.
class OfferingLayer : public BaseLayer
{
public:
    using BaseLayer::hasOpenPlace;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    // Eight floats: the offer below gives a row stride of 4, so two rows fill the buffer exactly.
    std::vector<float> buffer = std::vector<float>(8);
    int offers = 0;
    int takes = 0;
    int abandons = 0;

private:
    // Ignores the requesting producer and the two sizes, and offers the same buffer every time.
    FramePlace offerPlace(const BaseLayer*, int32_t, int32_t) override
    {
        ++offers;
        return {buffer.data(), 4};
    }
    // Returns true, which deliver passes back to the producer.
    bool takePlacedFrame(const BaseLayer*) override
    {
        ++takes;
        return true;
    }
    // May be called while an exception unwinds, as the "let go by an exception" row shows, so it
    // must not throw.
    void abandonPlace(const BaseLayer*) noexcept override { ++abandons; }
};

// A producer whose places the test opens by hand.
class PlacingLayer : public BaseLayer
{
public:
    using BaseLayer::openPlace;
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }
};

// Whatever a producer does with an open place, the consumer sees exactly one of take and
// abandon for each offer, and no place stays open afterwards.
TEST(OpenPlace, EveryOfferEndsInOneDeliveryOrOneAbandon)
{
    struct Row
    {
        const char* what;
        std::function<void(PlacingLayer&, OfferingLayer&)> use;
        int offers;
        int takes;
        int abandons;
    };
    // Expected counts per row as offers, takes, abandons; each offer ends in exactly one take or
    // one abandon.
    const Row rows[] = {
        {"delivered",
         [](PlacingLayer& producer, OfferingLayer& consumer) {
             // Succeeds because the producer has exactly one consumer and that consumer makes an
             // offer.
             OpenPlace place = producer.openPlace(2, 4);
             ASSERT_TRUE(place);
             EXPECT_EQ(place.values(), consumer.buffer.data());
             EXPECT_EQ(place.rowStride(), 4);
             EXPECT_TRUE(consumer.hasOpenPlace());
             // deliver is called on an rvalue, so the place is used up; afterwards the consumer
             // holds no open place.
             EXPECT_TRUE(std::move(place).deliver());
             EXPECT_FALSE(consumer.hasOpenPlace());
         },
         1, 1, 0},
        {"let go undelivered",
         [](PlacingLayer& producer, OfferingLayer&) { OpenPlace place = producer.openPlace(2, 4); }, 1, 0, 1},
        {"let go by an exception",
         [](PlacingLayer& producer, OfferingLayer&) {
             EXPECT_THROW(
                 {
                     OpenPlace place = producer.openPlace(2, 4);
                     throw std::runtime_error("the producer failed");
                 },
                 std::runtime_error);
         },
         1, 0, 1},
        {"moved, then delivered",
         [](PlacingLayer& producer, OfferingLayer& consumer) {
             OpenPlace first = producer.openPlace(2, 4);
             OpenPlace second(std::move(first));
             // A moved-from place converts to false, so only `second` can deliver or abandon.
             EXPECT_FALSE(first);
             EXPECT_EQ(second.values(), consumer.buffer.data());
             EXPECT_TRUE(std::move(second).deliver());
         },
         1, 1, 0},
        {"assigned over, then opened again and delivered",
         [](PlacingLayer& producer, OfferingLayer& consumer) {
             OpenPlace place = producer.openPlace(2, 4);
             // Assigning an empty place abandons the one held, before the second openPlace makes a
             // new offer.
             place = OpenPlace();
             EXPECT_FALSE(consumer.hasOpenPlace());
             place = producer.openPlace(2, 4);
             EXPECT_TRUE(std::move(place).deliver());
         },
         2, 1, 1},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        OfferingLayer consumer;
        PlacingLayer producer;
        producer.addConsumer(&consumer);
        // Row lambdas use EXPECT and ASSERT; an ASSERT only leaves the lambda, so the count checks
        // below still run.
        row.use(producer, consumer);
        EXPECT_EQ(consumer.offers, row.offers);
        EXPECT_EQ(consumer.takes, row.takes);
        EXPECT_EQ(consumer.abandons, row.abandons);
        EXPECT_FALSE(consumer.hasOpenPlace());
    }
}

TEST(OpenPlace, NoPlaceWithoutASingleConsumerThatOffersOne)
{
    OfferingLayer offering;
    RecordingLayer plain;
    struct Row
    {
        const char* what;
        std::vector<BaseLayer*> consumers;
        int offers;
    };
    // Only a producer with exactly one consumer gets a place. With two consumers, the offering one
    // is not even asked, so its offer count stays 0.
    const Row rows[] = {
        {"no consumer", {}, 0},
        {"two consumers, one of them offering", {&offering, &plain}, 0},
        {"a consumer that offers none", {&plain}, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        PlacingLayer producer;
        for (BaseLayer* consumer : row.consumers)
            producer.addConsumer(consumer);
        // An empty OpenPlace is false and its values() is null.
        const OpenPlace place = producer.openPlace(2, 4);
        EXPECT_FALSE(place);
        EXPECT_EQ(place.values(), nullptr);
        // `offering` is shared by all rows, so its offer count staying 0 covers every row at once.
        EXPECT_EQ(offering.offers, row.offers);
    }
}

using test::ConvParams;
using test::ModelFile;

// Loads a model from an in-memory copy of `bytes`, passing on loadFromStream's success flag.
bool loadBytes(NeuralModel& model, const test::Bytes& bytes)
{
    return model.loadFromStream(test::makeStream(bytes));
}

// A layer whose only consumer is a concatenation writes its frames into the join's output
// (BaseLayer::openPlace). The same model rewired so that every frame reaches its join
// whole must give the same outputs bit for bit, on every instruction set: each such
// producer gets a second, idle consumer, and each skip reaches its join through a
// pass-through arithmetic layer, which forwards a frame of its own.

// A small graph with the cases the reference model lacks: a transposed convolution that
// keeps a ring (kernel time 2), a branch that starts two frames late (its source queues
// ahead of it), and a dense layer between two joins.
//
//   input > late (conv 1x1, 1 > 4, start offset 2) ---------------.
//   input > up (transposed 2x3, 1 > 3) > join1 = up | late > dense (8 x 8 x 7)
//   join2 = dense | input > mix (conv 1x1, 8 > 1) > output
ModelFile joinsModel()
{
    // Weights come from a seeded source in the order of the take calls; changing that order
    // changes every weight that follows.
    test::WeightSource w(99u);
    ModelFile file;
    // Sets the number of magnitude bins, the feature count of the input frames.
    file.header.numMagnitudeBins = 8; // F = 8
    ConvParams late;
    late.weightShape = {1, 1, 1, 4};
    late.weights = w.take(4);
    late.bias = w.take(4);
    // Start offset 2 holds back the first two frames of this branch, so input frames wait in
    // join1's queue for it.
    late.startOffset = 2;
    file.add("late", LayerType::Conv, test::convBody("input", late));
    ConvParams up;
    up.weightShape = {2, 3, 3, 1};
    up.weights = w.take(18);
    up.bias = w.take(3);
    file.add("up", LayerType::TransposedConv, test::convBody("input", up));
    file.add("join1", LayerType::Concat, test::concatBody({"up", "late"}));
    file.add("dense", LayerType::Dense, test::denseBody("join1", 8, 7, w.take(8 * 8 * 7), w.take(8 * 7)));
    // join2 joins dense with the raw input, so the input is also a skip source here.
    file.add("join2", LayerType::Concat, test::concatBody({"dense", "input"}));
    ConvParams mix;
    mix.weightShape = {1, 1, 8, 1};
    mix.weights = w.take(8);
    mix.bias = w.take(1);
    // mix reads join2, and its weight shape {1, 1, 8, 1} ends in a single channel for the output.
    file.add("mix", LayerType::Conv, test::convBody("join2", mix));
    file.output = "mix";
    return file;
}

// A concatenation layer and its source names in record order.
struct Join
{
    std::string name;
    std::vector<std::string> sources;
};

// `file` with an idle ReLU fed by each producer, and each skip source of the joins
// replaced by a pass-through arithmetic layer of it.
ModelFile joinedByCopying(ModelFile file, const std::vector<std::string>& producers, const std::vector<Join>& joins,
                          const std::vector<std::string>& skips)
{
    // Operation code for the arithmetic record that this section's comment calls a pass-through.
    constexpr int8_t kPassThrough = 4;
    for (const std::string& producer : producers)
        file.add(producer + "-idle", LayerType::ReLU, test::sourceBody(producer));
    for (const Join& join : joins)
    {
        std::vector<std::string> sources = join.sources;
        for (std::string& source : sources)
            if (std::find(skips.begin(), skips.end(), source) != skips.end())
                source += "-pass";
        auto record = std::find_if(file.records.begin(), file.records.end(),
                                   [&join](const test::LayerRecordSpec& r) { return r.name == join.name; });
        EXPECT_NE(record, file.records.end()) << join.name;
        // The join's record is rewritten to read the renamed sources; the original list is kept in
        // join.sources for the insert loop.
        record->body = test::concatBody(sources);
        for (const std::string& source : join.sources)
            if (std::find(skips.begin(), skips.end(), source) != skips.end())
                record = std::next(file.records.insert(
                    record, {source + "-pass", static_cast<int16_t>(LayerType::Arithmetic),
                             test::arithmeticBody({source}, kPassThrough)}));
    }
    return file;
}

class FramesInPlace : public ::testing::TestWithParam<InstructionSet>
{
};

TEST_P(FramesInPlace, GiveTheOutputsOfFramesJoinedByCopying)
{
    // Unsupported instruction sets skip the whole test; both models use the same set.
    if (!instructionSetSupported(GetParam()))
        GTEST_SKIP() << "this processor lacks the instruction set";
    struct Row
    {
        const char* what;
        ModelFile file;
        std::vector<std::string> producers;
        std::vector<Join> joins;
        std::vector<std::string> skips;
        int32_t frames;
    };
    // The reference model joins at cat3, cat2 and cat1; its producers write in place, and e3, e2
    // and e1 are the skips turned into pass-throughs.
    const Row rows[] = {
        {"the reference model",
         test::referenceModel(),
         {"dense", "t3", "t2"},
         {{"cat3", {"dense", "e3"}}, {"cat2", {"t3", "e2"}}, {"cat1", {"t2", "e1"}}},
         {"e3", "e2", "e1"},
         12},
        {"rings, late branches and a dense join",
         joinsModel(),
         {"up", "dense"},
         {{"join1", {"up", "late"}}, {"join2", {"dense", "input"}}},
         {"late", "input"},
         12},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        NeuralModel inPlace(GetParam());
        NeuralModel copied(GetParam());
        ASSERT_TRUE(loadBytes(inPlace, row.file.bytes()));
        ASSERT_TRUE(loadBytes(copied, joinedByCopying(row.file, row.producers, row.joins, row.skips).bytes()));
        const int32_t features = inPlace.getNumFeatures();
        const int32_t channels = inPlace.getInputChannels();
        // The seed is incremented before each use, so frame 0 uses 301; both models get the same
        // input tensor.
        uint32_t seed = 300;
        int32_t outputs = 0;
        for (int32_t frame = 0; frame < row.frames; ++frame)
        {
            SCOPED_TRACE("frame " + std::to_string(frame));
            const std::vector<float> values = test::randomValues(static_cast<size_t>(features * channels), ++seed);
            const Tensor input = makeTensor({1, features, channels}, values);
            // processTensor is run once per frame on each model; shapes and counts must agree
            // before values are compared.
            const Tensor a = inPlace.processTensor(input);
            const Tensor b = copied.processTensor(input);
            ASSERT_EQ(a.getShape(), b.getShape());
            ASSERT_EQ(a.elementCount(), b.elementCount());
            // dim(0) is the number of frames the call returned, which can be 0 while a branch
            // holds frames back.
            outputs += a.dim(0);
            for (int32_t i = 0; i < a.elementCount(); ++i)
                ASSERT_EQ(std::memcmp(a.values() + i, b.values() + i, sizeof(float)), 0)
                    << "value " << i << ": " << a.values()[i] << " against " << b.values()[i];
        }
        // The late branch holds the first two frames back; every other frame comes out.
        EXPECT_GE(outputs, row.frames - 2);
    }
}

// Instantiated for the portable, AVX2 and AVX-512 sets; sets this processor lacks are skipped
// inside the test.
INSTANTIATE_TEST_SUITE_P(Sets, FramesInPlace,
                         ::testing::Values(InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512));

} // namespace
} // namespace tovel

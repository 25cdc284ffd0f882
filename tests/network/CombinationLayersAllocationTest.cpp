// A join whose source fails between opening a place and delivering it: the place is
// abandoned, and the join must go on as if it had never offered it.

#define TOVEL_TEST_DEFINE_ALLOCATION_FAILURE
#include "network/CombinationLayers.h"

#include "support/AllocationFailure.h"
#include "support/ModelBuilder.h"
#include "support/RandomValues.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tovel
{
namespace
{

using test::ByteWriter;

// Copies each frame on, written in place where its consumer offers a place. Between
// opening the place and delivering it, it first marks every value of the place and then
// takes a working copy of the frame, an allocation of its own that may fail: a frame
// abandoned there but joined all the same would show the marks.
class PlacingCopyLayer : public BaseLayer
{
public:
    static constexpr float kMark = std::numeric_limits<float>::max();

    PlacingCopyLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream) : BaseLayer(layers, std::move(stream)) {}

    bool process(const Tensor& input, BaseLayer*) override
    {
        const int32_t features = input.dim(1);
        const int32_t channels = input.dim(2);
        OpenPlace place = openPlace(features, channels);
        if (!place)
            return forwardToConsumers(input);
        ++opened;
        for (int32_t f = 0; f < features; ++f)
            std::fill_n(place.values() + f * place.rowStride(), channels, kMark);
        const std::vector<float> working(input.values(), input.values() + input.elementCount());
        for (int32_t f = 0; f < features; ++f)
            std::copy_n(working.data() + f * channels, channels, place.values() + f * place.rowStride());
        ++delivered;
        return std::move(place).deliver();
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    int opened = 0;
    int delivered = 0;
};

// Keeps every frame it receives in slots made beforehand, so that taking one allocates
// nothing: a failure inside the join's delivery can then only be the producer's.
class KeepingSink : public BaseLayer
{
public:
    explicit KeepingSink(size_t slots) : frames(slots, Tensor(std::vector<int32_t>{0, 0, 0})) {}

    bool process(const Tensor& input, BaseLayer*) override
    {
        frames.at(count++) = input;
        return true;
    }
    FrameShape outputShape(const std::vector<FrameShape>& inputs) const override { return inputs.at(0); }

    std::vector<Tensor> frames;
    size_t count = 0;
};

constexpr int32_t kFeatures = 4;
constexpr int32_t kChannelsA = 2;
constexpr int32_t kChannelsB = 3;
constexpr int32_t kFrames = 5;

// Input "a" feeds the placing copy, which joins input "b": join = copy | b.
struct PlacedJoin
{
    PlacedJoin()
    {
        layers["a"] = a;
        layers["b"] = b;
        copy = std::make_shared<PlacingCopyLayer>(layers, ByteWriter().str("a").stream());
        layers["copy"] = copy;
        join = std::make_shared<ConcatLayer>(layers, ByteWriter().i16(2).str("copy").str("b").stream());
        layers["join"] = join;
        join->addConsumer(sink.get());
    }

    LayerMap layers;
    std::shared_ptr<InputLayer> a = std::make_shared<InputLayer>();
    std::shared_ptr<InputLayer> b = std::make_shared<InputLayer>();
    std::shared_ptr<PlacingCopyLayer> copy;
    std::shared_ptr<ConcatLayer> join;
    std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>(kFrames);
};

Tensor frameOf(int32_t channels, const std::vector<float>& values)
{
    Tensor t({1, kFeatures, channels});
    std::copy(values.begin(), values.end(), t.values());
    return t;
}

// Frame t of "a" and of "b" side by side, row by row: the join written out directly.
std::vector<float> joined(const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> out;
    for (int32_t f = 0; f < kFeatures; ++f)
    {
        out.insert(out.end(), a.begin() + f * kChannelsA, a.begin() + (f + 1) * kChannelsA);
        out.insert(out.end(), b.begin() + f * kChannelsB, b.begin() + (f + 1) * kChannelsB);
    }
    return out;
}

// Frame 2 of "a" is written in place with allocation k failing, for every k the call
// makes: before the place opens (the join detaching its output from the frame the sink
// keeps) or between opening and delivering (the producer's own). Frame 2 of "b" comes
// first or not, and "b" may run one frame ahead (its frame 3 then waits in the output
// after the current one). After each failure "a" sends frame 2 again and both go on to
// frame 4; every join must be the direct join of the k-th frames, to the bit (copies).
TEST(ConcatLayerAllocation, APlaceAbandonedWhenMemoryRunsOutLeavesTheJoinSound)
{
    struct Row
    {
        const char* what;
        int32_t framesOfBFirst; // frames of "b" from frame 2 on sent before "a" sends frame 2
    };
    const Row rows[] = {
        {"the place opens the join's output", 0},
        {"the place joins a frame already in the output", 1},
        {"the other source one frame ahead", 2},
    };
    // Made before any allocation fails: the input tensors are the test's, not the graph's.
    std::vector<std::vector<float>> framesA;
    std::vector<std::vector<float>> framesB;
    std::vector<Tensor> inputsA;
    std::vector<Tensor> inputsB;
    for (int32_t t = 0; t < kFrames; ++t)
    {
        framesA.push_back(test::randomValues(kFeatures * kChannelsA, 500u + static_cast<uint32_t>(t)));
        framesB.push_back(test::randomValues(kFeatures * kChannelsB, 600u + static_cast<uint32_t>(t)));
        inputsA.push_back(frameOf(kChannelsA, framesA.back()));
        inputsB.push_back(frameOf(kChannelsB, framesB.back()));
    }

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        int abandoned = 0;
        for (long k = 0;; ++k)
        {
            SCOPED_TRACE("allocation " + std::to_string(k));
            PlacedJoin graph;
            int32_t sentB = 0;
            const auto sendB = [&](int32_t upTo) {
                for (; sentB < upTo; ++sentB)
                    graph.b->process(inputsB[static_cast<size_t>(sentB)], nullptr);
            };
            const auto sendA = [&](int32_t t) { graph.a->process(inputsA[static_cast<size_t>(t)], nullptr); };
            // Frame 0 shows the join its layout; frame 1 of "a" already goes in place.
            for (int32_t t = 0; t < 2; ++t)
            {
                sendA(t);
                sendB(t + 1);
            }
            ASSERT_EQ(graph.copy->opened, 1) << "frame 1 did not go in place";
            sendB(2 + row.framesOfBFirst);

            const int delivered = graph.copy->delivered;
            const int opened = graph.copy->opened;
            bool refused = false;
            const bool failed = test::failAllocation(k, [&] {
                try
                {
                    sendA(2);
                }
                catch (const std::bad_alloc&)
                {
                    refused = true;
                }
            });
            if (!failed)
            {
                EXPECT_EQ(graph.copy->delivered, delivered + 1);
                break;
            }
            ASSERT_TRUE(refused) << "the failed allocation went unseen";
            ASSERT_EQ(graph.copy->delivered, delivered) << "the failure came after the frame was delivered";
            if (graph.copy->opened > opened)
                ++abandoned;

            sendA(2);
            for (int32_t t = 3; t < kFrames; ++t)
            {
                sendB(t + 1);
                sendA(t);
            }
            ASSERT_EQ(graph.sink->count, static_cast<size_t>(kFrames));
            for (size_t t = 0; t < static_cast<size_t>(kFrames); ++t)
            {
                const Tensor& out = graph.sink->frames[t];
                EXPECT_EQ(out.getShape(), (std::vector<int32_t>{1, kFeatures, kChannelsA + kChannelsB})) << "frame " << t;
                EXPECT_THAT(std::vector<float>(out.values(), out.values() + out.elementCount()),
                            testing::ElementsAreArray(joined(framesA[t], framesB[t])))
                    << "frame " << t;
            }
        }
        EXPECT_GT(abandoned, 0) << "no allocation failed while the place was open";
    }
}

} // namespace
} // namespace tovel

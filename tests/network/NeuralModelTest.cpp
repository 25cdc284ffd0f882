#include "network/NeuralModel.h"

#include "network/ActivationLayers.h"
#include "network/CombinationLayers.h"
#include "network/ConvLayer.h"
#include "network/DenseLayer.h"
#include "network/NormalisationLayers.h"
#include "network/SelfAttentionLayer.h"
#include "network/SeparableChannelConvLayer.h"
#include "network/TransposedConvLayer.h"
#include "support/MemoryStream.h"
#include "support/ModelBuilder.h"
#include "support/HostileModels.h"
#include "support/LayerFactory.h"
#include "support/ModelFiles.h"
#include "support/ModelTwins.h"
#include "support/ReferenceModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovel
{
namespace
{

using test::Bytes;
using test::ByteWriter;
using test::ConvParams;
using test::ModelFile;
using test::ModelHeader;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pointwise;

bool loadBytes(NeuralModel& model, const Bytes& bytes)
{
    return model.loadFromStream(test::makeStream(bytes));
}

std::set<std::string> layerNames(const NeuralModel& model)
{
    std::set<std::string> names;
    for (const auto& [name, layer] : model.getLayers())
        names.insert(name);
    return names;
}

Tensor tensorOf(const std::vector<int32_t>& shape, const std::vector<float>& values)
{
    Tensor t(shape);
    EXPECT_EQ(static_cast<size_t>(t.elementCount()), values.size());
    std::copy(values.begin(), values.end(), t.values());
    return t;
}

std::vector<float> valuesOf(const Tensor& t)
{
    const int32_t n = t.elementCount();
    return n > 0 ? std::vector<float>(t.values(), t.values() + n) : std::vector<float>{};
}

// The graph of an unloaded model: exactly the two ends, and a frame of any shape given to
// the input comes back unchanged.
void expectInputWiredToOutput(NeuralModel& model)
{
    EXPECT_THAT(layerNames(model), ElementsAre("input", "output"));
    const std::vector<float> values = {1.0f, -2.0f, 3.5f, 0.25f, 8.0f, -0.5f};
    const Tensor out = model.processTensor(tensorOf({2, 3, 1}, values));
    EXPECT_THAT(out.getShape(), ElementsAre(2, 3, 1));
    EXPECT_THAT(valuesOf(out), ElementsAreArray(values));
}

Signal<std::complex<float>> spectrumOf(int32_t channels, int32_t bins, uint32_t seed)
{
    test::WeightSource w(seed);
    Signal<std::complex<float>> s(channels, bins);
    for (int32_t c = 0; c < channels; ++c)
    {
        std::complex<float>* row = s.getWritePointer(c);
        for (int32_t k = 0; k < bins; ++k)
            row[k] = {4.0f * w.next(), 4.0f * w.next()};
    }
    return s;
}

// ---- construction, copies, reset ----

TEST(NeuralModelTest, DefaultModelPassesInputToOutputWithZeroHeader)
{
    NeuralModel model;
    EXPECT_EQ(model.getModelId(), 0);
    EXPECT_EQ(model.getSampleRate(), 0.0);
    EXPECT_EQ(model.getInputChannels(), 0);
    EXPECT_EQ(model.getOutputChannels(), 0);
    EXPECT_EQ(model.getOutputMode(), 0);
    EXPECT_EQ(model.getFrameSize(), 0);
    EXPECT_EQ(model.getHopSize(), 0);
    EXPECT_EQ(model.getNumBins(), 0);
    EXPECT_EQ(model.getNumComplexBins(), 0);
    EXPECT_EQ(model.getLatency(), 0);
    expectInputWiredToOutput(model);
    // F = 0: every spectrum decodes to no gains.
    EXPECT_TRUE(model.process(spectrumOf(1, 5, 1)).empty());
}

// A model whose only layer has a warm-up of one frame: the first frame after a reset
// yields nothing, every later frame one output.
ModelFile warmUpModel()
{
    ModelFile file = test::passThroughModel(0, 0, 3);
    file.add("sep", LayerType::SeparableChannelConv, test::separableBody("input", {1.0f, 0.0f, 0.0f}, {1.0f}));
    file.output = "sep";
    return file;
}

// A copy could only share the layers: running or resetting it would run or reset the
// original's.
static_assert(!std::is_copy_constructible_v<NeuralModel> && !std::is_copy_assignable_v<NeuralModel>);

TEST(NeuralModelTest, AMoveHandsTheLayersOverWithWhatTheyHold)
{
    NeuralModel model;
    ASSERT_TRUE(loadBytes(model, warmUpModel().bytes()));
    const Tensor frame = tensorOf({1, 3, 1}, {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(model.processTensor(frame).elementCount(), 0);
    const BaseLayer* layer = model.getLayers().at("sep").get();

    // Warmed up: the frame after a move comes out.
    NeuralModel moved(std::move(model));
    EXPECT_EQ(moved.getLayers().at("sep").get(), layer);
    EXPECT_EQ(moved.getNumBins(), 3);
    EXPECT_EQ(moved.processTensor(frame).elementCount(), 3);

    NeuralModel assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.getLayers().at("sep").get(), layer);
    EXPECT_EQ(assigned.processTensor(frame).elementCount(), 3);
    assigned.reset();
    EXPECT_EQ(assigned.processTensor(frame).elementCount(), 0) << "the layer was not reset";
}

TEST(NeuralModelTest, ResetReturnsEveryLayerToItsStart)
{
    const Bytes bytes = test::everyLayerModel().bytes();
    NeuralModel used;
    NeuralModel fresh;
    ASSERT_TRUE(loadBytes(used, bytes));
    ASSERT_TRUE(loadBytes(fresh, bytes));

    // Leaves state in rings, counters, the transposed convolution's queue and the
    // combination queues.
    for (uint32_t i = 0; i < 4; ++i)
        used.process(spectrumOf(2, 5, 100 + i));
    used.reset();

    for (uint32_t i = 0; i < 6; ++i)
    {
        SCOPED_TRACE(i);
        const auto spectrum = spectrumOf(2, 5, 200 + i);
        const Tensor a = used.processTensor(used.encodeInput({spectrum}));
        const Tensor b = fresh.processTensor(fresh.encodeInput({spectrum}));
        EXPECT_EQ(a.getShape(), b.getShape());
        EXPECT_THAT(valuesOf(a), Pointwise(::testing::FloatEq(), valuesOf(b)));
    }
}

// ---- header ----

TEST(NeuralModelTest, TypeTagMustMatchByteForByte)
{
    const struct
    {
        std::string tag;
        bool accepted;
    } rows[] = {
        {"TOVEL.model", true},
        {"Wixa.model", true},
        {std::string("TOVEL.model\0", 12), false},
        {std::string("Wixa.model\0", 11), false},
        {"tovel.model", false},
        {"WIXA.MODEL", false},
        {"TOVEL.mode", false},
        {"", false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.tag);
        ModelFile file;
        file.header.tag = row.tag;
        NeuralModel model;
        EXPECT_EQ(loadBytes(model, file.bytes()), row.accepted);
    }
}

TEST(NeuralModelTest, VersionIsComparedAsSigned)
{
    const struct
    {
        int32_t version;
        bool accepted;
    } rows[] = {{4099, false}, {4100, true}, {4101, true}, {-1, false}, {std::numeric_limits<int32_t>::min(), false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.version);
        ModelFile file;
        file.header.version = row.version;
        NeuralModel model;
        EXPECT_EQ(loadBytes(model, file.bytes()), row.accepted);
    }
}

TEST(NeuralModelTest, BinCountsFollowTheCodingsAndLaterValuesStayInPlace)
{
    const struct
    {
        int8_t inputCoding;
        int16_t complexBins;
        int16_t magnitudeBins;
        int8_t outputCoding;
        int32_t numComplexBins;
        int32_t numBins;
        int32_t features;
    } rows[] = {
        {2, 3, 5, 0, 3, 8, 17}, // two int16 in, one out
        {0, 0, 8, 2, 0, 8, 8},  // one in, two out
        {2, 3, 5, 2, 3, 8, 17},
        {1, 0, 8, 1, 0, 8, 8}, // any coding but 2 codes magnitudes
        {-1, 0, 8, 0, 0, 8, 8},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(::testing::Message() << int{row.inputCoding} << " / " << int{row.outputCoding});
        ModelFile file;
        ModelHeader& h = file.header;
        h.modelId = -2;
        h.sampleRate = 44100.5;
        h.inputChannels = 2;
        h.outputChannels = 2;
        h.inputCoding = row.inputCoding;
        h.numComplexBins = row.complexBins;
        h.numMagnitudeBins = row.magnitudeBins;
        h.outputMode = 1;
        h.outputCoding = row.outputCoding;
        h.outputBins1 = 0x1234;
        h.outputBins2 = 0x5678;
        h.frameSize = 1024;
        h.hopSize = 256;
        NeuralModel model;
        ASSERT_TRUE(loadBytes(model, file.bytes()));
        EXPECT_EQ(model.getNumComplexBins(), row.numComplexBins);
        EXPECT_EQ(model.getNumBins(), row.numBins);
        EXPECT_EQ(model.getNumFeatures(), row.features);
        EXPECT_EQ(model.getInputCoding(), row.inputCoding);
        EXPECT_EQ(model.getOutputCoding(), row.outputCoding);
        EXPECT_EQ(model.getModelId(), -2);
        EXPECT_EQ(model.getSampleRate(), 44100.5);
        EXPECT_EQ(model.getInputChannels(), 2);
        EXPECT_EQ(model.getOutputChannels(), 2);
        EXPECT_EQ(model.getOutputMode(), 1);
        EXPECT_EQ(model.getFrameSize(), 1024);
        EXPECT_EQ(model.getHopSize(), 256);
    }
}

TEST(NeuralModelTest, OutputCodingSkipsFourOrTwoBytes)
{
    // The same header written by hand: only the byte count after the output coding byte
    // differs, and the frame size must be read from the bytes right after it.
    for (const int8_t outputCoding : {int8_t{2}, int8_t{0}})
    {
        SCOPED_TRACE(int{outputCoding});
        ByteWriter w;
        w.str("TOVEL.model").i32(4100).i16(1).f64(48000.0).i8(1).i8(0).i16(4);
        w.i8(0).i8(1).i8(outputCoding);
        w.i16(-1);
        if (outputCoding == 2)
            w.i16(-1);
        w.i16(512).i16(128).i32(0).str("input");
        NeuralModel model;
        ASSERT_TRUE(loadBytes(model, w.bytes));
        EXPECT_EQ(model.getFrameSize(), 512);
        EXPECT_EQ(model.getHopSize(), 128);
    }
}

TEST(NeuralModelTest, SignExtendedFieldsKeepTheirValuesAndUnsoundOnesAreRefused)
{
    // Bytes are sign-extended into the fields; a channel count of -1 or a frame size of
    // -32768 cannot be run, so the load is refused.
    // Read unsigned, both would be sizes a model may have; a refused load keeps none of
    // the header it read.
    {
        ModelFile file;
        file.header.inputChannels = static_cast<int8_t>(0xFF);
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
        EXPECT_EQ(model.getInputChannels(), 0);
    }
    {
        ModelFile file;
        file.header.frameSize = static_cast<int16_t>(0x8000);
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
        EXPECT_EQ(model.getFrameSize(), 0);
    }
    {
        // The model identifier is not a count: any value loads.
        ModelFile file;
        file.header.modelId = static_cast<int16_t>(0x8000);
        NeuralModel model;
        EXPECT_TRUE(loadBytes(model, file.bytes()));
        EXPECT_EQ(model.getModelId(), -32768);
    }
}

TEST(NeuralModelTest, HeaderValuesThatCannotBeRunAreRefused)
{
    const struct
    {
        const char* what;
        std::function<void(ModelHeader&)> change;
    } rows[] = {
        {"no input channels", [](ModelHeader& h) { h.inputChannels = 0; }},
        {"negative input channels", [](ModelHeader& h) { h.inputChannels = -3; }},
        {"no output channels", [](ModelHeader& h) { h.outputChannels = 0; }},
        {"negative output channels", [](ModelHeader& h) { h.outputChannels = static_cast<int8_t>(0x80); }},
        {"negative bin count", [](ModelHeader& h) { h.numMagnitudeBins = -1; }},
        {"no features", [](ModelHeader& h) { h.numMagnitudeBins = 0; }},
        {"negative complex bins",
         [](ModelHeader& h) {
             h.inputCoding = 2;
             h.numComplexBins = -1;
             h.numMagnitudeBins = 10;
         }},
        {"negative magnitude bins",
         [](ModelHeader& h) {
             h.inputCoding = 2;
             h.numComplexBins = 3;
             h.numMagnitudeBins = -1;
         }},
        {"no features with complex coding",
         [](ModelHeader& h) {
             h.inputCoding = 2;
             h.numComplexBins = 0;
             h.numMagnitudeBins = 0;
         }},
        {"sample rate 0", [](ModelHeader& h) { h.sampleRate = 0.0; }},
        {"negative sample rate", [](ModelHeader& h) { h.sampleRate = -48000.0; }},
        {"NaN sample rate", [](ModelHeader& h) { h.sampleRate = std::nan(""); }},
        {"infinite sample rate", [](ModelHeader& h) { h.sampleRate = std::numeric_limits<double>::infinity(); }},
        {"frame size 0", [](ModelHeader& h) { h.frameSize = 0; }},
        {"hop size 0", [](ModelHeader& h) { h.hopSize = 0; }},
        {"negative hop size", [](ModelHeader& h) { h.hopSize = -4; }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        ModelFile file;
        file.header.inputChannels = 1;
        file.header.outputChannels = 1;
        row.change(file.header);
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
        expectInputWiredToOutput(model);
    }
}

TEST(NeuralModelTest, NoRecordsAndOutputNamingInputPassFramesThrough)
{
    for (const int32_t count : {0, -5})
    {
        SCOPED_TRACE(count);
        ByteWriter w;
        ModelHeader header;
        header.numMagnitudeBins = 3;
        header.write(w);
        w.i32(count).str("input");
        NeuralModel model;
        ASSERT_TRUE(loadBytes(model, w.bytes));
        EXPECT_EQ(model.getLatency(), 0);
        EXPECT_THAT(layerNames(model), ElementsAre("input", "output"));
        const std::vector<float> values = {1.0f, 2.0f, 3.0f};
        EXPECT_THAT(valuesOf(model.processTensor(tensorOf({1, 3, 1}, values))), ElementsAreArray(values));
    }
}

// ---- records ----

TEST(NeuralModelTest, TypeCodesOutsideTheTableFailWithoutException)
{
    for (const int16_t code : {int16_t{1}, int16_t{10}, int16_t{11}, int16_t{20}, int16_t{-1}, int16_t{0}})
    {
        SCOPED_TRACE(code);
        ModelFile file = test::passThroughModel(0, 0, 3);
        file.add("first", LayerType::ReLU, test::sourceBody("input"));
        file.records.push_back({"bad", code, test::sourceBody("input")});
        file.output = "first";
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
        expectInputWiredToOutput(model);
    }
}

TEST(NeuralModelTest, UnknownSourceNamesFailTheLoad)
{
    {
        ModelFile file = test::passThroughModel(0, 0, 3);
        file.add("relu", LayerType::ReLU, test::sourceBody("later"));
        file.add("later", LayerType::ReLU, test::sourceBody("input"));
        file.output = "later";
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
    }
    {
        ModelFile file = test::passThroughModel(0, 0, 3);
        file.add("relu", LayerType::ReLU, test::sourceBody("input"));
        file.output = "nothing";
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
        expectInputWiredToOutput(model);
    }
    {
        ModelFile file = test::passThroughModel(0, 0, 3);
        file.output = "output";
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
    }
}

// A loaded model with state in its rings and queues, then a file that is refused: the
// model keeps its graph, what its layers hold, its header values and its counts, and runs
// on bit for bit as a twin loaded from the same bytes that never saw the refused file.
// The refused files differ from the loaded one in every header value they reach.
TEST(NeuralModelTest, ARefusedLoadLeavesALoadedModelAsItWas)
{
    const auto otherModel = [] {
        ModelFile file = test::smallModel();
        file.header.modelId = 9;
        file.header.outputMode = 1;
        return file;
    };
    const Bytes other = otherModel().bytes();
    const auto withFile = [&otherModel](const std::function<void(ModelFile&)>& change) {
        ModelFile file = otherModel();
        change(file);
        return file.bytes();
    };
    const struct
    {
        const char* what;
        Bytes bytes;
    } rows[] = {
        {"cut short in its records", Bytes(other.begin(), other.end() - 10)},
        {"cut short in its header", Bytes(other.begin(), other.begin() + 30)},
        {"wrong tag", withFile([](ModelFile& f) { f.header.tag = "TOVEL.mode"; })},
        {"header that cannot run", withFile([](ModelFile& f) { f.header.hopSize = 0; })},
        {"layer naming an unknown source",
         withFile([](ModelFile& f) { f.add("bad", LayerType::ReLU, test::sourceBody("missing")); })},
        {"graph refused",
         withFile([](ModelFile& f) {
             f.add("d", LayerType::Dense, test::denseBody("input", 2, 1, {1, 0, 0, 1}, {}));
             f.output = "d";
         })},
        {"output refused after the latency was found", withFile([](ModelFile& f) { f.output = "missing"; })},
        {"over the budget", test::wideConvModel(1).bytes()},
    };
    const Bytes loaded = test::everyLayerModel().bytes();
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        NeuralModel model;
        NeuralModel twin;
        ASSERT_TRUE(loadBytes(model, loaded));
        ASSERT_TRUE(loadBytes(twin, loaded));
        uint32_t seed = 40;
        for (int i = 0; i < 3; ++i)
            test::expectSameStep(model, twin, ++seed);

        EXPECT_FALSE(loadBytes(model, row.bytes));
        test::expectSameLoad(model, twin);
        int32_t frames = 0;
        for (int i = 0; i < 6; ++i)
            frames += test::expectSameStep(model, twin, ++seed);
        EXPECT_EQ(frames, 6) << "the model ran no frames through its graph";
    }
}

TEST(NeuralModelTest, FailedLoadLeavesNoPathToAHalfBuiltLayer)
{
    // A layer may register with its source before the rest of its record fails. The
    // model, loaded before, must then run its own graph without reaching the destroyed
    // layer (the sanitizer build reports any such access).
    ConvParams badConv;
    badConv.weightShape = {1, 1, 1};
    badConv.weights = {1.0f};
    ByteWriter cutLeaky;
    cutLeaky.str("input").i16(0x3F80); // half an alpha
    ByteWriter cutArithmetic;
    cutArithmetic.i16(1).str("input"); // no operation byte

    const struct
    {
        const char* what;
        LayerType type;
        Bytes body;
    } rows[] = {
        {"leaky ReLU cut in its alpha", LayerType::LeakyReLU, cutLeaky.bytes},
        {"convolution with a rank-3 kernel", LayerType::Conv, test::convBody("input", badConv)},
        {"arithmetic layer cut before its operation", LayerType::Arithmetic, cutArithmetic.bytes},
        {"dense layer without weights", LayerType::Dense, test::sourceBody("input")},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        ModelFile file = test::passThroughModel(0, 0, 3);
        file.add("relu", LayerType::ReLU, test::sourceBody("input"));
        file.output = "relu";
        NeuralModel model;
        ASSERT_TRUE(loadBytes(model, file.bytes()));
        file.records.push_back({"broken", static_cast<int16_t>(row.type), row.body});
        const Bytes bytes = file.bytes();
        // Cut the file right after the broken record, so that a layer that reads past
        // its body meets the end of the stream rather than the next record.
        EXPECT_FALSE(loadBytes(model, Bytes(bytes.begin(), bytes.end() - 4 - 4)));
        EXPECT_THAT(layerNames(model), ElementsAre("input", "output", "relu"));
        EXPECT_EQ(model.process(spectrumOf(1, 4, 3)).size(), 1u);
        model.reset();
    }
}

// ---- graph checks ----

ConvParams identityConv(int32_t channels, int8_t strideTime, int8_t strideFeature)
{
    ConvParams p;
    p.weightShape = {1, 1, channels, channels};
    p.weights.assign(static_cast<size_t>(channels * channels), 0.0f);
    for (int32_t c = 0; c < channels; ++c)
        p.weights[static_cast<size_t>(c * channels + c)] = 1.0f;
    p.strideTime = strideTime;
    p.strideFeature = strideFeature;
    return p;
}

TEST(NeuralModelTest, GraphsThatCannotRunAreRefused)
{
    using test::sourceBody;
    const struct
    {
        const char* what;
        std::function<void(ModelFile&)> build;
    } rows[] = {
        {"repeated layer name",
         [](ModelFile& f) {
             f.add("a", LayerType::ReLU, sourceBody("input"));
             f.add("a", LayerType::ELU, sourceBody("input"));
             f.output = "a";
         }},
        {"record named input",
         [](ModelFile& f) {
             f.add("input", LayerType::ReLU, sourceBody("input"));
             f.output = "input";
         }},
        {"record named output",
         [](ModelFile& f) {
             f.add("output", LayerType::ReLU, sourceBody("input"));
             f.output = "output";
         }},
        {"queued layer naming one source twice",
         [](ModelFile& f) {
             f.add("a", LayerType::Concat, test::concatBody({"input", "input"}));
             f.output = "input";
         }},
        {"output with half the features",
         [](ModelFile& f) {
             f.header.numMagnitudeBins = 4;
             f.add("c", LayerType::Conv, test::convBody("input", identityConv(1, 1, 2)));
             f.output = "c";
         }},
        {"output with other channels than the header's",
         [](ModelFile& f) {
             f.add("cat", LayerType::Concat, test::concatBody({"input"}));
             f.add("two", LayerType::Concat, test::concatBody({"cat", "input"}));
             f.output = "two";
         }},
        {"output at half the rate",
         [](ModelFile& f) {
             f.add("c", LayerType::Conv, test::convBody("input", identityConv(1, 2, 1)));
             f.output = "c";
         }},
        {"output at twice the rate",
         [](ModelFile& f) {
             f.add("t", LayerType::TransposedConv, test::convBody("input", identityConv(1, 2, 1)));
             f.output = "t";
         }},
        {"queued layer with sources at different rates",
         [](ModelFile& f) {
             f.add("c", LayerType::Conv, test::convBody("input", identityConv(1, 2, 1)));
             f.add("sum", LayerType::Arithmetic, test::arithmeticBody({"input", "c"}, 2));
             f.output = "input";
         }},
        {"queued layer with a source that never delivers",
         [](ModelFile& f) {
             f.add("none", LayerType::Concat, test::concatBody({}));
             f.add("sum", LayerType::Arithmetic, test::arithmeticBody({"input", "none"}, 2));
             f.output = "input";
         }},
        {"output from a layer that never runs",
         [](ModelFile& f) {
             f.add("none", LayerType::Concat, test::concatBody({}));
             f.output = "none";
         }},
        {"dense weights for other features",
         [](ModelFile& f) {
             f.add("d", LayerType::Dense, test::denseBody("input", 2, 1, {1, 0, 0, 1}, {}));
             f.output = "d";
         }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        ModelFile file = test::passThroughModel(0, 0, 5);
        row.build(file);
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, file.bytes()));
        expectInputWiredToOutput(model);
    }
}

TEST(NeuralModelTest, LayersThatNeverRunAreKept)
{
    // A combination layer without sources, and what it feeds, never receive a frame.
    ModelFile file = test::passThroughModel(0, 0, 5);
    file.add("none", LayerType::Concat, test::concatBody({}));
    file.add("after", LayerType::ReLU, test::sourceBody("none"));
    file.add("relu", LayerType::ReLU, test::sourceBody("input"));
    file.output = "relu";
    NeuralModel model;
    ASSERT_TRUE(loadBytes(model, file.bytes()));
    EXPECT_THAT(layerNames(model), ElementsAre("after", "input", "none", "output", "relu"));
    const Tensor out = model.processTensor(tensorOf({1, 5, 1}, {-1, 2, -3, 4, 0}));
    EXPECT_THAT(valuesOf(out), ElementsAre(0, 2, 0, 4, 0));
}

ModelFile chainOf(int32_t length)
{
    ModelFile file = test::passThroughModel(0, 0, 2);
    std::string previous = "input";
    for (int32_t i = 0; i < length; ++i)
    {
        // Appended rather than "r" + to_string: GCC 12 warns of an overlapping copy in the
        // inlined concatenation (a false -Wrestrict).
        std::string name = "r";
        name += std::to_string(i);
        file.add(name, LayerType::ReLU, test::sourceBody(previous));
        previous = name;
    }
    file.output = previous;
    return file;
}

// n diamonds in a row: each splits into two layers and joins them again, doubling the
// number of paths that reach the next layer.
ModelFile diamondsOf(int32_t count)
{
    ModelFile file = test::passThroughModel(0, 0, 2);
    std::string previous = "input";
    for (int32_t i = 0; i < count; ++i)
    {
        const std::string a = test::numbered("a", i);
        const std::string b = test::numbered("b", i);
        const std::string join = test::numbered("j", i);
        file.add(a, LayerType::ReLU, test::sourceBody(previous));
        file.add(b, LayerType::ReLU, test::sourceBody(previous));
        file.add(join, LayerType::Arithmetic, test::arithmeticBody({a, b}, 2));
        previous = join;
    }
    file.output = previous;
    return file;
}

TEST(NeuralModelTest, GraphDepthAndPathCountAreBounded)
{
    const struct
    {
        const char* what;
        ModelFile file;
        bool accepted;
    } rows[] = {
        {"chain of 1000 layers", chainOf(1000), true},
        {"chain of 1025 layers", chainOf(1025), false},
        {"10 diamonds", diamondsOf(10), true},
        {"40 diamonds", diamondsOf(40), false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        NeuralModel model;
        EXPECT_EQ(loadBytes(model, row.file.bytes()), row.accepted);
        const Tensor out = model.processTensor(tensorOf({1, 2, 1}, {-1.0f, 3.0f}));
        if (row.accepted)
        {
            EXPECT_EQ(out.elementCount(), 2);
        }
    }
}

// ---- files ----

TEST(NeuralModelTest, LoadReadsAFileAndRefusesMissingOnes)
{
    const std::string path = ::testing::TempDir() + "tovel_neural_model_test.model";
    const Bytes bytes = test::everyLayerModel().bytes();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    NeuralModel model;
    EXPECT_TRUE(model.load(path));
    EXPECT_EQ(model.getInputChannels(), 2);
    EXPECT_EQ(model.getLatency(), 1);
    std::remove(path.c_str());

    NeuralModel missing;
    EXPECT_FALSE(missing.load(path));
    expectInputWiredToOutput(missing);

    NeuralModel badPath;
    EXPECT_THROW(badPath.load(std::string("\xC3" "a.model")), std::range_error);
}

// ---- hostile bytes ----

TEST(NeuralModelTest, EveryPrefixOfAModelFileIsRefused)
{
    const Bytes bytes = test::everyLayerModel().bytes();
    for (size_t length = 0; length < bytes.size(); ++length)
    {
        SCOPED_TRACE(length);
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length))));
        expectInputWiredToOutput(model);
        EXPECT_EQ(model.getNumBins(), 0) << "the refused header was kept";
        model.process(spectrumOf(2, 5, 9));
    }
    NeuralModel model;
    EXPECT_TRUE(loadBytes(model, bytes));
}

TEST(NeuralModelTest, SingleByteChangesLoadOrAreRefusedAndLoadedModelsRun)
{
    const Bytes original = test::smallModel().bytes();
    int loaded = 0;
    for (size_t position = 0; position < original.size(); ++position)
    {
        const uint8_t was = original[position];
        for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x7F}, uint8_t(was ^ 0x01u)})
        {
            SCOPED_TRACE(::testing::Message() << "byte " << position << " = " << int{value});
            Bytes bytes = original;
            bytes[position] = value;
            NeuralModel model;
            if (!loadBytes(model, bytes))
            {
                expectInputWiredToOutput(model);
                continue;
            }
            ++loaded;
            const int32_t channels = model.getInputChannels();
            for (uint32_t frame = 0; frame < 3; ++frame)
                EXPECT_NO_THROW(model.process(spectrumOf(channels, 6, frame)));
        }
    }
    EXPECT_GT(loaded, 0) << "no mutated model loaded: the test ran no frames";
}

// ---- a graph of every layer class ----

// The records of the model file built again, each with its class named directly, in a
// graph wired by hand.
struct HandGraph
{
    LayerMap layers;
    std::shared_ptr<InputLayer> input = std::make_shared<InputLayer>();
    std::shared_ptr<OutputLayer> output = std::make_shared<OutputLayer>();

    explicit HandGraph(const ModelFile& file)
    {
        layers["input"] = input;
        for (const auto& record : file.records)
        {
            auto stream = test::makeStream(record.body);
            layers[record.name] = build(static_cast<LayerType>(record.typeCode), stream);
        }
        layers.at(file.output)->addConsumer(output.get());
    }

    std::shared_ptr<BaseLayer> build(LayerType type, const std::shared_ptr<BinaryInputStream>& s)
    {
        return test::makeLayerOfType(type, layers, s);
    }

    Tensor run(const Tensor& frame)
    {
        input->process(frame, nullptr);
        return output->collect();
    }
};

TEST(NeuralModelTest, EveryLayerModelMatchesItsLayersRunByHand)
{
    const ModelFile file = test::everyLayerModel();
    NeuralModel model;
    ASSERT_TRUE(loadBytes(model, file.bytes()));
    EXPECT_EQ(model.getLatency(), 1) << "the start offset of the strided convolution";
    EXPECT_EQ(model.getLayers().size(), file.records.size() + 2);

    HandGraph hand(file);
    // The first output frame comes with input frame 1, then one per frame except at
    // frame 2, where the transposed convolution's queue is still empty.
    const size_t expectedFrames[] = {0, 1, 0, 1, 1, 1, 1, 1};
    for (uint32_t i = 0; i < 8; ++i)
    {
        SCOPED_TRACE(i);
        const Tensor coded = model.encodeInput({spectrumOf(2, 5, 300 + i)});
        const Tensor fromModel = model.processTensor(coded);
        const Tensor byHand = hand.run(coded);
        EXPECT_EQ(fromModel.getShape(), byHand.getShape());
        EXPECT_EQ(static_cast<size_t>(fromModel.dim(0)), expectedFrames[i]);
        // The same layer code on the same numbers: equal to the bit.
        EXPECT_THAT(valuesOf(fromModel), Pointwise(::testing::FloatEq(), valuesOf(byHand)));
    }
}

// A layer record cut anywhere after its source names, for every layer class: the
// constructor reads the source, registers with it, then fails on the short stream, and
// must leave every layer's consumer list as it found it: no source may point at the
// destroyed layer.
TEST(NeuralModelTest, ALayerRecordCutShortLeavesNoConsumerBehind)
{
    const ModelFile file = test::everyLayerModel();
    for (size_t i = 0; i < file.records.size(); ++i)
    {
        const test::LayerRecordSpec& record = file.records[i];
        SCOPED_TRACE(record.name);
        ModelFile before = file;
        before.records.resize(i);
        before.output = "input";
        HandGraph graph(before);
        std::map<const BaseLayer*, std::list<BaseLayer*>> consumers;
        for (const auto& [name, layer] : graph.layers)
            consumers[layer.get()] = layer->getConsumers();

        // The whole record builds a layer that registers with its sources.
        {
            auto built = graph.build(static_cast<LayerType>(record.typeCode), test::makeStream(record.body));
            size_t registrations = 0;
            for (const auto& [name, layer] : graph.layers)
                registrations += static_cast<size_t>(
                    std::count(layer->getConsumers().begin(), layer->getConsumers().end(), built.get()));
            EXPECT_GE(registrations, 1u);
        }
        for (const auto& [name, layer] : graph.layers)
            EXPECT_EQ(layer->getConsumers(), consumers[layer.get()]) << "after the whole record, at " << name;

        for (size_t cut = 1; cut < record.body.size(); ++cut)
        {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            const Bytes part(record.body.begin(), record.body.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_ANY_THROW(graph.build(static_cast<LayerType>(record.typeCode), test::makeStream(part)));
            for (const auto& [name, layer] : graph.layers)
                ASSERT_EQ(layer->getConsumers(), consumers[layer.get()]) << "consumers of " << name;
        }
    }
}

// ---- load-time budget ----

// One convolution [kernelTime, 1, inputChannels, outputChannels] from the input to the
// output, over `features` features.
ModelFile singleConvModel(int16_t features, int32_t kernelTime, int8_t inputChannels, int8_t outputChannels)
{
    ModelFile file;
    file.header = test::hostileHeader(features, inputChannels);
    file.header.outputChannels = outputChannels;
    ConvParams p;
    p.weightShape = {kernelTime, 1, inputChannels, outputChannels};
    p.weights.assign(test::countOf(p.weightShape), 0.5f);
    file.add("conv", LayerType::Conv, convBody("input", p));
    file.output = "conv";
    return file;
}

// The spectrum coding's share of a frame: every feature of every input and output channel.
double codingCost(int32_t features, int32_t inputChannels, int32_t outputChannels)
{
    return static_cast<double>(features) * (inputChannels + outputChannels) * layerCostWeights::kNormalise;
}

TEST(NeuralModelBudget, MultiplyAddsPerFrameAreLimitedOnBothSides)
{
    // A convolution spends kernelTime x inputChannels products on each of its
    // features x outputChannels outputs per frame, and the coding its share; kernelTime
    // steps across the limit.
    constexpr int16_t kFeatures = 4096;
    constexpr int8_t kOutputChannels = 127;
    const int64_t perTap = int64_t{kFeatures} * (kOutputChannels + static_cast<int64_t>(layerCostWeights::kTapVisit));
    // The coding, and the layer's call and its copy of the frame into its ring.
    const double coding = codingCost(kFeatures, 1, kOutputChannels) + layerCostWeights::kLayerCall + kFeatures;
    const auto atLimit = static_cast<int32_t>(
        (static_cast<double>(NeuralModel::kMaximumMultiplyAddsPerFrame) - coding) / static_cast<double>(perTap));
    const struct
    {
        int32_t kernelTime;
        bool loads;
    } rows[] = {{atLimit, true}, {atLimit + 1, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.kernelTime);
        NeuralModel model;
        EXPECT_EQ(loadBytes(model, singleConvModel(kFeatures, row.kernelTime, 1, kOutputChannels).bytes()), row.loads);
        if (row.loads)
        {
            EXPECT_GE(model.getMultiplyAddsPerFrame(), static_cast<double>(perTap * row.kernelTime));
            EXPECT_LE(model.getMultiplyAddsPerFrame(), static_cast<double>(NeuralModel::kMaximumMultiplyAddsPerFrame));
        }
        else
        {
            EXPECT_EQ(model.getMultiplyAddsPerFrame(), 0.0);
        }
    }
}

TEST(NeuralModelBudget, StateBytesAreLimitedOnBothSides)
{
    // The ring of a convolution holds kernelTime input frames of features x channels x 4
    // bytes; the output frame and the layer's bookkeeping come on top. Below: a ring two
    // frames short of the limit, which leaves room for them; above: a ring that alone is
    // over it. 127 input channels keep the work per frame far below its own limit.
    constexpr int16_t kFeatures = 512;
    constexpr int8_t kChannels = 127;
    const int64_t frameBytes = int64_t{kFeatures} * kChannels * 4;
    const int32_t ringAtLimit = static_cast<int32_t>(NeuralModel::kMaximumStateBytes / frameBytes);
    const struct
    {
        int32_t kernelTime;
        bool loads;
    } rows[] = {{ringAtLimit - 2, true}, {ringAtLimit + 1, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.kernelTime);
        NeuralModel model;
        EXPECT_EQ(loadBytes(model, singleConvModel(kFeatures, row.kernelTime, kChannels, 1).bytes()), row.loads);
        if (row.loads)
        {
            EXPECT_GE(model.getStateBytes(), static_cast<double>(frameBytes * row.kernelTime));
            EXPECT_LE(model.getStateBytes(), static_cast<double>(NeuralModel::kMaximumStateBytes));
        }
    }
}

TEST(NeuralModelBudget, StridedLayersCountTheirBusiestFrameAndTheirMean)
{
    // A convolution of time stride 2 computes on every other frame, and the transposed
    // convolution behind it runs at half the model's frame rate too: both compute in the
    // same model frame, which the per-frame limit takes, while the mean frame (which the
    // processor's limit per second takes) spends half of that.
    constexpr int32_t kFeatures = 16;
    ModelFile file;
    file.header = test::hostileHeader(kFeatures, 2);
    ConvParams down;
    down.weightShape = {2, 3, 2, 4};
    down.weights.assign(test::countOf(down.weightShape), 0.5f);
    down.strideTime = 2;
    file.add("down", LayerType::Conv, convBody("input", down));
    ConvParams up;
    up.weightShape = {2, 1, 2, 4}; // [kernelTime, kernelFeature, outputChannels, inputChannels]
    up.weights.assign(test::countOf(up.weightShape), 0.5f);
    up.strideTime = 2;
    file.add("up", LayerType::TransposedConv, convBody("down", up));
    file.output = "up";
    NeuralModel model;
    ASSERT_TRUE(loadBytes(model, file.bytes()));
    // Output features x taps x (channel products + the tap's visit).
    const double downPerDueFrame = double{kFeatures} * 2 * 3 * (4 * 2 + layerCostWeights::kTapVisit);
    // Input features x taps x (channel products + the tap's visit).
    const double upPerInputFrame = double{kFeatures} * 2 * 1 * (2 * 4 + layerCostWeights::kTapVisit);
    const double coding = codingCost(kFeatures, 2, 2);
    EXPECT_GE(model.getMultiplyAddsPerFrame(), downPerDueFrame + upPerInputFrame + coding);
    EXPECT_GE(model.getMeanMultiplyAddsPerFrame(), downPerDueFrame / 2 + upPerInputFrame / 2 + coding);
    // On top: per model frame at most four layer calls or empty steps (the convolution's
    // frame, its or the transposed convolution's, and their empty steps) and a few frame
    // copies.
    EXPECT_LE(model.getMeanMultiplyAddsPerFrame(),
              downPerDueFrame / 2 + upPerInputFrame / 2 + coding + 4 * layerCostWeights::kLayerCall + 4 * kFeatures * 2);
    EXPECT_LT(model.getMeanMultiplyAddsPerFrame(), model.getMultiplyAddsPerFrame());
}

TEST(NeuralModelBudget, TheReferenceModelIsFarBelowBothLimits)
{
    NeuralModel model;
    ASSERT_TRUE(loadBytes(model, test::referenceModel().bytes()));
    // The convolutions and the dense layer dominate; the element-wise layers, the
    // normalisation and the concatenations add one operation per value, a few per cent.
    const double convolutions = static_cast<double>(test::referenceModelMultiplyAdds());
    EXPECT_GE(model.getMultiplyAddsPerFrame(), convolutions);
    EXPECT_LE(model.getMultiplyAddsPerFrame(), 1.1 * convolutions);
    EXPECT_LE(100 * model.getMultiplyAddsPerFrame(), static_cast<double>(NeuralModel::kMaximumMultiplyAddsPerFrame));
    EXPECT_GT(model.getStateBytes(), 0.0);
    EXPECT_LE(100 * model.getStateBytes(), static_cast<double>(NeuralModel::kMaximumStateBytes));
}

TEST(NeuralModelBudget, HostileFilesAndChainsOfThemAreRefused)
{
    struct Row
    {
        const char* what;
        Bytes bytes;
    };
    const Row rows[] = {
        // Its ring alone is over the state limit, whatever the kernel costs.
        {"two dilated convolutions", test::dilatedConvModel(2).bytes()},
        {"one tensor of 2 GB declared", test::hugeTensorModel(1)},
        {"three tensors of 2 GB declared", test::hugeTensorModel(3)},
        {"one wide convolution", test::wideConvModel(1).bytes()},
        {"fourteen wide convolutions", test::wideConvModel(14).bytes()},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        NeuralModel model;
        EXPECT_FALSE(loadBytes(model, row.bytes));
        EXPECT_EQ(model.getStateBytes(), 0.0);
        EXPECT_EQ(model.getMultiplyAddsPerFrame(), 0.0);
    }
}

// A separable convolution of c time taps withholds its first (c + 1) / 2 - 1 frames,
// which the stated latency leaves out and the first-output delay counts.
TEST(NeuralModelBudget, ASeparableConvolutionsWarmUpDelaysTheFirstOutput)
{
    constexpr int32_t kFeatures = 4;
    const struct
    {
        int32_t timeTaps;
        int32_t delay; // measured: frames fed before the first output
    } rows[] = {{1, 0}, {3, 1}, {5, 2}, {9, 4}, {17, 8}, {65, 32}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.timeTaps);
        ModelFile file;
        file.header = test::hostileHeader(kFeatures, 1);
        std::vector<float> taps(static_cast<size_t>(row.timeTaps), 0.0f);
        taps.back() = 1.0f;
        file.add("sep", LayerType::SeparableChannelConv, test::separableBody("input", taps, {1.0f}));
        file.output = "sep";
        NeuralModel model;
        ASSERT_TRUE(loadBytes(model, file.bytes()));
        EXPECT_EQ(model.getLatency(), 0);
        EXPECT_EQ(model.getFirstOutputDelay(), row.delay);

        int32_t fed = 0;
        while (fed <= row.delay + 1 && model.processTensor(Tensor({1, kFeatures, 1})).elementCount() == 0)
            ++fed;
        EXPECT_EQ(fed, row.delay);
    }
}

// A join queues the frames of its early branches while a separable convolution warms up:
// (c + 1) / 2 - 1 frames of each branch. Below, branches whose queued frames alone are
// over the state limit; above, fewer branches, whose queues, ring and working frames
// together stay below it.
TEST(NeuralModelBudget, FramesQueuedBehindALaggingBranchAreLimitedOnBothSides)
{
    constexpr int16_t kFeatures = 32767;
    constexpr int32_t kTimeTaps = 129; // 64 frames of warm-up
    const double frameBytes = double{kFeatures} * sizeof(float);
    const struct
    {
        int branches;
        bool loads;
    } rows[] = {{26, true}, {33, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.branches);
        const double queued = row.branches * 64.0 * frameBytes;
        if (row.loads)
            // Queues with three frames more each, the ring, and two frames per branch for
            // the join's scratch, output and the ReLUs' own.
            ASSERT_LT(queued + row.branches * 3.0 * frameBytes + kTimeTaps * frameBytes
                          + 4.0 * (row.branches + 1) * frameBytes,
                      static_cast<double>(NeuralModel::kMaximumStateBytes));
        else
            ASSERT_GT(queued, static_cast<double>(NeuralModel::kMaximumStateBytes));
        NeuralModel model;
        EXPECT_EQ(loadBytes(model, test::laggingBranchesModel(row.branches, kTimeTaps, kFeatures).bytes()), row.loads);
        if (row.loads)
        {
            EXPECT_GE(model.getStateBytes(), queued);
            EXPECT_EQ(model.getFirstOutputDelay(), 64);
        }
    }
}

// Work that is not a multiply-add counts at its weight: Softplus at 12 per value. Below,
// a chain that fits the per-frame limit; above, one whose Softplus values alone are over.
TEST(NeuralModelBudget, ActivationsCountAtTheirWeightOnBothSides)
{
    constexpr int16_t kComplexBins = 32767; // 163,835 features with 32767 magnitude bins
    const double values = 5.0 * kComplexBins;
    const struct
    {
        int layers;
        bool loads;
    } rows[] = {{128, true}, {137, false}, {204, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.layers);
        const double softplus = row.layers * values * layerCostWeights::kSoftplus;
        if (row.loads)
            ASSERT_LT(softplus + values * 2 * layerCostWeights::kNormalise + 2.0 * row.layers * layerCostWeights::kLayerCall,
                      static_cast<double>(NeuralModel::kMaximumMultiplyAddsPerFrame));
        else
            ASSERT_GT(softplus, static_cast<double>(NeuralModel::kMaximumMultiplyAddsPerFrame));
        NeuralModel model;
        EXPECT_EQ(loadBytes(model, test::activationChainModel(row.layers, LayerType::Softplus, kComplexBins, kComplexBins).bytes()),
                  row.loads);
        if (row.loads)
        {
            EXPECT_GE(model.getMultiplyAddsPerFrame(), softplus);
        }
    }
}

// Every call a layer takes counts, so a graph of thousands of branches costs what its
// calls cost even where its arithmetic is nothing.
TEST(NeuralModelBudget, EveryLayerCallCounts)
{
    constexpr int kBranches = 2000;
    NeuralModel model;
    ASSERT_TRUE(loadBytes(model, test::wideGraphModel(kBranches).bytes()));
    // A ReLU call and a queue per branch, at least.
    EXPECT_GE(model.getMultiplyAddsPerFrame(), 2.0 * kBranches * layerCostWeights::kLayerCall);
}

} // namespace
} // namespace tovel

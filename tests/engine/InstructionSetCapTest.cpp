// Whole models and whole processors capped at each instruction set this processor has,
// against the same model on the portable path. A processor's cap bounds its FFT as well
// as the network and the spectrum coding, so the portable side runs no wide code at all.

#include "engine/TovelProcessor.h"
#include "network/NeuralModel.h"

#include "support/ElementsNear.h"
#include "support/InstructionSetSkip.h"
#include "support/LayerHarness.h"
#include "support/MemoryStream.h"
#include "support/ModelFiles.h"
#include "support/RandomValues.h"
#include "support/ReferenceModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace tovel
{
namespace
{

struct CapModel
{
    const char* name;
    test::ModelFile (*make)();
    // Allowed distance from the portable output, relative to the largest portable output
    // of the run; reasoned at the rows below.
    double tolerance;
};

// Two float sums of the same K products, in different orders and with fused or separate
// roundings, differ by at most 2 K x 2^-24 of the sum of the products' magnitudes; the
// weights and inputs here are at most 1 in magnitude, so that sum is of the order of the
// outputs. Per model:
//
// every-layer  a dozen layers; the widest sums are the dense layer's 6 products and the
//              convolution's 12, and the exponential of ELU, sigmoid and softplus is
//              within 1 ulp of the runtime's on the wide sets: a few 1e-7 per layer,
//              which the log layer may amplify by its inverse input; 1e-5 of the scale.
// small        one dense layer of 4 products: 2 x 4 x 2^-24 = 5e-7; 1e-6 of the scale.
// reference    convolutions of up to 2 x 4 x 32 = 256 products: 2 x 256 x 2^-24 = 3e-5 of
//              their magnitude sum for one layer in the worst case, and the sigmoid at
//              the end halves it at least (slope 1/4 or less); 2e-5 of the scale.
const CapModel kCapModels[] = {
    {"every-layer", test::everyLayerModel, 1e-5},
    {"small", test::smallModel, 1e-6},
    {"reference", test::referenceModel, 2e-5},
};

void PrintTo(const CapModel& model, std::ostream* os)
{
    *os << model.name;
}

// The wide sets: each against the portable path.
constexpr InstructionSet kWideSets[] = {InstructionSet::avx2, InstructionSet::avx512};

class ModelOnEverySet : public ::testing::TestWithParam<std::tuple<CapModel, InstructionSet>>
{
protected:
    void SetUp() override
    {
        TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(std::get<1>(GetParam()));
    }
};

INSTANTIATE_TEST_SUITE_P(Models, ModelOnEverySet,
                         ::testing::Combine(::testing::ValuesIn(kCapModels), ::testing::ValuesIn(kWideSets)));

// Twelve frames of coded features through the capped model and the portable one: the
// same number of frames out, every value within the model's tolerance; and somewhere not
// the same bits, which they would all be if the cap never reached the layers.
TEST_P(ModelOnEverySet, MatchesThePortablePath)
{
    const CapModel& row = std::get<0>(GetParam());
    const InstructionSet cap = std::get<1>(GetParam());
    const test::Bytes bytes = row.make().bytes();
    NeuralModel portable(InstructionSet::portable);
    NeuralModel capped(cap);
    ASSERT_TRUE(portable.loadFromStream(test::makeStream(bytes)));
    ASSERT_TRUE(capped.loadFromStream(test::makeStream(bytes)));
    EXPECT_EQ(capped.getInstructionSetCap(), cap);

    const int32_t features = portable.getNumFeatures();
    const int32_t channels = portable.getInputChannels();
    std::vector<float> expected;
    std::vector<float> actual;
    for (uint32_t frame = 0; frame < 12; ++frame)
    {
        const std::vector<float> values =
            test::randomValues(static_cast<size_t>(features) * channels, 0.0f, 1.0f, 700u + frame);
        Tensor input({1, features, channels});
        std::copy(values.begin(), values.end(), input.values());
        const Tensor a = portable.processTensor(input);
        const Tensor b = capped.processTensor(input);
        ASSERT_EQ(a.getShape(), b.getShape()) << "frame " << frame;
        expected.insert(expected.end(), a.values(), a.values() + a.elementCount());
        actual.insert(actual.end(), b.values(), b.values() + b.elementCount());
    }
    ASSERT_FALSE(expected.empty());
    double scale = 0.0;
    for (float v : expected)
        scale = std::max(scale, static_cast<double>(std::abs(v)));
    EXPECT_TRUE(test::elementsNear(expected.size(), actual, expected, test::absoluteBound(row.tolerance * scale),
                                   "output value"));
    EXPECT_NE(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(float)), 0)
        << "the capped model gave the portable bits: the cap did not reach its layers";
}

// ---- the whole processor ----------------------------------------------------------------

AudioFormat monoAt(double rate)
{
    AudioFormat format;
    format.setChannelCount(1);
    format.sampleRate = rate;
    return format;
}

// Noise through the whole processor, framed, transformed, coded, run and overlap-added:
// the output samples of the capped processor against the portable one. Each sample is
// the overlap of 2 frames, each a sum of gain x spectrum over the bins: with every gain
// within 2e-5 x its scale (0.5) of the portable gain, a sample moves by at most that
// times the input's peak (0.5) per frame, 1e-5 for two.
constexpr double kSampleTolerance = 1e-5;
class ProcessorOnEverySet : public ::testing::TestWithParam<InstructionSet>
{
protected:
    void SetUp() override
    {
        TOVEL_SKIP_WITHOUT_INSTRUCTION_SET(GetParam());
    }
    test::ModelDirectory directory;
};

INSTANTIATE_TEST_SUITE_P(Sets, ProcessorOnEverySet, ::testing::ValuesIn(kWideSets));

TEST_P(ProcessorOnEverySet, ReferenceModelMatchesThePortablePipeline)
{
    const std::string path = directory.write("reference", test::referenceModel());
    TovelProcessor portable(InstructionSet::portable);
    TovelProcessor capped(GetParam());
    for (TovelProcessor* p : {&portable, &capped})
    {
        ASSERT_TRUE(p->loadModel(path));
        ASSERT_TRUE(p->configure(monoAt(48000.0), monoAt(48000.0)));
    }
    EXPECT_EQ(capped.getModel().getInstructionSetCap(), GetParam());

    const std::vector<float> noise = test::randomValues(48000, -0.5f, 0.5f, 99u);
    std::vector<float> expected;
    std::vector<float> actual;
    constexpr int32_t kBlock = 480;
    for (size_t start = 0; start + kBlock <= noise.size(); start += kBlock)
    {
        Signal<float> block(1, kBlock);
        std::copy(noise.begin() + static_cast<std::ptrdiff_t>(start),
                  noise.begin() + static_cast<std::ptrdiff_t>(start + kBlock), block.getWritePointer(0));
        const Signal<float> a = portable.process(block);
        const Signal<float> b = capped.process(block);
        ASSERT_EQ(a.getNumSamples(), b.getNumSamples());
        expected.insert(expected.end(), a.getReadPointer(0), a.getReadPointer(0) + a.getNumSamples());
        actual.insert(actual.end(), b.getReadPointer(0), b.getReadPointer(0) + b.getNumSamples());
    }
    ASSERT_GT(expected.size(), 40000u);
    EXPECT_EQ(portable.getFftInstructionSet(), InstructionSet::portable);
    // The reference model's 512-sample frame is long enough for every wide FFT path.
    EXPECT_EQ(capped.getFftInstructionSet(), GetParam());
    EXPECT_TRUE(test::elementsNear(expected.size(), actual, expected, test::absoluteBound(kSampleTolerance),
                                   "sample"));
}

} // namespace
} // namespace tovel

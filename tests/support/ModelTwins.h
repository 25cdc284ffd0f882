#pragma once

// A model and its twin, loaded from the same bytes and fed the same frames, must stay
// alike whatever else happened to the model (a refused load, memory run out): the same
// values from the load, the same layers, and the same output frames to the bit.

#include "network/NeuralModel.h"
#include "support/RandomValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovel::test
{

inline std::vector<std::string> layerNamesOf(const NeuralModel& model)
{
    std::vector<std::string> names;
    for (const auto& [name, layer] : model.getLayers())
        names.push_back(name);
    return names;
}

// Every value a load sets, and the names of the layers.
inline void expectSameLoad(const NeuralModel& model, const NeuralModel& twin)
{
    EXPECT_EQ(model.getModelId(), twin.getModelId());
    EXPECT_EQ(model.getSampleRate(), twin.getSampleRate());
    EXPECT_EQ(model.getInputChannels(), twin.getInputChannels());
    EXPECT_EQ(model.getInputCoding(), twin.getInputCoding());
    EXPECT_EQ(model.getOutputChannels(), twin.getOutputChannels());
    EXPECT_EQ(model.getOutputCoding(), twin.getOutputCoding());
    EXPECT_EQ(model.getOutputMode(), twin.getOutputMode());
    EXPECT_EQ(model.getFrameSize(), twin.getFrameSize());
    EXPECT_EQ(model.getHopSize(), twin.getHopSize());
    EXPECT_EQ(model.getNumBins(), twin.getNumBins());
    EXPECT_EQ(model.getNumComplexBins(), twin.getNumComplexBins());
    EXPECT_EQ(model.getLatency(), twin.getLatency());
    EXPECT_EQ(model.getFirstOutputDelay(), twin.getFirstOutputDelay());
    EXPECT_EQ(model.getStateBytes(), twin.getStateBytes());
    EXPECT_EQ(model.getMultiplyAddsPerFrame(), twin.getMultiplyAddsPerFrame());
    EXPECT_EQ(layerNamesOf(model), layerNamesOf(twin));
}

// One random input frame [1, F, C] of the twin's shape through both; the outputs must
// agree in shape and in every bit. Returns the frames that came out.
inline int32_t expectSameStep(NeuralModel& model, NeuralModel& twin, uint32_t seed)
{
    const int32_t features = twin.getNumFeatures();
    const int32_t channels = twin.getInputChannels();
    const std::vector<float> values = randomValues(static_cast<size_t>(features) * static_cast<size_t>(channels), seed);
    Tensor input({1, features, channels});
    std::copy(values.begin(), values.end(), input.values());
    const Tensor a = model.processTensor(input);
    const Tensor b = twin.processTensor(input);
    EXPECT_EQ(a.getShape(), b.getShape());
    if (a.getShape() != b.getShape())
        return 0;
    for (int32_t i = 0; i < a.elementCount(); ++i)
        if (std::memcmp(a.values() + i, b.values() + i, sizeof(float)) != 0)
        {
            ADD_FAILURE() << "output value " << i << ": " << a.values()[i] << " against the twin's " << b.values()[i];
            break;
        }
    return a.dim(0);
}

} // namespace tovel::test

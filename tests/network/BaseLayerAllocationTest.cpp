// Registration when memory runs out: a layer constructor may fail on any allocation, the
// registration's own included, and must leave every source's consumer list as it was.

#define TOVEL_TEST_DEFINE_ALLOCATION_FAILURE
#include "network/ActivationLayers.h"
#include "network/CombinationLayers.h"
#include "network/ConvLayer.h"
#include "network/DenseLayer.h"
#include "network/NormalisationLayers.h"
#include "network/SelfAttentionLayer.h"
#include "network/SeparableChannelConvLayer.h"
#include "network/TransposedConvLayer.h"

#include "support/AllocationFailure.h"
#include "support/MemoryStream.h"
#include "support/ModelFiles.h"

#include <gtest/gtest.h>

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovel
{
namespace
{

std::shared_ptr<BaseLayer> makeLayer(LayerType type, LayerMap& layers, const std::shared_ptr<BinaryInputStream>& s)
{
    switch (type)
    {
    case LayerType::Conv: return std::make_shared<ConvLayer>(layers, s);
    case LayerType::TransposedConv: return std::make_shared<TransposedConvLayer>(layers, s);
    case LayerType::ReLU: return std::make_shared<ReLULayer>(layers, s);
    case LayerType::ELU: return std::make_shared<ELULayer>(layers, s);
    case LayerType::Sigmoid: return std::make_shared<SigmoidLayer>(layers, s);
    case LayerType::Norm: return std::make_shared<NormLayer>(layers, s);
    case LayerType::Fixation: return std::make_shared<FixationLayer>(layers, s);
    case LayerType::Concat: return std::make_shared<ConcatLayer>(layers, s);
    case LayerType::LeakyReLU: return std::make_shared<LeakyReLULayer>(layers, s);
    case LayerType::Log: return std::make_shared<LogLayer>(layers, s);
    case LayerType::Dense: return std::make_shared<DenseLayer>(layers, s);
    case LayerType::SeparableChannelConv: return std::make_shared<SeparableChannelConvLayer>(layers, s);
    case LayerType::PreNorm: return std::make_shared<PreNormLayer>(layers, s);
    case LayerType::Softplus: return std::make_shared<SoftplusLayer>(layers, s);
    case LayerType::Arithmetic: return std::make_shared<ArithmeticLayer>(layers, s);
    case LayerType::SelfAttention: return std::make_shared<SelfAttentionLayer>(layers, s);
    }
    throw std::logic_error("no such layer type in the fixture");
}

std::map<const BaseLayer*, std::list<BaseLayer*>> consumersOf(const LayerMap& layers)
{
    std::map<const BaseLayer*, std::list<BaseLayer*>> consumers;
    for (const auto& [name, layer] : layers)
        consumers[layer.get()] = layer->getConsumers();
    return consumers;
}

// Every layer class of the model, each built on the layers before it with allocation k
// failing, for every k the construction reaches; the layer built when none fails is
// dropped at once, which takes it off its sources' lists too.
TEST(BaseLayerAllocation, AConstructorOutOfMemoryLeavesNoConsumerBehind)
{
    const test::ModelFile file = test::everyLayerModel();
    LayerMap layers;
    layers["input"] = std::make_shared<InputLayer>();
    for (const test::LayerRecordSpec& record : file.records)
    {
        SCOPED_TRACE(record.name);
        const auto type = static_cast<LayerType>(record.typeCode);
        const auto before = consumersOf(layers);
        int failures = 0;
        for (long k = 0;; ++k)
        {
            auto stream = test::makeStream(record.body);
            bool refused = false;
            const bool failed = test::failAllocation(k, [&] {
                try
                {
                    makeLayer(type, layers, stream);
                }
                catch (const std::exception&)
                {
                    refused = true;
                }
            });
            if (!failed)
                break;
            ++failures;
            EXPECT_TRUE(refused) << "allocation " << k << " failed unseen";
            ASSERT_EQ(consumersOf(layers), before) << "allocation " << k;
        }
        EXPECT_GT(failures, 0) << "the construction allocated nothing: the test failed no allocation";
        layers[record.name] = makeLayer(type, layers, test::makeStream(record.body));
    }
}

} // namespace
} // namespace tovel

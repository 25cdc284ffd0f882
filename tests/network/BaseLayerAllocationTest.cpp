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
#include "support/LayerFactory.h"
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
                    test::makeLayerOfType(type, layers, stream);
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
        layers[record.name] = test::makeLayerOfType(type, layers, test::makeStream(record.body));
    }
}

} // namespace
} // namespace tovel

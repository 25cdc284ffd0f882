/*
 * Turns a LayerType tag into a new layer held as a shared_ptr<BaseLayer>, with one switch case per
 * type, each passing the caller's layer map and record stream straight to that layer's
 * constructor.
 */
#pragma once

// Builds a layer of a given type from its record, as tests that assemble a graph by hand
// need: with each layer's own defaults (the widest instruction set), apart from the model.

#include "network/ActivationLayers.h"
#include "network/CombinationLayers.h"
#include "network/ConvLayer.h"
#include "network/DenseLayer.h"
#include "network/NeuralModel.h"
#include "network/NormalisationLayers.h"
#include "network/SelfAttentionLayer.h"
#include "network/SeparableChannelConvLayer.h"
#include "network/TransposedConvLayer.h"

#include <memory>
#include <stdexcept>

namespace tovel::test
{

// Each constructor reads its record from `s`, so the stream must start at the layer's record, and
// looks up its source names in `layers`; an unknown name throws std::out_of_range.
inline std::shared_ptr<BaseLayer> makeLayerOfType(LayerType type, LayerMap& layers,
                                                  const std::shared_ptr<BinaryInputStream>& s)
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
    // The switch has no default, so a LayerType value not listed above, such as one cast from an
    // out-of-range integer, reaches this throw instead of returning null.
    throw std::logic_error("no such layer type in the fixture");
}

} // namespace tovel::test

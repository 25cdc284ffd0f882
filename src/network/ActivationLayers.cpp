/*
 * Implements element-wise activation layers. Each process call sizes a member tensor to the input,
 * fills it with a fixed sequence of vector operations or one table kernel, and forwards it through
 * forwardToConsumers, returning whether a frame reached an output. Every outputShape goes through
 * passThroughShape, which accepts exactly one source and returns its shape unchanged. ELU and
 * Sigmoid share ElementwiseKernelLayer, which picks its kernel from the NetworkKernels table once,
 * at construction.
 */
#include "network/ActivationLayers.h"

#include "signal/VectorOps.h"

#include <stdexcept>

namespace tovel
{

namespace
{

// Element-wise layers take any shape: the frame they emit is the frame they receive.
FrameShape passThroughShape(const std::vector<FrameShape>& inputs)
{
    // A layer given no source or several sources is refused at the shape check, before it ever
    // runs.
    if (inputs.size() != 1)
        throw std::invalid_argument("activation layer: expects exactly one input");
    return inputs[0];
}

// Reshapes a member tensor to the input's shape and gives it a block of its own, so a
// consumer that kept the previous result keeps its values.
void prepare(Tensor& tensor, const Tensor& input)
{
    tensor.resize(input.getShape());
    tensor.makeUnique();
}

} // namespace

ReLULayer::ReLULayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, std::move(stream))
{
}

bool ReLULayer::process(const Tensor& input, BaseLayer*)
{
    const int32_t n = input.elementCount();
    prepare(output, input);
    clampBelow(input.values(), output.values(), 0.0f, n);
    return forwardToConsumers(output);
}

FrameShape ReLULayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return passThroughShape(inputs);
}

LeakyReLULayer::LeakyReLULayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, stream)
{
    // The stream is copied into BaseLayer rather than moved because it is still read here, after
    // BaseLayer has taken the source name; the record is therefore the name followed by alpha.
    alpha = stream->readValue<float>();
}

bool LeakyReLULayer::process(const Tensor& input, BaseLayer*)
{
    const int32_t n = input.elementCount();
    prepare(positive, input);
    prepare(negative, input);
    // positive becomes max(x, 0) and negative becomes min(x, 0); then positive gains alpha times
    // negative. With alpha 0.1: x = -2 gives 0 + 0.1 * -2 = -0.2, and x = 3 gives 3 + 0.
    clampBelow(input.values(), positive.values(), 0.0f, n);
    clampAbove(input.values(), negative.values(), 0.0f, n);
    checkedVectorAddProductConst(negative.values(), alpha, positive.values(), n);
    return forwardToConsumers(positive);
}

FrameShape LeakyReLULayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return passThroughShape(inputs);
}

ElementwiseKernelLayer::ElementwiseKernelLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream,
                                               InstructionSet set, ElementwiseFn NetworkKernels::*kernel)
    : BaseLayer(layers, std::move(stream)), function(networkKernels(set).*kernel)
{
}

bool ElementwiseKernelLayer::process(const Tensor& input, BaseLayer*)
{
    const int32_t n = input.elementCount();
    prepare(output, input);
    // Empty input skips the kernel, but the empty output is still forwarded.
    if (n > 0)
        function(input.values(), output.values(), n);
    return forwardToConsumers(output);
}

FrameShape ElementwiseKernelLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return passThroughShape(inputs);
}

ELULayer::ELULayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream, InstructionSet set)
    : ElementwiseKernelLayer(layers, std::move(stream), set, &NetworkKernels::elu)
{
}

SigmoidLayer::SigmoidLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream, InstructionSet set)
    : ElementwiseKernelLayer(layers, std::move(stream), set, &NetworkKernels::sigmoid)
{
}

LogLayer::LogLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, std::move(stream))
{
}

bool LogLayer::process(const Tensor& input, BaseLayer*)
{
    const int32_t n = input.elementCount();
    prepare(output, input);
    // The floor comes first, so ln never sees 0 or a negative value: x = 0 or x = -5 both become
    // ln(0.001), about -6.908.
    clampBelow(input.values(), output.values(), kLogFloor, n);
    checkedVectorLn(output.values(), output.values(), n);
    return forwardToConsumers(output);
}

FrameShape LogLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return passThroughShape(inputs);
}

SoftplusLayer::SoftplusLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, std::move(stream))
{
}

bool SoftplusLayer::process(const Tensor& input, BaseLayer*)
{
    const int32_t n = input.elementCount();
    prepare(output, input);
    // exp, +1 and ln run in place on output. Example: x = 0 gives 1, then 2, then ln 2, about
    // 0.693.
    checkedVectorExp(input.values(), output.values(), n);
    checkedVectorAddConst(output.values(), 1.0f, output.values(), n);
    checkedVectorLn(output.values(), output.values(), n);
    return forwardToConsumers(output);
}

FrameShape SoftplusLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return passThroughShape(inputs);
}

} // namespace tovel

#include "network/BaseLayer.h"

#include "signal/VectorOps.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tovel
{

namespace
{

const FrameShape& onlyInput(const std::vector<FrameShape>& inputs, const char* layer)
{
    if (inputs.size() != 1)
        throw std::invalid_argument(std::string(layer) + " takes exactly one input shape");
    return inputs.front();
}

} // namespace

// ---- BaseLayer ------------------------------------------------------------------------

BaseLayer::BaseLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
{
    const std::string sourceName = stream->readString();
    BaseLayer* source = layers.at(sourceName).get();
    source->addConsumer(this);
    recordSource = source;
}

bool BaseLayer::process(const Tensor&, BaseLayer*)
{
    return false;
}

void BaseLayer::reset() {}

int32_t BaseLayer::latency(int32_t frameScale)
{
    int32_t slowest = 0;
    for (BaseLayer* consumer : consumers)
        slowest = std::max(slowest, consumer->latency(frameScale));
    return slowest;
}

void BaseLayer::emptyStep()
{
    for (BaseLayer* consumer : consumers)
        consumer->emptyStep();
}

void BaseLayer::addConsumer(BaseLayer* consumer)
{
    consumers.push_back(consumer);
}

bool BaseLayer::forwardToConsumers(const Tensor& output)
{
    // Every consumer runs, also after one has reached an output.
    bool reachedOutput = false;
    for (BaseLayer* consumer : consumers)
        if (consumer->process(output, this))
            reachedOutput = true;
    return reachedOutput;
}

LayerBudget BaseLayer::budget(const std::vector<FrameShape>&, const FrameShape& emitted) const
{
    const double values = frameValues(emitted);
    return {2.0 * values * sizeof(float), values};
}

// ---- InputLayer -----------------------------------------------------------------------

bool InputLayer::process(const Tensor& input, BaseLayer*)
{
    return forwardToConsumers(input);
}

FrameShape InputLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return onlyInput(inputs, "the input layer");
}

// ---- OutputLayer ----------------------------------------------------------------------

OutputLayer::OutputLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, std::move(stream))
{
}

bool OutputLayer::process(const Tensor& input, BaseLayer*)
{
    outputs.push_back(input);
    return true;
}

void OutputLayer::reset()
{
    outputs.clear();
}

FrameShape OutputLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return onlyInput(inputs, "the output layer");
}

Tensor OutputLayer::collect()
{
    if (outputs.empty())
        return Tensor();

    // The result is sized from the first tensor, so every tensor must hold exactly
    // dim0 x F x C floats of the same F and C; anything else would be written past the
    // result. A refused list is dropped all the same, so one bad frame does not block
    // every later collect.
    std::list<Tensor> pending;
    pending.swap(outputs);

    const int32_t features = pending.front().dim(1);
    const int32_t channels = pending.front().dim(2);
    int64_t frames = 0;
    for (const Tensor& t : pending)
    {
        const int64_t n = t.dim(0);
        if (t.dim(1) != features || t.dim(2) != channels)
            throw std::invalid_argument("output frames differ in features or channels");
        if (n < 0 || features < 0 || channels < 0 || t.elementCount() != n * features * channels)
            throw std::invalid_argument("output tensor is not [frames, features, channels]");
        frames += n;
    }
    if (frames > std::numeric_limits<int32_t>::max())
        throw std::length_error("tensor element count out of range");

    Tensor result({static_cast<int32_t>(frames), features, channels});
    int32_t position = 0;
    for (const Tensor& t : pending)
    {
        const int32_t count = t.elementCount();
        if (count > 0)
        {
            copySamples(t.values(), result.values() + position, count);
            position += count;
        }
    }
    return result;
}

// ---- BaseQueuedLayer ------------------------------------------------------------------

BaseQueuedLayer::BaseQueuedLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseQueuedLayer(layers, std::move(stream), DeferRegistration{})
{
    registerWithSources();
}

BaseQueuedLayer::BaseQueuedLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream, DeferRegistration)
{
    // All names are read and checked before this layer registers anywhere, so a refused
    // record leaves no consumer entry pointing at a layer that was never built.
    const auto sourceCount = stream->readValue<int16_t>();
    for (int16_t i = 0; i < sourceCount; ++i)
    {
        const std::string name = stream->readString();
        BaseLayer* source = layers.at(name).get();
        if (std::find(sources.begin(), sources.end(), source) != sources.end())
            throw std::invalid_argument("layer source listed twice: " + name);
        sources.push_back(source);
        queues.push_back(InputQueue{{}, source});
    }
}

void BaseQueuedLayer::registerWithSources()
{
    for (BaseLayer* source : sources)
        source->addConsumer(this);
}

bool BaseQueuedLayer::process(const Tensor& input, BaseLayer* source)
{
    auto queue = std::find_if(queues.begin(), queues.end(), [source](const InputQueue& q) { return q.source == source; });
    if (queue == queues.end())
        throw std::invalid_argument("frame from a layer that is not a source");

    const int32_t frames = input.dim(0);
    const int32_t features = input.dim(1);
    const int32_t channels = input.dim(2);
    if (frames < 0 || features < 0 || channels < 0)
        throw std::invalid_argument("frame with a negative dim");
    // frames x features x channels never exceeds what the input holds: a rank-3 input
    // holds exactly that, and a higher rank holds more.
    scratch.resize({1, features, channels});
    const int32_t frameFloats = scratch.elementCount();

    // Each queued frame is a copy of scratch; the makeUnique of the next round gives
    // scratch a new block, so every queued frame keeps one of its own.
    for (int32_t i = 0; i < frames; ++i)
    {
        scratch.makeUnique();
        if (frameFloats > 0)
            copySamples(input.values() + static_cast<int64_t>(i) * frameFloats, scratch.values(), frameFloats);
        queue->frames.push_back(scratch);
    }
    return runReadyFrames();
}

bool BaseQueuedLayer::runReadyFrames()
{
    if (queues.empty())
        return false;

    int32_t ready = std::numeric_limits<int32_t>::max();
    for (const InputQueue& q : queues)
    {
        ready = std::min(ready, static_cast<int32_t>(std::min<size_t>(q.frames.size(), std::numeric_limits<int32_t>::max())));
        if (ready == 0)
            break;
    }
    if (ready <= 0)
        return false;

    bool reachedOutput = false;
    for (int32_t round = 0; round < ready; ++round)
    {
        std::vector<Tensor> frames;
        frames.reserve(queues.size());
        for (InputQueue& q : queues)
        {
            frames.push_back(q.frames.front());
            q.frames.pop_front();
        }
        if (combine(frames, sources))
            reachedOutput = true;
    }
    return reachedOutput;
}

void BaseQueuedLayer::reset()
{
    for (InputQueue& q : queues)
        q.frames.clear();
}

LayerBudget BaseQueuedLayer::budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const
{
    double queued = 0.0;
    double widest = 0.0;
    for (const FrameShape& input : inputs)
    {
        queued += frameValues(input);
        widest = std::max(widest, frameValues(input));
    }
    return {(queued + widest + frameValues(emitted)) * sizeof(float), queued};
}

} // namespace tovel

#include "network/BaseLayer.h"

#include "signal/ChargedAllocator.h"
#include "signal/MemoryAccount.h"
#include "signal/SignalPool.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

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

double heldFrameBytes(const FrameShape& shape)
{
    // As the account charges them (MemoryAccount.h, ChargedAllocator.h): the aligned
    // block, the list node that holds the Tensor, the block's control block and the three
    // dims of its shape.
    const double block = static_cast<double>(
        alignedBlockCharge(static_cast<int64_t>(std::ceil(frameValues(shape))) * static_cast<int64_t>(sizeof(float))));
    return block + static_cast<double>(listNodeCharge<Tensor>() + sharedBlockCharge<TensorData<float>>()
                                       + nodeCharge(3 * sizeof(int32_t)));
}

// ---- BaseLayer ------------------------------------------------------------------------

BaseLayer::BaseLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
{
    const std::string sourceName = stream->readString();
    BaseLayer* source = layers.at(sourceName).get();
    registerWith(*source);
    recordSource = source;
}

BaseLayer::~BaseLayer()
{
    for (const Registration& registration : registrations)
        if (!registration.sourceAlive.expired())
            registration.source->consumers.erase(registration.entry);
}

void BaseLayer::registerWith(BaseLayer& source)
{
    // A registration that fails to be recorded takes its consumer entry back with it.
    if (!source.lifetime)
        source.lifetime = std::make_shared<char>('\0');
    source.consumers.push_back(this);
    try
    {
        registrations.push_back(Registration{&source, std::prev(source.consumers.end()), source.lifetime});
    }
    catch (...)
    {
        source.consumers.pop_back();
        throw;
    }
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
    {
        assert(consumer->openPlaceSource != this && "an empty step sent while this layer's place is open");
        ++consumer->stepsTaken;
        consumer->emptyStep();
    }
}

bool BaseLayer::scheduleFrame(ScheduleRun& run, const BaseLayer*) const
{
    LayerScheduleState& state = run.stateOf(this);
    run.tookFrame(state);
    run.emitted(state);
    return scheduleForward(run);
}

void BaseLayer::scheduleEmptyStep(ScheduleRun& run) const
{
    run.tookEmptyStep(run.stateOf(this));
    schedulePassEmptyStep(run);
}

void BaseLayer::describeSchedule(LayerScheduleState&) const {}

bool BaseLayer::scheduleForward(ScheduleRun& run) const
{
    bool reachedOutput = false;
    for (const BaseLayer* consumer : consumers)
        if (consumer->scheduleFrame(run, this))
            reachedOutput = true;
    return reachedOutput;
}

void BaseLayer::schedulePassEmptyStep(ScheduleRun& run) const
{
    for (const BaseLayer* consumer : consumers)
        consumer->scheduleEmptyStep(run);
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
    {
        assert(consumer->openPlaceSource != this && "a frame forwarded while this layer's place is open");
        ++consumer->stepsTaken;
        if (consumer->process(output, this))
            reachedOutput = true;
    }
    return reachedOutput;
}

OpenPlace BaseLayer::openPlace(int32_t features, int32_t channels)
{
    // With more consumers the frame must stay whole for the others anyway.
    if (consumers.size() != 1)
        return {};
    BaseLayer& consumer = *consumers.front();
    assert(consumer.openPlaceSource == nullptr && "a second place opened in one consumer");
    const FramePlace place = consumer.offerPlace(this, features, channels);
    if (place.values == nullptr)
        return {};
    return OpenPlace(consumer, *this, place);
}

FramePlace BaseLayer::offerPlace(const BaseLayer*, int32_t, int32_t)
{
    return {};
}

bool BaseLayer::takePlacedFrame(const BaseLayer*)
{
    return false;
}

void BaseLayer::abandonPlace(const BaseLayer*) noexcept {}

LayerBudget BaseLayer::budget(const std::vector<FrameShape>&, const FrameShape& emitted) const
{
    const double values = frameValues(emitted);
    return {2.0 * values * sizeof(float), values * operationsPerValue()};
}

// ---- OpenPlace ------------------------------------------------------------------------

OpenPlace::OpenPlace(BaseLayer& offeredBy, const BaseLayer& offeredTo, FramePlace offered) noexcept
    : consumer(&offeredBy), producer(&offeredTo), place(offered)
{
    offeredBy.openPlaceSource = &offeredTo;
}

OpenPlace::OpenPlace(OpenPlace&& other) noexcept
    : consumer(std::exchange(other.consumer, nullptr)), producer(other.producer), place(std::exchange(other.place, {}))
{
}

OpenPlace& OpenPlace::operator=(OpenPlace&& other) noexcept
{
    if (this != &other)
    {
        abandon();
        consumer = std::exchange(other.consumer, nullptr);
        producer = other.producer;
        place = std::exchange(other.place, {});
    }
    return *this;
}

OpenPlace::~OpenPlace()
{
    abandon();
}

bool OpenPlace::deliver() &&
{
    assert(consumer != nullptr && "deliver on a place that is not open");
    // Spent before the consumer runs: the frame is the consumer's from here on, also when
    // what it sets off throws.
    BaseLayer* to = std::exchange(consumer, nullptr);
    place = {};
    to->openPlaceSource = nullptr;
    ++to->stepsTaken;
    return to->takePlacedFrame(producer);
}

void OpenPlace::abandon() noexcept
{
    if (consumer == nullptr)
        return;
    BaseLayer* from = std::exchange(consumer, nullptr);
    place = {};
    from->openPlaceSource = nullptr;
    from->abandonPlace(producer);
}

// ---- InputLayer -----------------------------------------------------------------------

bool InputLayer::process(const Tensor& input, BaseLayer*)
{
    ++stepsTaken;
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
    // A reused node's tensor takes the shape into the capacity it already has.
    takeNode(outputs, spareOutputs) = input;
    return true;
}

void OutputLayer::reset()
{
    for (Tensor& t : outputs)
        t.releaseStorage();
    spareOutputs.splice(spareOutputs.end(), outputs);
}

bool OutputLayer::scheduleFrame(ScheduleRun& run, const BaseLayer*) const
{
    run.tookFrame(run.stateOf(this));
    run.output();
    return true;
}

FrameShape OutputLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    return onlyInput(inputs, "the output layer");
}

Tensor OutputLayer::collect()
{
    if (outputs.empty())
        return Tensor();
    Tensor result;
    collectInto(result);
    return result;
}

void OutputLayer::collectInto(Tensor& result)
{
    // The collected tensors are released and their nodes parked whatever happens, so one
    // bad frame does not block every later collect and no producer's block stays shared.
    struct ReleaseOutputs
    {
        OutputLayer& layer;
        ~ReleaseOutputs() { layer.reset(); }
    } release{*this};

    if (outputs.empty())
    {
        result.resize(std::vector<int32_t>{});
        return;
    }

    // The result is sized from the first tensor, so every tensor must hold exactly
    // dim0 x F x C floats of the same F and C; anything else would be written past the
    // result.
    const int32_t features = outputs.front().dim(1);
    const int32_t channels = outputs.front().dim(2);
    int64_t frames = 0;
    for (const Tensor& t : outputs)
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

    result.resize({static_cast<int32_t>(frames), features, channels});
    result.makeUnique();
    int32_t position = 0;
    for (const Tensor& t : outputs)
    {
        const int32_t count = t.elementCount();
        if (count > 0)
        {
            copySamples(t.values(), result.values() + position, count);
            position += count;
        }
    }
}

// ---- BaseQueuedLayer ------------------------------------------------------------------

BaseQueuedLayer::BaseQueuedLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
{
    const auto sourceCount = stream->readValue<int16_t>();
    for (int16_t i = 0; i < sourceCount; ++i)
    {
        const std::string name = stream->readString();
        BaseLayer* source = layers.at(name).get();
        // Looked up in the map, so that a long source list is read in linear time.
        if (queueOfSource.count(source) != 0)
            throw std::invalid_argument("layer source listed twice: " + name);
        queues.push_back(InputQueue{{}, source, {}, sources.size(), false});
        sources.push_back(source);
        queueOfSource.emplace(source, &queues.back());
        registerWith(*source);
    }
    emptyQueues = queues.size();
    readyPlaced.assign(sources.size(), 0);
}

InputQueue& BaseQueuedLayer::queueOf(const BaseLayer* source)
{
    const auto found = queueOfSource.find(source);
    if (found == queueOfSource.end())
        throw std::invalid_argument("frame from a layer that is not a source");
    return *found->second;
}

void BaseQueuedLayer::markPlaced(InputQueue& queue)
{
    if (!queue.placed && queue.frames.empty())
        --emptyQueues;
    queue.placed = true;
}

void BaseQueuedLayer::admitFrames(const InputQueue&, int32_t, int32_t, int32_t) {}

bool BaseQueuedLayer::takeInPlace(InputQueue&, const float*, int32_t, int32_t)
{
    return false;
}

bool BaseQueuedLayer::process(const Tensor& input, BaseLayer* source)
{
    assert(!hasOpenPlace() && "a frame arrived while a source's place is open");
    InputQueue* queue = &queueOf(source);

    const int32_t frames = input.dim(0);
    const int32_t features = input.dim(1);
    const int32_t channels = input.dim(2);
    if (frames < 0 || features < 0 || channels < 0)
        throw std::invalid_argument("frame with a negative dim");
    admitFrames(*queue, frames, features, channels);
    // frames x features x channels never exceeds what the input holds: a rank-3 input
    // holds exactly that, and a higher rank holds more.
    scratch.resize({1, features, channels});
    const int32_t frameFloats = scratch.elementCount();

    // Every queued frame has a block of its own: a node taken from the spare list brings
    // the block it had (nobody else holds it once its frame has been combined), a new
    // node gets a new one.
    for (int32_t i = 0; i < frames; ++i)
    {
        const float* values = frameFloats > 0 ? input.values() + static_cast<int64_t>(i) * frameFloats : nullptr;
        if (queue->frames.empty() && takeInPlace(*queue, values, features, channels))
            continue;
        const bool wasEmpty = queue->frames.empty() && !queue->placed;
        Tensor& frame = takeNode(queue->frames, queue->spare);
        if (wasEmpty)
            --emptyQueues;
        frame.resize({1, features, channels});
        frame.makeUnique();
        if (frameFloats > 0)
            copySamples(values, frame.values(), frameFloats);
    }
    return runReadyFrames();
}

bool BaseQueuedLayer::runReadyFrames()
{
    bool reachedOutput = false;
    // Every round takes one frame from every queue, so it touches only queues it empties
    // a frame from; a delivery that leaves a queue empty costs no look at the others.
    while (!queues.empty() && emptyQueues == 0)
    {
        // The fronts leave their queues before combine runs (a combine that throws leaves
        // them removed); their nodes wait in the spare lists, and the tensors go back into
        // them afterwards with their blocks. combine may change or keep the tensors; a
        // kept one keeps its block, and the node then gets a new one next time.
        // A frame in place takes no node: an empty tensor stands for it.
        readyFrames.clear();
        for (InputQueue& q : queues)
        {
            if (q.placed)
            {
                readyFrames.emplace_back();
                readyPlaced[q.index] = 1;
                q.placed = false;
            }
            else
            {
                readyFrames.push_back(std::move(q.frames.front()));
                readyPlaced[q.index] = 0;
                recycleFront(q.frames, q.spare);
            }
            if (q.frames.empty())
                ++emptyQueues;
        }
        struct ReturnBlocks
        {
            BaseQueuedLayer& layer;
            ~ReturnBlocks()
            {
                auto frame = layer.readyFrames.begin();
                for (InputQueue& q : layer.queues)
                    if (frame != layer.readyFrames.end())
                    {
                        if (layer.readyPlaced[q.index] == 0)
                            q.spare.front() = std::move(*frame);
                        layer.readyPlaced[q.index] = 0;
                        ++frame;
                    }
                layer.readyFrames.clear();
            }
        } returnBlocks{*this};
        if (combineReady(readyFrames))
            reachedOutput = true;
    }
    return reachedOutput;
}

bool BaseQueuedLayer::combineReady(std::vector<Tensor>& frames)
{
    return combine(frames, sources);
}

void BaseQueuedLayer::reset()
{
    // Only frees: a reset that follows exhausted memory must not need any.
    for (InputQueue& q : queues)
    {
        q.frames.clear();
        q.spare.clear();
        q.placed = false;
    }
    emptyQueues = queues.size();
    readyFrames.clear();
    std::fill(readyPlaced.begin(), readyPlaced.end(), 0);
    scratch = Tensor();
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
    return {(widest + frameValues(emitted)) * sizeof(float), widest * layerCostWeights::kCopy,
            queued * layerCostWeights::kCopy};
}

void BaseQueuedLayer::describeSchedule(LayerScheduleState& state) const
{
    state.queued.assign(queues.size(), 0);
    state.emptyQueues = queues.size();
}

bool BaseQueuedLayer::scheduleFrame(ScheduleRun& run, const BaseLayer* source) const
{
    LayerScheduleState& state = run.stateOf(this);
    run.tookFrame(state);
    const auto found = queueOfSource.find(source);
    if (found == queueOfSource.end())
        throw std::invalid_argument("frame from a layer that is not a source");
    const size_t k = found->second->index;
    if (state.queued[k]++ == 0)
        --state.emptyQueues;
    run.queuedChanged(state, k);
    bool reachedOutput = false;
    while (state.emptyQueues == 0)
    {
        for (int64_t& n : state.queued)
            if (--n == 0)
                ++state.emptyQueues;
        run.emitted(state);
        if (scheduleForward(run))
            reachedOutput = true;
    }
    return reachedOutput;
}

} // namespace tovel

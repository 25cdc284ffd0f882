#include "network/NeuralModel.h"

#include "network/ActivationLayers.h"
#include "network/CombinationLayers.h"
#include "network/ConvLayer.h"
#include "network/DenseLayer.h"
#include "network/NormalisationLayers.h"
#include "network/SelfAttentionLayer.h"
#include "network/SeparableChannelConvLayer.h"
#include "network/TransposedConvLayer.h"
#include "signal/ChargedAllocator.h"
#include "signal/FileStream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tovel
{

// What a model file must satisfy beyond being read to its end.
//
// The layers trust their tensors, so a file is refused when its graph could hand a layer a
// frame it cannot process. Before the latency is asked for, every record is walked in file
// order from the input frame {F, inputChannels, rate 1}; each layer's outputShape, given
// the frames of its sources, says what it emits or refuses. The walk also bounds what the
// recursive graph operations (process, emptyStep, latency) cost:
//
//   - depth: they recurse once per layer along a path, so the longest path bounds the
//     stack they use;
//   - paths: emptyStep and latency visit a layer once per path that reaches it (a
//     queued layer passes on every empty step of every source), so a file of stacked
//     diamonds would otherwise take 2^n calls per step;
//   - rate terms: latency multiplies frame scales in int32; with every rate's numerator
//     and denominator at most kMaximumRateTerm and the depth bounded, no latency sum can
//     leave int32 (1024 x 4096 x 127 < 2^31).
//
// The walk also takes each layer's budget (BaseLayer::budget): its fixed streaming state
// and its work per frame, before any layer has allocated its state. What the graph holds
// and spends beyond that depends on its schedule: how long each queue grows, how many
// frames and empty steps each layer takes in one model frame, how far each output trails
// its spectrum. Those counts come from a dry run of the schedule (runSchedule below, with
// the rules of LayerSchedule.h): model frames go through the graph's bookkeeping alone
// until its state repeats, so every count is the largest the model will ever reach. A
// file within a few hundred kilobytes can otherwise ask for gigabytes of queues or minutes
// per frame; the limits (NeuralModel::kMaximumStateBytes, kMaximumMultiplyAddsPerFrame,
// and the processor's per second) are about a hundred times what a realistic network
// needs (the benches' reference network: 2.3 M multiply-adds per frame, 93.75 frames per
// second, well under 1 MB of state). The dry run itself is bounded (kMaximumScheduleSteps):
// a graph whose schedule takes longer to settle is refused.
//
// The bounds are far above any network this runtime is meant for (a few dozen layers,
// time strides of 2 or 4), and low enough that a hostile file cannot exhaust the stack
// or the processor.
namespace
{

constexpr int32_t kMaximumGraphDepth = 1024;
constexpr int64_t kMaximumGraphPaths = int64_t{1} << 16;
constexpr int64_t kMaximumRateTerm = 4096;
// Frames and empty steps that all layers of a dry run may take together, and model frames
// times layers for the state it compares: about a second of loading at worst. The
// realistic networks settle within a few model frames.
constexpr int64_t kMaximumScheduleSteps = int64_t{1} << 24;
// Blocks a layer keeps at most beside its queues: a ring, working frames, its output.
constexpr double kBlocksPerLayer = 4.0;

const std::string kInputName = "input";
const std::string kOutputName = "output";

bool isModelTag(const std::string& tag)
{
    return tag == "Wixa.model" || tag == "TOVEL.model";
}

// Selects the class by type code; null for the codes that name no class. The layer object
// is charged to the processor loading it, as its weights are.
std::shared_ptr<BaseLayer> makeLayer(int16_t typeCode, LayerMap& layers, const std::shared_ptr<BinaryInputStream>& stream,
                                     InstructionSet cap)
{
    switch (static_cast<LayerType>(typeCode))
    {
    case LayerType::Conv:
        return makeChargedShared<ConvLayer>(layers, stream, cap);
    case LayerType::TransposedConv:
        return makeChargedShared<TransposedConvLayer>(layers, stream, cap);
    case LayerType::ReLU:
        return makeChargedShared<ReLULayer>(layers, stream);
    case LayerType::ELU:
        return makeChargedShared<ELULayer>(layers, stream, cap);
    case LayerType::Sigmoid:
        return makeChargedShared<SigmoidLayer>(layers, stream, cap);
    case LayerType::Norm:
        return makeChargedShared<NormLayer>(layers, stream);
    case LayerType::Fixation:
        return makeChargedShared<FixationLayer>(layers, stream);
    case LayerType::Concat:
        return makeChargedShared<ConcatLayer>(layers, stream);
    case LayerType::LeakyReLU:
        return makeChargedShared<LeakyReLULayer>(layers, stream);
    case LayerType::Log:
        return makeChargedShared<LogLayer>(layers, stream);
    case LayerType::Dense:
        return makeChargedShared<DenseLayer>(layers, stream, cap);
    case LayerType::SeparableChannelConv:
        return makeChargedShared<SeparableChannelConvLayer>(layers, stream, cap);
    case LayerType::PreNorm:
        return makeChargedShared<PreNormLayer>(layers, stream);
    case LayerType::Softplus:
        return makeChargedShared<SoftplusLayer>(layers, stream);
    case LayerType::Arithmetic:
        return makeChargedShared<ArithmeticLayer>(layers, stream);
    case LayerType::SelfAttention:
        return makeChargedShared<SelfAttentionLayer>(layers, stream);
    }
    return nullptr;
}

// A processor applies only these two modes; a model with any other would take audio for
// ever and never give any back, so it is refused rather than loaded.
bool isKnownOutputMode(int32_t mode)
{
    return mode == static_cast<int32_t>(OutputMode::ComplexMask)
           || mode == static_cast<int32_t>(OutputMode::MagnitudeMask);
}

bool sameRate(const FrameShape& a, const FrameShape& b)
{
    // Terms are at most kMaximumRateTerm, so the cross products stay small.
    return a.rateNumerator * b.rateDenominator == b.rateNumerator * a.rateDenominator;
}

bool isUnitRate(const FrameShape& shape)
{
    return shape.rateNumerator == shape.rateDenominator;
}

// The sources whose frames a layer receives, in source order.
std::vector<BaseLayer*> sourcesOf(const BaseLayer& layer)
{
    if (const auto* queued = dynamic_cast<const BaseQueuedLayer*>(&layer))
        return queued->getSources();
    if (layer.getRecordSource() != nullptr)
        return {layer.getRecordSource()};
    return {};
}

// The walk described at the top of this file. Layers are added in file order, so every
// source has been added before the layers it feeds.
class GraphCheck
{
public:
    GraphCheck(const BaseLayer* input, const FrameShape& inputShape)
    {
        Node& node = nodes[input];
        node.shape = inputShape;
        node.inputs = {inputShape};
        node.paths = 1;
        node.reachable = true;
    }

    // False when the layer could receive frames it cannot process, or would make the
    // graph too deep or too costly to walk. Raises whatever the layer's outputShape raises.
    bool add(const BaseLayer& layer)
    {
        const std::vector<BaseLayer*> sources = sourcesOf(layer);
        std::vector<FrameShape> shapes;
        int64_t paths = 0;
        int32_t depth = 0;
        size_t reachable = 0;
        for (const BaseLayer* source : sources)
        {
            const auto found = nodes.find(source);
            if (found == nodes.end())
                return false;
            const Node& node = found->second;
            if (!node.reachable)
                continue;
            ++reachable;
            shapes.push_back(node.shape);
            paths = std::min(paths + node.paths, kMaximumGraphPaths + 1);
            depth = std::max(depth, node.depth + 1);
        }

        // A layer with no reachable source never runs, and neither does anything it feeds.
        if (reachable == 0)
        {
            nodes[&layer] = Node{};
            return true;
        }
        // A queued layer combines only when every source has delivered; a source that
        // never delivers would leave the other queues growing for ever.
        if (reachable != sources.size())
            return false;
        for (const FrameShape& shape : shapes)
            if (!sameRate(shape, shapes.front()))
                return false;

        totalPaths = std::min(totalPaths + paths, kMaximumGraphPaths + 1);
        if (depth > kMaximumGraphDepth || totalPaths > kMaximumGraphPaths)
            return false;

        const FrameShape emitted = layer.outputShape(shapes);
        if (!isSoundShape(emitted))
            return false;
        const LayerBudget cost = layer.budget(shapes, emitted);
        // The budget counts values; each of the few blocks a layer keeps (rings, working
        // and output frames) costs a padded row and its bookkeeping on top.
        fixedStateBytes += cost.stateBytes + kBlocksPerLayer * (heldFrameBytes(FrameShape{}) + 64.0);
        if (!(fixedStateBytes <= static_cast<double>(NeuralModel::kMaximumStateBytes)))
            return false;
        nodes[&layer] = Node{emitted, std::move(shapes), cost, paths, depth, true};
        order.push_back(&layer);
        return true;
    }

    // The frames `layer` emits, when it runs at all.
    const FrameShape* emitted(const BaseLayer* layer) const
    {
        const auto found = nodes.find(layer);
        if (found == nodes.end() || !found->second.reachable)
            return nullptr;
        return &found->second.shape;
    }

    struct Node
    {
        FrameShape shape;
        // The frames of its sources, in source order.
        std::vector<FrameShape> inputs;
        LayerBudget cost;
        int64_t paths = 0;
        int32_t depth = 0;
        bool reachable = false;
    };

    // The layers that run, in file order (the input layer not included), with what the walk
    // found of them.
    const std::vector<const BaseLayer*>& reachableLayers() const { return order; }
    const Node& nodeOf(const BaseLayer* layer) const { return nodes.at(layer); }
    double getFixedStateBytes() const { return fixedStateBytes; }

private:
    static bool isSoundShape(const FrameShape& shape)
    {
        return shape.features >= 0 && shape.channels >= 0
               && int64_t{shape.features} * shape.channels <= std::numeric_limits<int32_t>::max()
               && shape.rateNumerator >= 1 && shape.rateNumerator <= kMaximumRateTerm && shape.rateDenominator >= 1
               && shape.rateDenominator <= kMaximumRateTerm;
    }

    std::unordered_map<const BaseLayer*, Node> nodes;
    std::vector<const BaseLayer*> order;
    int64_t totalPaths = 1;
    double fixedStateBytes = 0.0;
};

// What the dry run counts (see NeuralModel's getters).
struct ScheduleCounts
{
    int64_t firstOutputDelay = 0;
    int64_t mostOutputsPerFrame = 0;
    int64_t mostOutputsAhead = 0;
    double queuedBytes = 0.0;
    double worstFrameWork = 0.0;
    double meanFrameWork = 0.0;
    std::unordered_map<const BaseLayer*, int64_t> mostSteps;
};

// The dry run: one model frame at a time into `input`, each layer keeping its schedule
// state in `run`, until the whole state (with the count of spectra still waiting for their
// outputs) repeats. Brent's cycle search keeps one earlier state to compare with, saved at
// model frames 1, 2, 4, 8, ...; once the state after a frame equals the saved one, the
// frames since it are one period, and every frame of the run so far has shown every state
// the schedule will ever be in, so each count is its largest for the life of the model.
// False when the schedule does not settle within kMaximumScheduleSteps.
bool runSchedule(const BaseLayer& input, const BaseLayer& output, const GraphCheck& check, ScheduleCounts& counts)
{
    ScheduleRun run(kMaximumScheduleSteps);
    std::vector<const BaseLayer*> layers{&input};
    layers.insert(layers.end(), check.reachableLayers().begin(), check.reachableLayers().end());
    layers.push_back(&output);
    for (const BaseLayer* layer : layers)
    {
        LayerScheduleState& state = run.add(layer);
        layer->describeSchedule(state);
        state.mostQueued.assign(state.queued.size(), 0);
        if (layer == &input || layer == &output)
            continue;
        const LayerBudget& cost = check.nodeOf(layer).cost;
        state.workPerFrameTaken = layerCostWeights::kLayerCall + cost.multiplyAddsPerFrame;
        state.workPerFrameEmitted = cost.multiplyAddsPerEmittedFrame;
        state.workPerEmptyStep = layerCostWeights::kLayerCall;
    }

    // Spectra gone in less outputs produced: the spectra waiting for their outputs
    // (negative: outputs waiting for their spectra).
    int64_t waiting = 0;
    int64_t frames = 0;
    double workSinceSaved = 0.0;
    std::vector<int64_t> state;
    std::vector<int64_t> saved;
    const auto snapshot = [&](std::vector<int64_t>& into) {
        into.clear();
        into.push_back(waiting);
        run.appendState(into);
    };
    snapshot(saved);
    int64_t power = 1;
    int64_t length = 1;
    int64_t compared = 0;
    try
    {
        for (;;)
        {
            run.beginFrame();
            input.scheduleFrame(run, nullptr);
            run.endFrame();
            ++frames;
            waiting += 1 - run.getOutputsThisFrame();
            counts.firstOutputDelay = std::max(counts.firstOutputDelay, waiting);
            counts.mostOutputsAhead = std::max(counts.mostOutputsAhead, -waiting);
            counts.mostOutputsPerFrame = std::max(counts.mostOutputsPerFrame, run.getOutputsThisFrame());
            counts.worstFrameWork = std::max(counts.worstFrameWork, run.getFrameWork());
            workSinceSaved += run.getFrameWork();

            // The comparison costs a look at every layer; it counts against the bound too.
            compared += static_cast<int64_t>(saved.size());
            if (compared > kMaximumScheduleSteps)
                return false;
            snapshot(state);
            if (state == saved)
                break;
            if (power == length)
            {
                saved.swap(state);
                power *= 2;
                length = 0;
                workSinceSaved = 0.0;
            }
            ++length;
        }
    }
    catch (const ScheduleTooLong&)
    {
        return false;
    }

    counts.meanFrameWork = workSinceSaved / static_cast<double>(length);
    for (const BaseLayer* layer : layers)
    {
        const LayerScheduleState& layerState = run.stateOf(layer);
        counts.mostSteps[layer] = layerState.mostStepsPerFrame;
        if (layer == &input || layer == &output)
            continue;
        const GraphCheck::Node& node = check.nodeOf(layer);
        // A queued layer queues its sources' frames, one queue per source; any other layer
        // with a queue queues frames it emits.
        const bool queuesSources = dynamic_cast<const BaseQueuedLayer*>(layer) != nullptr;
        for (size_t k = 0; k < layerState.mostQueued.size(); ++k)
            counts.queuedBytes += static_cast<double>(layerState.mostQueued[k])
                                  * heldFrameBytes(queuesSources ? node.inputs[k] : node.shape);
    }
    return true;
}

} // namespace

NeuralModel::NeuralModel() : NeuralModel(widestInstructionSet())
{
}

NeuralModel::NeuralModel(InstructionSet cap)
    : inputLayer(std::make_shared<InputLayer>()), outputLayer(std::make_shared<OutputLayer>()), instructionSetCap(cap),
      codingKernels(&spectrumCodingKernels(cap))
{
    layers[kInputName] = inputLayer;
    inputLayer->addConsumer(outputLayer.get());
    layers[kOutputName] = outputLayer;
}

NeuralModel::~NeuralModel()
{
    outputLayer.reset();
    inputLayer.reset();
    layers.clear();
}

bool NeuralModel::load(const std::string& path)
{
    auto file = std::make_shared<FileStream>();
    // open raises for a path that is not UTF-8; that reaches the caller.
    if (!file->open(path))
        return false;
    return loadFromStream(std::move(file));
}

bool NeuralModel::loadFromStream(std::shared_ptr<BinaryInputStream> stream)
{
    // A refused file's half-built graph goes with `loaded`; a layer destroyed there takes
    // itself off only the lists of sources not yet destroyed (BaseLayer::registerWith).
    try
    {
        NeuralModel loaded(instructionSetCap);
        if (!loaded.readModel(stream))
            return false;
        loaded.graphChecked = true;
        static_assert(std::is_nothrow_move_assignable_v<NeuralModel>, "a load must not fail while it takes over the model");
        *this = std::move(loaded);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool NeuralModel::readModel(const std::shared_ptr<BinaryInputStream>& stream)
{
    // A graph of its own, without the unloaded model's ends: their input feeds their
    // output by a plain pointer (addConsumer), and no record may name either as a source.
    layers.clear();
    outputLayer.reset();
    inputLayer = std::make_shared<InputLayer>();
    layers[kInputName] = inputLayer;

    stream->setPosition(0); // its result is not looked at: the tag check follows
    if (!readHeader(*stream) || !headerIsSound())
        return false;

    GraphCheck check(inputLayer.get(), FrameShape{getNumFeatures(), inputChannels, 1, 1});

    const auto recordCount = stream->readValue<int32_t>();
    for (int32_t i = 0; i < recordCount; ++i)
    {
        std::string name = stream->readString();
        // One record per name: a replaced layer would be destroyed while its sources
        // still list it, and the two reserved names belong to the graph's ends.
        if (name == kInputName || name == kOutputName || layers.count(name) != 0)
            return false;
        const auto typeCode = stream->readValue<int16_t>();
        std::shared_ptr<BaseLayer> layer = makeLayer(typeCode, layers, stream, instructionSetCap);
        if (!layer)
            return false;
        // Stored before it is checked, so that a refusal below drops it with the graph.
        BaseLayer& added = *layer;
        layers.emplace(std::move(name), std::move(layer));
        if (!check.add(added))
            return false;
    }

    latencyFrames = inputLayer->latency(1);

    auto exit = std::make_shared<OutputLayer>(layers, stream);
    const FrameShape* delivered = check.emitted(exit->getRecordSource());
    // The coding pairs every output frame with one spectrum, in the layout of the input.
    if (delivered == nullptr || delivered->features != getNumFeatures() || delivered->channels != outputChannels
        || !isUnitRate(*delivered))
        return false;

    ScheduleCounts counts;
    if (!runSchedule(*inputLayer, *exit, check, counts))
        return false;
    // The coding turns every input value into features (magnitudes, clipped parts) and
    // every output feature back into a gain.
    const double codedValues = static_cast<double>(getNumFeatures()) * (inputChannels + outputChannels);
    const double coding = codedValues * layerCostWeights::kNormalise;
    stateBytes = check.getFixedStateBytes() + counts.queuedBytes;
    multiplyAddsPerFrame = counts.worstFrameWork + coding;
    meanMultiplyAddsPerFrame = counts.meanFrameWork + coding;
    constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
    if (!(stateBytes <= static_cast<double>(kMaximumStateBytes))
        || !(multiplyAddsPerFrame <= static_cast<double>(kMaximumMultiplyAddsPerFrame))
        || counts.firstOutputDelay > kInt32Max || counts.mostOutputsPerFrame > kInt32Max
        || counts.mostOutputsAhead > kInt32Max)
        return false;
    firstOutputDelay = static_cast<int32_t>(counts.firstOutputDelay);
    mostOutputsPerFrame = static_cast<int32_t>(counts.mostOutputsPerFrame);
    mostOutputsAhead = static_cast<int32_t>(counts.mostOutputsAhead);
    mostSteps = std::move(counts.mostSteps);

    outputLayer = std::move(exit);
    layers[kOutputName] = outputLayer;
    return true;
}

bool NeuralModel::readHeader(BinaryInputStream& stream)
{
    if (!isModelTag(stream.readString()))
        return false;
    if (stream.readValue<int32_t>() < kMinimumModelVersion)
        return false;

    modelId = stream.readValue<int16_t>();
    sampleRate = stream.readValue<double>();
    inputChannels = stream.readValue<int8_t>();
    inputCoding = stream.readValue<int8_t>();
    if (inputCoding == static_cast<int32_t>(FeatureCoding::ComplexAndMagnitude))
    {
        numComplexBins = stream.readValue<int16_t>();
        // A negative magnitude count shows as numBins < numComplexBins (headerIsSound).
        numBins = numComplexBins + stream.readValue<int16_t>();
    }
    else
    {
        numBins = stream.readValue<int16_t>();
        numComplexBins = 0;
    }
    outputMode = stream.readValue<int8_t>();
    outputChannels = stream.readValue<int8_t>();
    outputCoding = stream.readValue<int8_t>();
    // The output bin counts are not used: the output is decoded with the input's coding.
    stream.readValue<int16_t>();
    if (outputCoding == static_cast<int32_t>(FeatureCoding::ComplexAndMagnitude))
        stream.readValue<int16_t>();
    frameSize = stream.readValue<int16_t>();
    hopSize = stream.readValue<int16_t>();
    return true;
}

bool NeuralModel::headerIsSound() const
{
    // int8 channel counts and int16 bin counts keep F x channels far inside int32; the
    // bound is written out so that the rule does not rest on the field widths.
    const int64_t features = 3 * int64_t{numComplexBins} + numBins;
    const int64_t widest = std::max(inputChannels, outputChannels);
    return std::isfinite(sampleRate) && sampleRate > 0.0 && inputChannels >= 1 && outputChannels >= 1
           && numComplexBins >= 0 && numBins >= numComplexBins && features >= 1
           && features * widest <= std::numeric_limits<int32_t>::max() && frameSize >= 1 && hopSize >= 1
           && isKnownOutputMode(outputMode);
}

int64_t NeuralModel::getMostStepsPerFrame(const BaseLayer* layer) const
{
    const auto found = mostSteps.find(layer);
    return found == mostSteps.end() ? 0 : found->second;
}

void NeuralModel::reset()
{
    // The layers only free and zero what they hold, so this needs no memory; the coding
    // buffers keep their blocks, which are the size of one frame.
    for (auto& [name, layer] : layers)
        layer->reset();
}

} // namespace tovel

// The load's dry run of the schedule (LayerSchedule.h, NeuralModel.cpp) against the graph
// it describes, on random graphs of the layers whose schedules differ: strided and
// transposed convolutions with start offsets of either sign, separable convolutions that
// warm up, and concatenations of branches that lag or run early.
//
// Every count the dry run gives is a promise about every frame of the model's life: no
// layer takes more steps in a model frame than getMostStepsPerFrame, output k exists once
// spectrum k + getFirstOutputDelay has gone in, no frame delivers more than
// getMostOutputsPerFrame and no more than getMostOutputsAhead outputs run ahead of their
// spectra. The real graph is run frame by frame past its warm-up and through several
// periods of its schedule, and held to each promise; a subset also runs through the C
// interface, held to the latency it reports.

#include "tovel.h"

#include "network/ConvLayer.h"
#include "network/NeuralModel.h"
#include "support/HostSession.h"
#include "support/ModelFiles.h"
#include "support/ReferenceModel.h"
// After the test support, whose host helpers use the C interface's opaque handle.
#include "api/ProcessorHandle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using test::ConvParams;
using test::ModelFile;
using test::ModelHeader;

// Frames per model frame, in lowest terms.
struct Rate
{
    int64_t numerator = 1;
    int64_t denominator = 1;
};

// One edge of the graph being built: the layer that emits it, and its frames [1, F, channels].
struct Edge
{
    std::string name;
    int32_t channels = 1;
    Rate rate;
};

// What the load allows of a rate's terms (NeuralModel.cpp); strides that would leave it are
// drawn now and then, so that some models are refused for it.
constexpr int64_t kMaximumRateTerm = 4096;
// Recursion of the blocks below: deep enough for a transposed convolution inside a branch
// inside a strided section.
constexpr int kMaximumBlockDepth = 3;
// Frames per model frame of the fastest section.
constexpr int64_t kMostFramesPerModelFrame = 256;
// Model frames of start offsets and warm-ups one model may collect, so that a run through
// twice its delay stays short.
constexpr int64_t kDelayBudget = 2000;

// A random model file of one feature layout: blocks that keep the frame rate (a chain of
// element-wise and stride-1 layers, a strided section undone by a transposed one or the
// other way round, branches joined by a concatenation, a fan of ReLU branches), nested, and
// a 1 x 1 convolution to the output channels. Features are kept at a few per frame so that
// the graph's bookkeeping, not its arithmetic, takes the time. `description` lists the
// records, to rebuild a failing model by hand.
class RandomModel
{
public:
    explicit RandomModel(uint32_t seed) : random(seed), weights(seed * 2654435761u + 1u)
    {
        ModelHeader& h = file.header;
        h.inputChannels = static_cast<int8_t>(1 + pick(3));
        h.outputChannels = static_cast<int8_t>(1 + pick(3));
        if (pick(4) == 0)
        {
            h.inputCoding = 2;
            h.outputCoding = 2;
            h.numComplexBins = 1;
            h.outputBins1 = 1;
            h.numMagnitudeBins = static_cast<int16_t>(pick(2));
        }
        else
            h.numMagnitudeBins = static_cast<int16_t>(1 + pick(4));
        h.outputBins2 = h.numMagnitudeBins;
        // Both frame-to-hop ratios the processor serves; short hops keep the C interface's
        // runs short.
        const int16_t sizes[][2] = {{2, 1}, {4, 2}, {4, 1}, {8, 2}, {16, 8}};
        const auto& size = sizes[pick(5)];
        h.frameSize = size[0];
        h.hopSize = size[1];
        features = test::featuresOf(h);

        const Edge input{"input", h.inputChannels, {}};
        Edge last = block(input, 0);
        if (pick(5) == 0)
            block(pick(2) == 0 ? input : last, 1); // a branch nobody reads still runs
        file.output = conv(last, h.outputChannels, 1, 0, 1, false).name;
    }

    ModelFile file;
    std::string description;
    int32_t features = 1;
    // The least common multiple of every edge's rate denominator: the model frames after
    // which every layer's stride pattern repeats (capped; only the run length reads it).
    int64_t period = 1;
    // Model frames by which any layer's first frame may trail the model's first frame: all
    // start offsets and warm-ups drawn, and a stride's worth for each strided layer to meet
    // its first due frame. A branch that never reaches the output counts too, so this bounds
    // what getFirstOutputDelay leaves out.
    int64_t warmUp = 0;

private:
    int64_t pick(int64_t count) { return std::uniform_int_distribution<int64_t>(0, count - 1)(random); }
    int64_t between(int64_t low, int64_t high) { return low + pick(high - low + 1); }

    std::string nextName()
    {
        std::string name("L");
        name += std::to_string(file.records.size());
        return name;
    }

    void note(const Edge& made, const std::string& what)
    {
        description += made.name + " = " + what + "  [" + std::to_string(made.channels) + " ch, rate "
                       + std::to_string(made.rate.numerator) + "/" + std::to_string(made.rate.denominator) + "]\n";
        period = std::min<int64_t>(std::lcm(period, made.rate.denominator), int64_t{1} << 20);
    }

    static Rate scaled(Rate rate, int64_t up, int64_t down)
    {
        const int64_t n = rate.numerator * up;
        const int64_t d = rate.denominator * down;
        const int64_t g = std::gcd(n, d);
        return {n / g, d / g};
    }
    static bool withinBound(Rate rate)
    {
        return rate.numerator <= kMaximumRateTerm && rate.denominator <= kMaximumRateTerm;
    }

    // Model frames that `frames` frames at `rate` span.
    static int64_t modelFrames(int64_t frames, Rate rate)
    {
        return (frames * rate.denominator + rate.numerator - 1) / rate.numerator;
    }

    // A time stride: mostly 1 to 4, now and then 32, 64 or 127 where the rate allows, and
    // now and then one that leaves the rate's bound. Sections that run faster than the model
    // (transposed convolutions first) are kept to kMostFramesPerModelFrame: each of their
    // frames costs a layer call, and the run is long.
    int32_t stride(Rate rate, bool up)
    {
        const bool large = pick(8) == 0;
        const int32_t drawn = large ? std::vector<int32_t>{32, 64, 127}[pick(3)] : static_cast<int32_t>(between(1, 4));
        const Rate after = up ? scaled(rate, drawn, 1) : scaled(rate, 1, drawn);
        if (!withinBound(after))
            return pick(2) == 0 ? drawn : 1;
        return after.numerator <= kMostFramesPerModelFrame ? drawn : 1;
    }

    // A start offset over the whole int8 range: mostly 0 or small, now and then near
    // either end; positive ones are cut to what is left of the delay budget.
    int32_t offset(Rate inputRate)
    {
        int64_t drawn = 0;
        switch (pick(6))
        {
        case 0:
        case 1:
            drawn = 0;
            break;
        case 2:
        case 3:
            drawn = between(-3, 3);
            break;
        case 4:
            drawn = between(-128, 127);
            break;
        default:
            drawn = pick(2) == 0 ? between(-128, -100) : between(100, 127);
            break;
        }
        if (drawn > 0)
        {
            const int64_t afford = delayLeft * inputRate.numerator / inputRate.denominator;
            drawn = std::min(drawn, afford);
            delayLeft -= modelFrames(drawn, inputRate);
            warmUp += modelFrames(drawn, inputRate);
        }
        return static_cast<int32_t>(drawn);
    }

    ConvParams params(std::vector<int32_t> shape, int32_t outputChannels, int32_t strideTime, int32_t startOffset)
    {
        ConvParams p;
        p.weightShape = std::move(shape);
        p.weights = weights.take(test::countOf(p.weightShape));
        if (pick(2) == 0)
            p.bias = weights.take(static_cast<size_t>(outputChannels));
        p.strideTime = static_cast<int8_t>(strideTime);
        p.startOffset = static_cast<int8_t>(startOffset);
        return p;
    }

    Edge conv(const Edge& from, int32_t outputChannels, int32_t strideTime, int32_t startOffset, int32_t kernelTime,
              bool dilate)
    {
        const int32_t kernelFeature = static_cast<int32_t>(1 + pick(std::min(features, 3)));
        ConvParams p = params({kernelTime, kernelFeature, from.channels, outputChannels}, outputChannels, strideTime,
                              startOffset);
        if (dilate)
            p.dilationTime = static_cast<int8_t>(between(1, 3));
        const Edge made{nextName(), outputChannels, scaled(from.rate, 1, strideTime)};
        warmUp += modelFrames(strideTime, from.rate);
        file.add(made.name, LayerType::Conv, test::convBody(from.name, p));
        note(made, "conv s" + std::to_string(strideTime) + " o" + std::to_string(startOffset) + " k"
                       + std::to_string(kernelTime) + "x" + std::to_string(kernelFeature) + " d"
                       + std::to_string(p.dilationTime) + " <- " + from.name);
        return made;
    }

    Edge transposed(const Edge& from, int32_t outputChannels, int32_t strideTime, int32_t startOffset)
    {
        // Kernels shorter than the stride, as long, and longer (the two ways the layer
        // keeps its output frames).
        const auto kernelTime = static_cast<int32_t>(between(1, strideTime + 2));
        const int32_t kernelFeature = static_cast<int32_t>(1 + pick(std::min(features, 2)));
        const ConvParams p = params({kernelTime, kernelFeature, outputChannels, from.channels}, outputChannels,
                                    strideTime, startOffset);
        const Edge made{nextName(), outputChannels, scaled(from.rate, strideTime, 1)};
        file.add(made.name, LayerType::TransposedConv, test::convBody(from.name, p));
        note(made, "transposed s" + std::to_string(strideTime) + " o" + std::to_string(startOffset) + " k"
                       + std::to_string(kernelTime) + " <- " + from.name);
        return made;
    }

    Edge separable(const Edge& from)
    {
        const int32_t taps[] = {1, 2, 3, 5, 9, 17, 33};
        int32_t timeTaps = taps[pick(7)];
        // Its warm-up, (timeTaps + 1) / 2 - 1 frames, comes out of the delay budget too.
        while (timeTaps > 1 && modelFrames((timeTaps + 1) / 2 - 1, from.rate) > delayLeft)
            timeTaps /= 2;
        delayLeft -= modelFrames((timeTaps + 1) / 2 - 1, from.rate);
        warmUp += modelFrames((timeTaps + 1) / 2 - 1, from.rate);
        const auto featureTaps = static_cast<size_t>(1 + pick(3));
        const Edge made{nextName(), from.channels, from.rate};
        const std::vector<float> timeKernel = weights.take(static_cast<size_t>(timeTaps));
        file.add(made.name, LayerType::SeparableChannelConv,
                 test::separableBody(from.name, timeKernel, weights.take(featureTaps)));
        note(made, "separable " + std::to_string(timeTaps) + " taps <- " + from.name);
        return made;
    }

    Edge relu(const Edge& from)
    {
        const Edge made{nextName(), from.channels, from.rate};
        file.add(made.name, LayerType::ReLU, test::sourceBody(from.name));
        note(made, "relu <- " + from.name);
        return made;
    }

    Edge concat(const std::vector<Edge>& sources)
    {
        std::vector<std::string> names;
        std::string listed;
        int32_t channels = 0;
        for (const Edge& e : sources)
        {
            names.push_back(e.name);
            listed += " " + e.name;
            channels += e.channels;
        }
        const Edge made{nextName(), channels, sources.front().rate};
        file.add(made.name, LayerType::Concat, test::concatBody(names));
        note(made, "concat <-" + listed);
        return made;
    }

    int32_t someChannels() { return static_cast<int32_t>(1 + pick(3)); }

    // One layer that keeps the rate.
    Edge simple(const Edge& from)
    {
        switch (pick(4))
        {
        case 0:
            return relu(from);
        case 1:
            return separable(from);
        default:
            return conv(from, someChannels(), 1, offset(from.rate), static_cast<int32_t>(between(1, 3)), pick(3) == 0);
        }
    }

    // A section whose output runs at the rate of its input.
    Edge block(const Edge& from, int depth)
    {
        const int64_t kind = depth >= kMaximumBlockDepth ? 0 : pick(8);
        switch (kind)
        {
        case 1: // strided, then back up
        {
            const int32_t s = stride(from.rate, false);
            Edge inner = conv(from, someChannels(), s, offset(from.rate), static_cast<int32_t>(between(1, 3)), false);
            inner = block(inner, depth + 1);
            return transposed(inner, someChannels(), s, offset(inner.rate));
        }
        case 2: // upsampled, then back down
        {
            const int32_t s = stride(from.rate, true);
            Edge inner = transposed(from, someChannels(), s, offset(from.rate));
            inner = block(inner, depth + 1);
            return conv(inner, someChannels(), s, offset(inner.rate), static_cast<int32_t>(between(1, 3)), false);
        }
        case 3: // two strides down, two transposed convolutions up, one feeding the other
        {
            const int32_t outer = stride(from.rate, false);
            Edge e = conv(from, someChannels(), outer, offset(from.rate), 1, false);
            const int32_t inner = stride(e.rate, false);
            e = conv(e, someChannels(), inner, offset(e.rate), 2, false);
            e = transposed(e, someChannels(), inner, offset(e.rate));
            return transposed(e, someChannels(), outer, offset(e.rate));
        }
        case 4: // two transposed convolutions up, one strided convolution down
        {
            const int32_t first = std::min(stride(from.rate, true), 11);
            Edge e = transposed(from, someChannels(), first, offset(from.rate));
            const int32_t second = std::min(stride(e.rate, true), 127 / first);
            e = transposed(e, someChannels(), second, offset(e.rate));
            return conv(e, someChannels(), first * second, offset(e.rate), 1, false);
        }
        case 5: // branches that differ in warm-up and offsets, joined
        case 6:
        {
            std::vector<Edge> branches;
            const int64_t count = between(2, 4);
            // The section's input itself, as an early branch, now and then.
            if (pick(3) == 0)
                branches.push_back(from);
            while (static_cast<int64_t>(branches.size()) < count)
                branches.push_back(block(from, depth + 1));
            const Edge joined = concat(branches);
            return joined.channels > 4 || pick(2) == 0 ? conv(joined, someChannels(), 1, 0, 1, false) : joined;
        }
        case 7: // a fan of ReLU branches into one concatenation
        {
            // Wide ones only where frames come at most once per model frame.
            int64_t count = between(4, 8);
            if (from.rate.numerator == 1)
                count = pick(6) == 0 ? between(100, 200) : between(4, 40);
            std::vector<Edge> branches;
            for (int64_t i = 0; i < count; ++i)
                branches.push_back(relu(from));
            return conv(concat(branches), someChannels(), 1, 0, 1, false);
        }
        default:
        {
            Edge e = simple(from);
            for (int64_t more = pick(3); more > 0; --more)
                e = simple(e);
            return e;
        }
        }
    }

    std::mt19937 random;
    test::WeightSource weights;
    int64_t delayLeft = kDelayBudget;
};

// The model frames a run takes: past the warm-up of every branch (and twice the first
// output's delay), and three periods of the stride patterns on top; after the reset, past
// the warm-up and one period.
int64_t runLength(const NeuralModel& model, const RandomModel& generated)
{
    const int64_t warmUp = std::max(2 * int64_t{model.getFirstOutputDelay()}, generated.warmUp);
    return warmUp + 3 * std::min<int64_t>(generated.period, 10000) + 300;
}

int64_t runLengthAfterReset(const NeuralModel& model, const RandomModel& generated)
{
    const int64_t warmUp = std::max(int64_t{model.getFirstOutputDelay()}, generated.warmUp);
    return warmUp + std::min<int64_t>(generated.period, 10000) + 100;
}

// Runs `frames` model frames of random spectra through processInto, the processor's
// per-frame path, resets the model and runs `framesAfterReset` more, and checks every frame
// against the dry run's counts. A reset returns every layer to its first frame's schedule,
// so the promises hold again from there.
//
// At the end, every count must also have been reached: a run long enough to pass every
// warm-up and several periods meets the schedule's busiest frames, where the graph does
// exactly what the dry run counted. That keeps the counts from growing past the graph (a
// longer first-output delay is a longer latency for every host) and the run from being too
// short to test them. A ConvLayer is held only to the bound: its dry run also counts the
// empty step it sends itself on every frame it does not emit, which no one hands it.
::testing::AssertionResult runsWithinItsSchedule(NeuralModel& model, int64_t frames, int64_t framesAfterReset,
                                                 uint32_t seed)
{
    std::vector<const BaseLayer*> layers;
    std::vector<std::string> names;
    std::vector<int64_t> most;
    for (const auto& [name, layer] : model.getLayers())
    {
        layers.push_back(layer.get());
        names.push_back(name);
        most.push_back(model.getMostStepsPerFrame(layer.get()));
    }
    std::vector<int64_t> before(layers.size());
    std::vector<int64_t> busiest(layers.size(), 0);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    NeuralModel::ComplexSignal spectrum(model.getInputChannels(), model.getNumBins());
    ChargedVector<NeuralModel::ComplexSignal> gains;
    const int64_t delay = model.getFirstOutputDelay();
    int64_t longestWait = 0;
    int64_t mostDelivered = 0;
    int64_t mostAhead = 0;
    // Frames and outputs since the last reset.
    int64_t f = 0;
    int64_t outputs = 0;
    for (int64_t step = 0; step < frames + framesAfterReset; ++step, ++f)
    {
        if (step == frames)
        {
            model.reset();
            f = 0;
            outputs = 0;
        }
        for (int32_t c = 0; c < spectrum.getNumChannels(); ++c)
            for (int32_t b = 0; b < spectrum.getNumSamples(); ++b)
                spectrum.getWritePointer(c)[b] = {value(rng), value(rng)};
        for (size_t i = 0; i < layers.size(); ++i)
            before[i] = layers[i]->getStepsTaken();
        model.processInto(spectrum, gains);
        const auto delivered = static_cast<int64_t>(gains.size());
        outputs += delivered;

        const char* when = step < frames ? "" : " after the reset";
        for (size_t i = 0; i < layers.size(); ++i)
        {
            const int64_t steps = layers[i]->getStepsTaken() - before[i];
            if (steps > most[i])
                return ::testing::AssertionFailure() << "model frame " << f << when << ": layer " << names[i]
                                                     << " took " << steps << " steps, the dry run counted at most "
                                                     << most[i];
            busiest[i] = std::max(busiest[i], steps);
        }
        if (outputs < f + 1 - delay)
            return ::testing::AssertionFailure() << "after model frame " << f << when << " only " << outputs
                                                 << " outputs; the first-output delay of " << delay << " promises "
                                                 << f + 1 - delay;
        if (delivered > model.getMostOutputsPerFrame())
            return ::testing::AssertionFailure() << "model frame " << f << when << " delivered " << delivered
                                                 << " outputs, the dry run counted at most "
                                                 << model.getMostOutputsPerFrame();
        if (outputs - (f + 1) > model.getMostOutputsAhead())
            return ::testing::AssertionFailure() << "after model frame " << f << when << " " << outputs - (f + 1)
                                                 << " outputs ahead of their spectra, the dry run counted at most "
                                                 << model.getMostOutputsAhead();
        longestWait = std::max(longestWait, f + 1 - outputs);
        mostDelivered = std::max(mostDelivered, delivered);
        mostAhead = std::max(mostAhead, outputs - (f + 1));
    }

    // The step counts are only as good as the counter: the input layer took every frame,
    // and the output layer every output (and empty steps besides).
    const int64_t inputSteps = model.getLayers().at("input")->getStepsTaken();
    const int64_t outputSteps = model.getLayers().at("output")->getStepsTaken();
    if (inputSteps != frames + framesAfterReset || outputSteps < outputs)
        return ::testing::AssertionFailure() << "the input layer counted " << inputSteps << " steps for "
                                             << frames + framesAfterReset << " frames, the output layer "
                                             << outputSteps << " for at least " << outputs << " outputs";

    if (longestWait != delay || mostDelivered != model.getMostOutputsPerFrame()
        || mostAhead != model.getMostOutputsAhead())
        return ::testing::AssertionFailure() << "the run reached a first-output delay of " << longestWait << ", "
                                             << mostDelivered << " outputs in a frame and " << mostAhead
                                             << " ahead; the dry run counted " << delay << ", "
                                             << model.getMostOutputsPerFrame() << " and "
                                             << model.getMostOutputsAhead();
    for (size_t i = 0; i < layers.size(); ++i)
        if (busiest[i] != most[i] && dynamic_cast<const ConvLayer*>(layers[i]) == nullptr)
            return ::testing::AssertionFailure() << "layer " << names[i] << " took at most " << busiest[i]
                                                 << " steps in a frame; the dry run counted " << most[i];
    return ::testing::AssertionSuccess();
}

// Pushes noise a hop at a time, pulling everything after each push (the host creation
// counts for), for a few hundred hops past the reported latency, and checks that the most
// the handle's account ever charged stays within what creation counted. The processor
// behind the C interface, built the same way, so that its account can be read.
::testing::AssertionResult holdsWithinItsCount(const std::string& path, int32_t channels, uint32_t seed)
{
    ProcessorHandle handle;
    if (!handle.initialize(path.c_str(), channels, 48000.0))
        return ::testing::AssertionFailure() << "the C interface created the processor, the handle did not";
    const int32_t hop = handle.getProcessor().getHopSize();
    const test::Audio source = test::noise(channels, hop, seed);
    std::vector<const float*> rows;
    for (const std::vector<float>& row : source)
        rows.push_back(row.data());
    std::vector<float> sink(static_cast<size_t>(hop) * 4);
    const int64_t total = static_cast<int64_t>(handle.getProcessor().getLatency()) + 300 * static_cast<int64_t>(hop);
    for (int64_t pushed = 0; pushed < total; pushed += hop)
    {
        if (!handle.addAudio(rows.data(), hop))
            return ::testing::AssertionFailure() << "a push failed after " << pushed << " samples";
        while (handle.getNumOfPendingSamples() > 0)
        {
            const int32_t take = std::min(handle.getNumOfPendingSamples(), static_cast<int32_t>(sink.size()) / channels);
            handle.getAudioInterleaved(sink.data(), take);
        }
    }
    const MemoryAccount& account = handle.getMemoryAccount();
    if (account.getPeakBytes() > handle.getCountedBytes())
        return ::testing::AssertionFailure() << "the account charged " << account.getPeakBytes()
                                             << " bytes at its peak; creation counted " << handle.getCountedBytes();
    return ::testing::AssertionSuccess();
}

// Pushes noise in blocks of random sizes until a few hundred hops past the reported
// latency, pulling now and then, and checks after every push that the output the latency
// promises has come: once T >= latency samples per channel have gone in, pulled plus
// pending samples reach T - latency + 1.
::testing::AssertionResult keepsItsReportedLatency(::ProcessorHandle* handle, int32_t channels, int32_t hop,
                                                   uint32_t seed)
{
    ProcessorInfo info{};
    tovelGetProcessorInfo(handle, &info);
    const int64_t latency = info.latencyInSamples;
    // Two seconds at most: the generator's delays keep every latency far below that.
    const int64_t total = std::min<int64_t>(latency + 300 * int64_t{hop} + 1000, 96000);
    if (latency >= total)
        return ::testing::AssertionFailure() << "a latency of " << latency << " samples leaves nothing to check";
    const int32_t longestPush = 8 * hop + 64;
    std::mt19937 rng(seed);
    const test::Audio source = test::noise(channels, longestPush, seed);
    int64_t pushed = 0;
    int64_t pulled = 0;
    while (pushed < total)
    {
        const auto size = static_cast<int32_t>(std::uniform_int_distribution<int32_t>(1, longestPush)(rng));
        test::push(handle, test::slice(source, 0, size));
        pushed += size;
        const int64_t pending = tovelGetNumOfPendingSamples(handle);
        if (pushed >= latency && pulled + pending < pushed - latency + 1)
            return ::testing::AssertionFailure() << "after " << pushed << " samples " << pulled + pending
                                                 << " came out; a latency of " << latency << " promises "
                                                 << pushed - latency + 1;
        if (pending > 0 && rng() % 3 == 0)
        {
            const auto take = static_cast<int32_t>(std::uniform_int_distribution<int64_t>(1, pending)(rng));
            test::pull(handle, channels, take);
            pulled += take;
        }
    }
    return ::testing::AssertionSuccess();
}

constexpr uint32_t kFirstSeed = 1;
constexpr uint32_t kModels = 300;

TEST(ScheduleProperty, EveryLoadedRandomModelKeepsItsDryRunsCounts)
{
    int loaded = 0;
    // Models that show each way a schedule departs from one output per spectrum, so that
    // the generator cannot drift into graphs that test nothing.
    int outputsAhead = 0;
    int severalOutputsInAFrame = 0;
    int laterThanStated = 0;
    int earlierThanStated = 0;
    for (uint32_t seed = kFirstSeed; seed < kFirstSeed + kModels; ++seed)
    {
        const RandomModel generated(seed);
        NeuralModel model;
        // Refused files are the rates beyond the bound that the generator draws on purpose.
        if (!model.loadFromStream(test::makeStream(generated.file.bytes())))
            continue;
        ++loaded;
        outputsAhead += model.getMostOutputsAhead() > 0 ? 1 : 0;
        severalOutputsInAFrame += model.getMostOutputsPerFrame() > 1 ? 1 : 0;
        laterThanStated += model.getFirstOutputDelay() > model.getLatency() ? 1 : 0;
        earlierThanStated += model.getFirstOutputDelay() < model.getLatency() ? 1 : 0;
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", first-output delay " << model.getFirstOutputDelay()
                                          << ", stated latency " << model.getLatency() << "\n"
                                          << generated.description);
        ASSERT_TRUE(runsWithinItsSchedule(model, runLength(model, generated), runLengthAfterReset(model, generated),
                                          seed));
    }
    RecordProperty("modelsLoaded", loaded);
    RecordProperty("modelsRefused", static_cast<int>(kModels) - loaded);
    EXPECT_GE(loaded, static_cast<int>(kModels) / 2);
    EXPECT_GT(outputsAhead, 0);
    EXPECT_GT(severalOutputsInAFrame, 0);
    EXPECT_GT(laterThanStated, 0);
    EXPECT_GT(earlierThanStated, 0);
}

// A quarter of the same models, created through the C interface on one or two host
// channels at the model's rate.
TEST(ScheduleProperty, EveryCreatedRandomProcessorKeepsItsReportedLatency)
{
    const test::ModelDirectory directory;
    int created = 0;
    int tried = 0;
    for (uint32_t seed = kFirstSeed; seed < kFirstSeed + kModels; seed += 4, ++tried)
    {
        const RandomModel generated(seed);
        const std::string path = directory.write("random", generated.file);
        const int32_t channels = 1 + tried % 2;
        const test::Handle handle = test::create(path, channels, 48000.0);
        // Beside the rates beyond the bound, a processor refuses graphs whose work per
        // frame, at hops of one or two samples, is over its limit per second.
        if (!handle)
            continue;
        ++created;
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << channels << " host channel(s)\n"
                                          << generated.description);
        ASSERT_TRUE(holdsWithinItsCount(path, channels, seed));
        ASSERT_TRUE(keepsItsReportedLatency(handle.get(), channels, generated.file.header.hopSize, seed));
    }
    RecordProperty("processorsCreated", created);
    RecordProperty("processorsRefused", tried - created);
    EXPECT_GE(created, tried / 2);
}

} // namespace
} // namespace tovel

#include "network/ConvLayer.h"

#include "network/CheckedSizes.h"
#include "network/ConvRecord.h"
#include "network/FeatureTapRuns.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace tovel
{

ConvLayer::ConvLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream, InstructionSet set)
    : BaseLayer(layers, stream)
{
    ConvRecord record = readConvRecord(stream, {"ConvLayer", 3, true});
    weights = std::move(record.weights);
    bias = std::move(record.bias);
    strideTime = record.strideTime;
    strideFeature = record.strideFeature;
    dilationTime = record.dilationTime;
    dilationFeature = record.dilationFeature;
    startOffset = record.startOffset;

    // The kernel is kept as read: dilation spaces its taps in the loops, so a sparse
    // kernel costs no more memory than a dense one. Its extents still bound the ring and
    // the feature positions, and stay within the limit a stored dilated kernel had.
    const int64_t dilatedTime = (static_cast<int64_t>(weights.dim(0)) - 1) * dilationTime + 1;
    const int64_t dilatedFeature = (static_cast<int64_t>(weights.dim(1)) - 1) * dilationFeature + 1;
    checkedCount("ConvLayer", dilatedTime, dilatedFeature, static_cast<int64_t>(weights.dim(2)) * weights.dim(3),
                 "dilated kernel");

    kernelTime = weights.dim(0);
    kernelFeature = weights.dim(1);
    spanTime = static_cast<int32_t>(dilatedTime);
    spanFeature = static_cast<int32_t>(dilatedFeature);
    inputChannels = weights.dim(2);
    outputChannels = weights.dim(3);
    kernels = &channelKernels(set, outputChannels);
    tapFrames.assign(static_cast<size_t>(kernelTime), nullptr);
}

void ConvLayer::checkInput(const Tensor& input) const
{
    if (input.rank() != 3)
        throw std::invalid_argument("ConvLayer: input must have rank 3");
    if (input.dim(0) < 0 || input.dim(1) < 0)
        throw std::invalid_argument("ConvLayer: negative input dimension");
    if (input.dim(2) != inputChannels)
        throw std::invalid_argument("ConvLayer: input channels do not match the kernel");
    if (history.elementCount() > 0 && input.dim(1) != history.dim(1))
        throw std::invalid_argument("ConvLayer: input features differ from earlier frames");
}

bool ConvLayer::process(const Tensor& input, BaseLayer*)
{
    checkInput(input);
    const int32_t n = input.dim(0);
    const int32_t features = input.dim(1);

    if (history.elementCount() <= 0)
    {
        checkedCount("ConvLayer", spanTime, features, inputChannels, "ring");
        checkedCount("ConvLayer", 1, features / strideFeature, outputChannels, "output frame");
        history.resize({spanTime, features, inputChannels});
        history.zero();
    }

    const int32_t len = features * inputChannels;
    history.makeUnique();

    bool result = false;
    for (int32_t i = 0; i < n; ++i)
    {
        const int64_t position = frameCounter % spanTime;
        copySamples(input.values() + static_cast<size_t>(i) * len,
                    history.values() + static_cast<size_t>(position) * len, len);
        const bool forwarded = computeOutputFrame();
        result = result || forwarded;
        ++frameCounter;
    }
    return result;
}

bool ConvLayer::computeOutputFrame()
{
    const int64_t frame = frameCounter;
    if (!isStrideDue(frame, startOffset, strideTime))
    {
        emptyStep();
        return false;
    }

    const int32_t features = history.dim(1);
    const int32_t outFeatures = features / strideFeature;
    output.resize({1, outFeatures, outputChannels});
    // Every element is written below, so detaching is all the reuse needs.
    output.makeUnique();

    // The ring holds the last spanTime frames; time tap i meets the frame spanTime - 1 -
    // i * dilationTime frames back, so tap 0 meets the oldest and the last tap the newest.
    const size_t frameLength = static_cast<size_t>(features) * inputChannels;
    const float* ring = history.values();
    for (int32_t t = 0; t < kernelTime; ++t)
        tapFrames[static_cast<size_t>(t)] =
            ring + static_cast<size_t>((frame + 1 + static_cast<int64_t>(t) * dilationTime) % spanTime) * frameLength;

    // Feature taps of output feature j start at pos_j = p0 + j * strideFeature; tap k
    // reads feature pos_j + k * dilationFeature and is used while that lies in
    // [0, F - spanFeature]. Bounds in 64 bits: the terms are int32 values whose sum may
    // leave int32. Each output element sums its products in the order time tap, feature
    // tap, input channel, and gets the bias last; the elements are independent, so the
    // loop runs feature by feature over blocks of output channels. The taps a dilated
    // kernel skips would only add zero products: for finite inputs the sums are those of
    // the zero-filled kernel, bit for bit, and an infinite or NaN input under a skipped
    // position no longer reaches the output.
    const size_t tapStride = static_cast<size_t>(kernelFeature) * inputChannels * outputChannels;
    const float* biasValues = bias.elementCount() > 0 ? bias.values() : nullptr;
    float* out = output.values();
    const FeatureTapLayout layout{-((spanFeature - strideFeature) / 2), strideFeature, kernelFeature, dilationFeature,
                                  static_cast<int64_t>(features) - spanFeature};
    for (int32_t j = 0; j < outFeatures;)
    {
        // Away from the edges neighbouring features use the same taps; a wide path then
        // computes them together, sharing each weight load.
        const FeatureTapRun run = featureTapRun(layout, j, outFeatures);
        const FeatureTaps taps{layout.positionOf(j), run.kmin, run.kmax, dilationFeature};
        const auto count = static_cast<int32_t>(run.count);
        kernels->convolveFeatureRun(tapFrames.data(), kernelTime, weights.values(), tapStride, taps, strideFeature,
                                    count, inputChannels, outputChannels, biasValues,
                                    out + static_cast<size_t>(j) * outputChannels);
        j += count;
    }

    return forwardToConsumers(output);
}

bool ConvLayer::scheduleFrame(ScheduleRun& run, const BaseLayer*) const
{
    LayerScheduleState& state = run.stateOf(this);
    run.tookFrame(state);
    const bool due = isStrideDue(state.counter, startOffset, strideTime);
    ++state.counter;
    if (!due)
    {
        // computeOutputFrame sends the empty step through this layer's own emptyStep.
        scheduleEmptyStep(run);
        return false;
    }
    run.emitted(state);
    return scheduleForward(run);
}

void ConvLayer::describeSchedule(LayerScheduleState& state) const
{
    state.kind = LayerScheduleState::Kind::Strided;
    state.startOffset = startOffset;
    state.stride = strideTime;
}

void ConvLayer::reset()
{
    if (history.elementCount() > 0)
        history.zero();
    frameCounter = 0;
}

int32_t ConvLayer::latency(int32_t frameScale)
{
    const int64_t scale = static_cast<int64_t>(frameScale) * strideTime;
    const int32_t downstream = BaseLayer::latency(checkedLatency("ConvLayer", scale));
    return checkedLatency("ConvLayer", std::max(0, downstream) + static_cast<int64_t>(frameScale) * startOffset);
}

FrameShape ConvLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    if (inputs.size() != 1)
        throw std::invalid_argument("ConvLayer: expects one source");
    const FrameShape& in = inputs.front();
    if (in.channels != inputChannels)
        throw std::invalid_argument("ConvLayer: input channels do not match the kernel");
    if (in.features < 1)
        throw std::invalid_argument("ConvLayer: input without features");
    // The same limits that process applies when the ring is first sized.
    checkedCount("ConvLayer", spanTime, in.features, inputChannels, "ring");
    checkedCount("ConvLayer", 1, in.features / strideFeature, outputChannels, "output frame");

    FrameShape result;
    result.features = in.features / strideFeature;
    result.channels = outputChannels;
    setReducedRate(result, in.rateNumerator, multiplyRate("ConvLayer", in.rateDenominator, strideTime));
    return result;
}

// The ring of spanTime input frames (the dilated reach), the tap pointers and the output
// frame; every input frame is copied into the ring, and every output value takes
// kernelTime x kernelFeature x inputChannels products (the taps as read: dilation skips the
// gaps) when it is due, every output feature visiting each tap once (kTapVisit).
LayerBudget ConvLayer::budget(const std::vector<FrameShape>& inputs, const FrameShape& emitted) const
{
    const double ring = static_cast<double>(spanTime) * frameValues(inputs.front());
    const double state =
        (ring + frameValues(emitted)) * sizeof(float) + static_cast<double>(kernelTime) * sizeof(float*);
    const double perDueFrame = static_cast<double>(emitted.features) * kernelTime * kernelFeature
                               * (static_cast<double>(outputChannels) * inputChannels + layerCostWeights::kTapVisit);
    return {state, frameValues(inputs.front()) * layerCostWeights::kCopy, perDueFrame};
}

} // namespace tovel

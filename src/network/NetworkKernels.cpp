#include "network/NetworkKernels.h"

#include "network/ChannelMixKernels.h"
#include "signal/VectorOps.h"

#include <algorithm>

namespace tovel
{

namespace
{

// Output channels side by side, each dot product summed in the layer's fixed order.
void portableConvolveFeature(const float* const* rows, int32_t kernelTime, const float* kernel, size_t tapStride,
                             const FeatureTaps& taps, int32_t inputChannels, int32_t outputChannels,
                             const float* bias, float* out)
{
    convolveFeature(rows, kernelTime, kernel, tapStride, taps, inputChannels, outputChannels, bias, out);
}

// Each feature on its own, exactly as convolveFeature gives it.
void portableConvolveFeatureRun(const float* const* rows, int32_t kernelTime, const float* kernel, size_t tapStride,
                                const FeatureTaps& taps, int64_t positionStep, int32_t count, int32_t inputChannels,
                                int32_t outputChannels, const float* bias, float* out)
{
    FeatureTaps at = taps;
    for (int32_t g = 0; g < count; ++g, at.position += positionStep)
        convolveFeature(rows, kernelTime, kernel, tapStride, at, inputChannels, outputChannels, bias,
                        out + static_cast<size_t>(g) * outputChannels);
}

void portableScatterRun(const float* taps, int64_t tapCount, const float* x, int64_t features, int64_t featureStep,
                        int32_t inputChannels, int32_t outputChannels, int32_t rowStride, float* out)
{
    const size_t tapBlock = static_cast<size_t>(inputChannels) * outputChannels;
    for (int64_t r = 0; r < features; ++r)
    {
        const float* in = x + static_cast<size_t>(r) * inputChannels;
        float* feature = out + static_cast<size_t>(r * featureStep) * rowStride;
        for (int64_t i = 0; i < tapCount; ++i)
            scatterFeature(taps + static_cast<size_t>(i) * tapBlock, in, inputChannels, outputChannels,
                           feature + static_cast<size_t>(i) * rowStride);
    }
}

// Each output starts at 0 and adds one rounded product per input feature, fi ascending.
void portableDenseFrame(const float* in, const float* weights, int32_t features, int32_t channels, int32_t rowStride,
                        float* out)
{
    const size_t c = static_cast<size_t>(channels);
    for (int32_t fo = 0; fo < features; ++fo)
    {
        float* outRow = out + static_cast<size_t>(fo) * static_cast<size_t>(rowStride);
        for (size_t i = 0; i < c; ++i)
            outRow[i] = 0.0f;
        for (int32_t fi = 0; fi < features; ++fi)
        {
            const float* inRow = in + static_cast<size_t>(fi) * c;
            const float* wRow = weights + (static_cast<size_t>(fo) * features + fi) * c;
            for (size_t i = 0; i < c; ++i)
                outRow[i] += inRow[i] * wRow[i];
        }
    }
}

void portableAddChannelBias(const float* bias, int32_t features, int32_t channels, int32_t rowStride, float* values)
{
    for (int32_t f = 0; f < features; ++f)
    {
        float* feature = values + static_cast<size_t>(f) * static_cast<size_t>(rowStride);
        for (int32_t c = 0; c < channels; ++c)
            feature[c] = bias[c] + feature[c];
    }
}

// The activations run the vector operations' steps, the ones that fix the portable results,
// over blocks of this many values: two blocks of working values fit on the stack, and
// each block reads its inputs before it writes its outputs, so `in` may be `out`.
constexpr int32_t kElementBlock = 256;

// out = max(x, 0) + (exp(min(x, 0)) - 1), each step rounded as the vector operation rounds it.
void portableElu(const float* in, float* out, int32_t count)
{
    float below[kElementBlock];
    float work[kElementBlock];
    for (int32_t i = 0; i < count; i += kElementBlock)
    {
        const int32_t n = std::min(kElementBlock, count - i);
        clampAbove(in + i, below, 0.0f, n);
        checkedVectorExp(below, work, n);
        guardedCall(n, [&] { return vectorSubtractConst(work, 1.0f, below, n); });
        clampBelow(in + i, work, 0.0f, n);
        checkedVectorAdd(work, below, out + i, n);
    }
}

// e / (e + 1), e = exp(x clamped to [-10, 10]); a NaN is taken to -10 by the threshold.
void portableSigmoid(const float* in, float* out, int32_t count)
{
    constexpr float kLimit = 10.0f;
    float clamped[kElementBlock];
    float e[kElementBlock];
    for (int32_t i = 0; i < count; i += kElementBlock)
    {
        const int32_t n = std::min(kElementBlock, count - i);
        guardedCall(n, [&] { return thresholdLessGreater(in + i, clamped, n, -kLimit, -kLimit, kLimit, kLimit); });
        checkedVectorExp(clamped, e, n);
        checkedVectorAddConst(e, 1.0f, clamped, n);
        checkedVectorDivide(clamped, e, out + i, n);
    }
}

// The time filter tap by tap over the whole frame, then the centre feature tap and each
// other feature tap, in tap order, as one shifted run.
void portableSeparableFrame(const float* const* rows, const float* timeTaps, int32_t timeTapCount,
                            const float* featureTaps, int32_t featureTapCount, int32_t features, int32_t channels,
                            float* filtered, float* out)
{
    const int64_t len64 = static_cast<int64_t>(features) * channels;
    const int32_t len = static_cast<int32_t>(len64);
    guardedCall(len, [&] { return vectorMultiplyConst(rows[0], timeTaps[0], filtered, len); });
    for (int32_t t = 1; t < timeTapCount; ++t)
        checkedVectorAddProductConst(rows[t], timeTaps[t], filtered, len);

    const int32_t centre = (featureTapCount - 1) / 2;
    guardedCall(len, [&] { return vectorMultiplyConst(filtered, featureTaps[centre], out, len); });
    for (int32_t j = 0; j < featureTapCount; ++j)
    {
        if (j == centre)
            continue;
        const int64_t offset = static_cast<int64_t>(j) - centre;
        const int64_t span = (features - (offset < 0 ? -offset : offset)) * static_cast<int64_t>(channels);
        if (span <= 0)
            continue;
        const size_t from = static_cast<size_t>(std::max<int64_t>(0, -offset)) * channels;
        const size_t to = static_cast<size_t>(std::max<int64_t>(0, offset)) * channels;
        checkedVectorAddProductConst(filtered + from, featureTaps[j], out + to, static_cast<int32_t>(span));
    }
}

void portableExponential(const float* in, float* out, int32_t count)
{
    checkedVectorExp(in, out, count);
}

constexpr NetworkKernels kPortable{InstructionSet::portable, portableConvolveFeature, portableConvolveFeatureRun,
                                   portableScatterRun, portableDenseFrame, portableAddChannelBias, portableElu, portableSigmoid,
                                   portableExponential, portableSeparableFrame};

} // namespace

const NetworkKernels& networkKernels(InstructionSet set)
{
    return tableForSet(set, kPortable, avx2NetworkKernels(), avx512NetworkKernels());
}

const NetworkKernels& channelKernels(InstructionSet cap, int64_t channels)
{
    if (cap == InstructionSet::avx512 && channels % kAvx512ChannelBlock != 0)
        return networkKernels(InstructionSet::avx2);
    return networkKernels(cap);
}

} // namespace tovel

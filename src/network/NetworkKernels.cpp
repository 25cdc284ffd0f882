#include "network/NetworkKernels.h"

#include "network/ChannelMixKernels.h"

namespace tovel::mixing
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

void portableScatterRun(const float* taps, int64_t tapCount, const float* x, int64_t features, int64_t featureStep,
                        int32_t inputChannels, int32_t outputChannels, float* out)
{
    const size_t tapBlock = static_cast<size_t>(inputChannels) * outputChannels;
    for (int64_t r = 0; r < features; ++r)
    {
        const float* in = x + static_cast<size_t>(r) * inputChannels;
        float* feature = out + static_cast<size_t>(r * featureStep) * outputChannels;
        for (int64_t i = 0; i < tapCount; ++i)
            scatterFeature(taps + static_cast<size_t>(i) * tapBlock, in, inputChannels, outputChannels,
                           feature + static_cast<size_t>(i) * outputChannels);
    }
}

// Each output starts at 0 and adds one rounded product per input feature, fi ascending.
void portableDenseFrame(const float* in, const float* weights, int32_t features, int32_t channels, float* out)
{
    const size_t c = static_cast<size_t>(channels);
    for (int32_t fo = 0; fo < features; ++fo)
    {
        float* outRow = out + static_cast<size_t>(fo) * c;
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

constexpr NetworkKernels kPortable{InstructionSet::portable, portableConvolveFeature, nullptr, portableScatterRun,
                                   portableDenseFrame, nullptr, nullptr, nullptr};

} // namespace

const NetworkKernels& networkKernels(InstructionSet set)
{
    const NetworkKernels* wide = nullptr;
    if (set == InstructionSet::avx512)
        wide = avx512NetworkKernels();
    else if (set == InstructionSet::avx2)
        wide = avx2NetworkKernels();
    return wide != nullptr ? *wide : kPortable;
}

} // namespace tovel::mixing

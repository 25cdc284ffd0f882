#pragma once

// Inner loops of the two channel-mixing convolution layers, written so that the compiler
// vectorises them across a block of output channels while every output element keeps
// its own float summation order: one product rounded to float, then one float addition,
// in the order the layer fixes. Only the lanes run side by side; no sum is reassociated.
//
// A fused multiply-add would round once where the layers round twice; the library is
// built with contraction off (src/CMakeLists.txt), so the compiler never fuses these.
// No function here allocates or checks: the layers check shapes before calling.

#include "network/NetworkKernels.h"

#include <cstddef>
#include <cstdint>

namespace tovel
{

// Channel widths the blocked loops are instantiated for, widest first; a remainder
// narrower than the last one goes one channel at a time.
inline constexpr int32_t kWideBlock = 16;
inline constexpr int32_t kNarrowBlock = 4;

// One output feature of a convolution, channels [co, co + W): starts at 0 and adds, for
// each time tap in `rows` order, each feature tap k = kmin..kmax and each input channel
// ci, the product weights[t][k][ci][co + c] x rows[t][(position + k * dilation) * A + ci].
// `rows[t]` is the ring frame met by time tap t; `tapStride` = kernelFeature * A * B.
template <int32_t W>
inline void convolveBlock(const float* const* rows, int32_t kernelTime, const float* kernel, size_t tapStride,
                          const FeatureTaps& taps, int32_t inputChannels, int32_t outputChannels, int32_t co,
                          const float* bias, float* out)
{
    float acc[W] = {};
    const size_t block = static_cast<size_t>(inputChannels) * outputChannels;
    for (int32_t t = 0; t < kernelTime; ++t)
    {
        const float* tapRow = kernel + static_cast<size_t>(t) * tapStride + co;
        for (int64_t k = taps.kmin; k <= taps.kmax; ++k)
        {
            const float* in = rows[t] + static_cast<size_t>(taps.position + k * taps.dilation) * inputChannels;
            const float* tap = tapRow + static_cast<size_t>(k) * block;
            for (int32_t ci = 0; ci < inputChannels; ++ci)
            {
                const float x = in[ci];
                const float* w = tap + static_cast<size_t>(ci) * outputChannels;
                for (int32_t c = 0; c < W; ++c)
                    acc[c] += w[c] * x;
            }
        }
    }
    if (bias != nullptr)
        for (int32_t c = 0; c < W; ++c)
            out[co + c] = bias[co + c] + acc[c];
    else
        for (int32_t c = 0; c < W; ++c)
            out[co + c] = acc[c];
}

// All output channels of one output feature; `bias` is null when there is none.
inline void convolveFeature(const float* const* rows, int32_t kernelTime, const float* kernel, size_t tapStride,
                            const FeatureTaps& taps, int32_t inputChannels, int32_t outputChannels,
                            const float* bias, float* out)
{
    int32_t co = 0;
    for (; co + kWideBlock <= outputChannels; co += kWideBlock)
        convolveBlock<kWideBlock>(rows, kernelTime, kernel, tapStride, taps, inputChannels,
                                  outputChannels, co, bias, out);
    for (; co + kNarrowBlock <= outputChannels; co += kNarrowBlock)
        convolveBlock<kNarrowBlock>(rows, kernelTime, kernel, tapStride, taps, inputChannels,
                                    outputChannels, co, bias, out);
    for (; co < outputChannels; ++co)
        convolveBlock<1>(rows, kernelTime, kernel, tapStride, taps, inputChannels, outputChannels,
                         co, bias, out);
}

// Lanes of the kit's dot product: it keeps this many interleaved partial sums, adds
// them in lane order to a total that starts at 0, then adds the remaining products.
inline constexpr int32_t kDotLanes = 8;

// Four output channels side by side; the compiler keeps the lanes apart, so each lane
// rounds exactly as a single float would.
typedef float FourChannels __attribute__((vector_size(16)));

inline float loadChannels(const float* p, float) { return *p; }
inline FourChannels loadChannels(const float* p, FourChannels)
{
    FourChannels v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void storeChannels(float* p, float v) { *p = v; }
inline void storeChannels(float* p, FourChannels v) { __builtin_memcpy(p, &v, sizeof v); }

// out[co + c] += dot(weights of output channel co + c, x) for the channels of one V
// (float or FourChannels), each dot product summed in the kit's order. `tap` is laid out
// [inputChannels][outputChannels], so each lane reads the weights of its own channel.
template <typename V>
inline void scatterBlock(const float* tap, const float* x, int32_t inputChannels, int32_t outputChannels, int32_t co,
                         float* out)
{
    const V zero{};
    V partial[kDotLanes] = {};
    int32_t i = 0;
    for (; i + kDotLanes <= inputChannels; i += kDotLanes)
        for (int32_t lane = 0; lane < kDotLanes; ++lane)
            partial[lane] += loadChannels(tap + static_cast<size_t>(i + lane) * outputChannels + co, zero) * x[i + lane];
    V total{};
    for (int32_t lane = 0; lane < kDotLanes; ++lane)
        total += partial[lane];
    for (; i < inputChannels; ++i)
        total += loadChannels(tap + static_cast<size_t>(i) * outputChannels + co, zero) * x[i];
    storeChannels(out + co, loadChannels(out + co, zero) + total);
}

// One (input feature, feature tap) pair: adds its dot product to every output channel.
inline void scatterFeature(const float* tap, const float* x, int32_t inputChannels, int32_t outputChannels, float* out)
{
    int32_t co = 0;
    for (; co + 4 <= outputChannels; co += 4)
        scatterBlock<FourChannels>(tap, x, inputChannels, outputChannels, co, out);
    for (; co < outputChannels; ++co)
        scatterBlock<float>(tap, x, inputChannels, outputChannels, co, out);
}

} // namespace tovel

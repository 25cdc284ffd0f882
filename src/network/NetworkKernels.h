#pragma once

// The network's inner loops, one table per instruction set. A layer asks for its table
// once, when it is created, and keeps it; the portable table is always built and keeps
// each layer's fixed float summation order bit for bit. The AVX2 and AVX-512 tables fuse
// multiplies and adds and keep several partial sums per output, so their results differ
// from the portable ones by float rounding only (each output within the error bound of
// summing its products in any order).
//
// Every kernel works on raw pointers, allocates nothing and checks nothing: the layers
// check shapes before calling.

#include "signal/CpuFeatures.h"

#include <cstddef>
#include <cstdint>

namespace tovel
{

// The feature taps of one output feature of a convolution: taps kmin..kmax of the kernel,
// tap k reading input feature position + k * dilation.
struct FeatureTaps
{
    int64_t position;
    int64_t kmin;
    int64_t kmax;
    int64_t dilation;
};

// One output feature of a convolution, all B output channels: out[co] = bias[co] (0 when
// `bias` is null) + the sum, over time taps t (in `rows` order), feature taps k and input
// channels ci, of kernel[t][k][ci][co] x rows[t][(position + k * dilation) * A + ci].
// `rows[t]` is the ring frame met by time tap t; `tapStride` = kernelFeature * A * B.
using ConvolveFeatureFn = void (*)(const float* const* rows, int32_t kernelTime, const float* kernel,
                                   size_t tapStride, const FeatureTaps& taps, int32_t inputChannels,
                                   int32_t outputChannels, const float* bias, float* out);

// `count` neighbouring output features with the same feature taps: feature g as
// convolveFeature with `taps` at position + g * positionStep, written to out + g * B.
using ConvolveFeatureRunFn = void (*)(const float* const* rows, int32_t kernelTime, const float* kernel,
                                      size_t tapStride, const FeatureTaps& taps, int64_t positionStep, int32_t count,
                                      int32_t inputChannels, int32_t outputChannels, const float* bias, float* out);

// A run of `features` neighbouring input features of a transposed convolution that all
// meet the same `tapCount` neighbouring feature taps: input feature r reads its A values
// at x + r * A, and its tap i, whose [A][B] weights start at taps + i * A * B, adds the
// sum over ci of weight[ci][co] x x[r * A + ci] to out[(r * featureStep + i) * S + co],
// for all B output channels. The output features lie S = rowStride >= B floats apart
// (B for a frame of its own, more for a frame written into a wider one); the floats
// between them are not touched. Each (feature, tap) pair reaches an output with one float
// addition of its dot product. The portable table adds them feature by feature, taps in
// order; the wide tables take blocks of neighbouring features together, so that each
// weight load serves all of them, and add in a fixed order of their own.
using ScatterRunFn = void (*)(const float* taps, int64_t tapCount, const float* x, int64_t features,
                              int64_t featureStep, int32_t inputChannels, int32_t outputChannels, int32_t rowStride,
                              float* out);

// One frame of the dense layer without its bias: out[fo * S + c] = the sum over fi of
// in[fi][c] x weights[fo][fi][c], for F features of C channels, the output features
// S = rowStride >= C floats apart (the floats between them are not touched).
using DenseFrameFn = void (*)(const float* in, const float* weights, int32_t features, int32_t channels,
                              int32_t rowStride, float* out);

// values[f * S + c] = bias[c] + values[f * S + c] for F features of C channels, S =
// rowStride >= C: one float addition per value, so every table gives the same results bit
// for bit.
using ChannelBiasFn = void (*)(const float* bias, int32_t features, int32_t channels, int32_t rowStride,
                               float* values);

// out[i] = f(in[i]) for `count` values; in and out may be the same array.
using ElementwiseFn = void (*)(const float* in, float* out, int32_t count);

// One frame of the separable channel convolution, F features of C channels, in two
// passes: filtered = the sum over time taps t of timeTaps[t] x rows[t] (F x C values,
// `rows[t]` the ring frame met by tap t), then out[f][c] = the sum over feature taps j of
// featureTaps[j] x filtered[f + h - j][c], h = (featureTapCount - 1) / 2, terms whose
// feature lies outside 0..F-1 left out.
using SeparableFrameFn = void (*)(const float* const* rows, const float* timeTaps, int32_t timeTapCount,
                                  const float* featureTaps, int32_t featureTapCount, int32_t features,
                                  int32_t channels, float* filtered, float* out);

// Every entry is filled in every table, so a layer calls its table without a fallback.
// The portable entries give the layers' defined results bit for bit: the convolution and
// the dense frame in their fixed summation orders, the activations and the separable
// frame as the chain of vector operations that fixes them.
struct NetworkKernels
{
    InstructionSet set;
    ConvolveFeatureFn convolveFeature;
    // The portable entry steps through the run feature by feature.
    ConvolveFeatureRunFn convolveFeatureRun;
    // The portable entry steps through the run feature by feature, taps in order.
    ScatterRunFn scatterRun;
    DenseFrameFn denseFrame;
    ChannelBiasFn addChannelBias;
    ElementwiseFn elu;     // max(x, 0) + (exp(min(x, 0)) - 1)
    ElementwiseFn sigmoid; // e / (e + 1), e = exp(x clamped to [-10, 10])
    // exp(x) for x in [-87, 88], the activations' own exponential, on its own so that its
    // error can be measured; the wide entries clamp other inputs into that range.
    ElementwiseFn exponential;
    SeparableFrameFn separableFrame;
};

// The table for `set`, which must be one instructionSetSupported accepts; a set this build
// has no code for gets the portable table.
const NetworkKernels& networkKernels(InstructionSet set);

// The table for a layer whose kernels lay their vectors across `channels` values (the
// output channels of a convolution or a transposed convolution, the channels of a dense
// frame): the fastest of the sets up to `cap`. Measured side by side
// (bench/LayerKernelChoiceBench.cpp), the AVX-512 kernels beat the AVX2 ones only where
// the channels fill whole AVX-512 vectors. Below 16 channels every vector is a masked
// part-vector and AVX-512 takes 1.2 to 4.9 times AVX2's time (the dense frame at 12
// channels, 0.9, is the one exception); at 24 and 40 the masked tail costs AVX-512 0.9 to
// 1.6 times AVX2's time; at 16, 32, 48 and 64 it takes 0.4 to 1.0 of it. So a layer runs
// AVX-512 only for a multiple of kAvx512ChannelBlock channels, else AVX2.
// Layers that run along whole frames (the activations, the separable convolution), where
// AVX-512 was faster at every size measured, take networkKernels(cap).
const NetworkKernels& channelKernels(InstructionSet cap, int64_t channels);

// The channel counts channelKernels runs on AVX-512 are the multiples of this: whole vectors.
inline constexpr int64_t kAvx512ChannelBlock = 16;

// The wide tables, defined in the instruction-set files; null when this build compiled no
// code for the set.
const NetworkKernels* avx2NetworkKernels();
const NetworkKernels* avx512NetworkKernels();

} // namespace tovel

#pragma once

// Which feature taps of a strided kernel each feature of a frame meets, in runs of
// neighbouring features that meet the same taps. The convolution and the transposed
// convolution both lay their kernels along the features this way, and both hand a whole
// run to one kernel call, so that a wide path can share weight loads across its features.
//
//   position of feature j      p(j) = firstPosition + j * positionStep
//   position of its tap k      p(j) + k * dilation,          0 <= k < tapCount
//   tap k is met while         0 <= p(j) + k * dilation <= lastReach
//
// The taps a feature meets are one range kmin..kmax (kmax < kmin: none). Away from the
// frame's edges every tap is met, so most features fall into one inner run, found
// without a scan; the few features at the edges are compared one by one.
//
// Plain arithmetic in 64 bits on values the callers bound to int32: no allocation.

#include <cstdint>

namespace tovel
{

struct FeatureTapLayout
{
    int64_t firstPosition = 0; // may be negative: the first taps then lie before the frame
    int64_t positionStep = 1;  // the feature stride, at least 1
    int64_t tapCount = 1;      // taps as stored, at least 1
    int64_t dilation = 1;      // at least 1
    int64_t lastReach = 0;     // may be negative: no feature then meets a tap

    int64_t positionOf(int64_t feature) const { return firstPosition + feature * positionStep; }
};

// `count` neighbouring features that meet taps kmin..kmax; a feature that meets no tap has
// kmax < kmin, kmax = -1 when its taps would all lie beyond lastReach.
struct FeatureTapRun
{
    int64_t kmin = 0;
    int64_t kmax = -1;
    int64_t count = 1;
};

// The taps of feature j alone (count 1).
FeatureTapRun featureTapsOf(const FeatureTapLayout& layout, int64_t feature);

// The longest run of features from `first` (first < features) that meet the same taps.
// Runs taken one after another from feature 0 split the frame wherever the taps change.
FeatureTapRun featureTapRun(const FeatureTapLayout& layout, int64_t first, int64_t features);

} // namespace tovel

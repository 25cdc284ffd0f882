#pragma once

// The vector kit's real-input FFT: plan sizes, plan set-up in caller memory, and the two
// unscaled transforms on packed rows.
//
// Packed layout (both directions): N + 2 floats re0, 0, re1, im1, ..., re(N/2), 0,
// exactly an array of N/2 + 1 std::complex<float>. Neither direction scales.
// Statuses follow the vector kit (VectorOps.h); no call allocates.

#include "signal/VectorOps.h"

#include <cstdint>

namespace tovel
{

struct RealFftSpec;

// flag: the kit's scaling flag (8: no scaling in either direction, the only one used).
// hint: the kit's algorithm hint (1: fast).
inline constexpr int kFftNoScaling = 8;
inline constexpr int kFftHintFast = 1;

VectorStatus realFftGetSize(int order, int flag, int hint, int* specSize, int* specBufferSize, int* workSize);
VectorStatus realFftInit(RealFftSpec** spec, int order, int flag, int hint, uint8_t* specMemory,
                         uint8_t* specBuffer);
// src: 2^order real samples; dst: 2^(order-1) + 1 packed complex bins.
VectorStatus realFftForward(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work);
// src: 2^(order-1) + 1 packed complex bins; dst: 2^order real samples.
VectorStatus realFftInverse(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work);

} // namespace tovel

#pragma once

// The vector kit's real-input FFT: plan sizes, plan set-up in caller memory, and the two
// unscaled transforms on packed rows.
//
// Packed layout (both directions): N + 2 floats re0, 0, re1, im1, ..., re(N/2), 0,
// exactly an array of N/2 + 1 std::complex<float>. Neither direction scales.
// Statuses follow the vector kit (VectorOps.h); no call allocates. realFftInit plans on
// the widest instruction set this processor runs; realFftInitUpTo takes a cap.
//
// Lengths are N = 2^order with 1 <= order <= kFftMaxOrder; another order is refused with
// status::sizeError, a flag other than kFftNoScaling likewise, a null pointer with
// status::nullPointer. The plan is read-only once built, so one plan may serve several
// callers at once as long as each passes its own work buffer.

#include "signal/CpuFeatures.h"
#include "signal/VectorOps.h"

#include <cstdint>

namespace tovel
{

struct RealFftSpec;

// flag: the kit's scaling flag (8: no scaling in either direction, the only one used).
// hint: the kit's algorithm hint (1: fast).
inline constexpr int kFftNoScaling = 8;
inline constexpr int kFftHintFast = 1;

// The longest transform planned is 2^kFftMaxOrder samples; above it the set-up buffer
// would approach the aligned allocator's 2 GiB limit.
inline constexpr int kFftMaxOrder = 24;

VectorStatus realFftGetSize(int order, int flag, int hint, int* specSize, int* specBufferSize, int* workSize);
// specBuffer is read and written only during the call: the plan does not keep it.
VectorStatus realFftInit(RealFftSpec** spec, int order, int flag, int hint, uint8_t* specMemory,
                         uint8_t* specBuffer);
// src: 2^order real samples; dst: 2^(order-1) + 1 packed complex bins.
VectorStatus realFftForward(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work);
// src: 2^(order-1) + 1 packed complex bins; dst: 2^order real samples.
VectorStatus realFftInverse(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work);

// realFftInit on the widest instruction set that is no wider than `cap` and that this
// processor and build run (flag kFftNoScaling). Plans too short for a set's vector loops
// run the next narrower set's kernels; realFftInstructionSet says which set a plan runs.
// Lets the whole pipeline be held to the portable path, and tests and benchmarks run every
// path.
VectorStatus realFftInitUpTo(RealFftSpec** spec, int order, InstructionSet cap, uint8_t* specMemory,
                             uint8_t* specBuffer);

// The instruction set whose kernels `spec` runs (portable for a null plan).
InstructionSet realFftInstructionSet(const RealFftSpec* spec);

} // namespace tovel

#pragma once

// The inner loops of the spectrum coding, in a portable table and an AVX2 one. The model
// asks for its table once, when it is created, and keeps it. Every kernel reads and writes one
// channel of one frame: the spectrum's bins are contiguous, the frame's features lie
// `stride` floats apart (the frame tensor's channel count).
//
// The portable table is the coding's definition. The wide table gives the same bits
// everywhere except the magnitudes, which it computes as the square root of the sum of
// squares in double precision (no overflow or underflow for any float pair) rounded to
// float: within one float rounding of the C runtime's hypotenuse, and the same value where
// an input is infinite or NaN. The wide magnitudes take any stride; the other wide kernels
// vectorise features that lie side by side (stride 1, a one-channel frame) and hand every
// other stride to the portable ones.
//
// The running value of the decoder is not here: it is one sequential chain over the bins
// whose every step rounds the C runtime's hypotenuse, and it stays in the portable code.

#include "signal/CpuFeatures.h"

#include <complex>
#include <cstddef>
#include <cstdint>

namespace tovel
{

// Bins x[0 .. count-1], each as four features Re+, Im+, (-Re)+, (-Im)+ (max(v, 0) that
// lets a NaN and a negative zero through) at out[4k * stride] .. out[(4k + 3) * stride].
using EncodeComplexFn = void (*)(const std::complex<float>* x, int32_t count, float* out, size_t stride);

// The magnitude of x[k] at out[k * stride], for k < count.
using EncodeMagnitudesFn = void (*)(const std::complex<float>* x, int32_t count, float* out, size_t stride);

// gain[k] = (v(4k) - v(4k+2)) + j (v(4k+1) - v(4k+3)) for k < count, v(f) = v[f * stride].
using DecodeComplexFn = void (*)(const float* v, size_t stride, int32_t count, std::complex<float>* gain);

// gain[k] = v[k * stride] + j 0 for k < count.
using DecodeMagnitudesFn = void (*)(const float* v, size_t stride, int32_t count, std::complex<float>* gain);

struct SpectrumCodingKernels
{
    InstructionSet set;
    EncodeComplexFn encodeComplex;
    EncodeMagnitudesFn encodeMagnitudes;
    DecodeComplexFn decodeComplex;
    DecodeMagnitudesFn decodeMagnitudes;
};

// The table for `set`, which must be one instructionSetSupported accepts; AVX-512 gets the
// AVX2 table (the coding is bound by loads and stores, not by the vectors' width), and a
// set this build has no code for gets the portable table.
const SpectrumCodingKernels& spectrumCodingKernels(InstructionSet set);

// The wide table, defined in its instruction-set file; null when this build compiled no
// code for AVX2.
const SpectrumCodingKernels* avx2SpectrumCodingKernels();

} // namespace tovel

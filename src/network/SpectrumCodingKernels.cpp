/*
 * Holds the portable spectrum coding kernels, which define the coding the wide tables must match,
 * and picks a table for an instruction set. Each complex bin encodes as four non-negative features
 * and decodes as two differences of them; a magnitude encodes as one feature and decodes as a real
 * gain.
 */
#include "network/SpectrumCodingKernels.h"

#include <cmath>

namespace tovel
{

namespace
{

// max(x, 0) as "x unless below 0": a NaN and a negative zero pass unchanged.
float clipBelowZero(float x)
{
    return x < 0.0f ? 0.0f : x;
}

void portableEncodeComplex(const std::complex<float>* x, int32_t count, float* out, size_t stride)
{
    for (int32_t k = 0; k < count; ++k)
    {
        // Bin k's four features start at 4k * stride, one stride apart. With stride 2 and k = 1,
        // they are out[8], out[10], out[12] and out[14].
        float* quad = out + static_cast<size_t>(4 * k) * stride;
        quad[0] = clipBelowZero(x[k].real());
        quad[stride] = clipBelowZero(x[k].imag());
        quad[2 * stride] = clipBelowZero(-x[k].real());
        quad[3 * stride] = clipBelowZero(-x[k].imag());
    }
}

void portableEncodeMagnitudes(const std::complex<float>* x, int32_t count, float* out, size_t stride)
{
    for (int32_t k = 0; k < count; ++k)
        out[static_cast<size_t>(k) * stride] = std::hypot(x[k].real(), x[k].imag());
}

void portableDecodeComplex(const float* v, size_t stride, int32_t count, std::complex<float>* gain)
{
    for (int32_t k = 0; k < count; ++k)
    {
        const float* quad = v + static_cast<size_t>(4 * k) * stride;
        // Undoes the encoding. Bin 3-2j encodes as 3, 0, 0, 2, which decodes to (3-0) + j(0-2).
        gain[k] = {quad[0] - quad[2 * stride], quad[stride] - quad[3 * stride]};
    }
}

void portableDecodeMagnitudes(const float* v, size_t stride, int32_t count, std::complex<float>* gain)
{
    for (int32_t k = 0; k < count; ++k)
        gain[k] = {v[static_cast<size_t>(k) * stride], 0.0f};
}

constexpr SpectrumCodingKernels kPortable{InstructionSet::portable, portableEncodeComplex, portableEncodeMagnitudes,
                                          portableDecodeComplex, portableDecodeMagnitudes};

} // namespace

const SpectrumCodingKernels& spectrumCodingKernels(InstructionSet set)
{
    // Both wider slots are given the AVX2 table.
    return tableForSet(set, kPortable, avx2SpectrumCodingKernels(), avx2SpectrumCodingKernels());
}

} // namespace tovel

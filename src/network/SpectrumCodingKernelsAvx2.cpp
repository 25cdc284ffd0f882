// The spectrum coding's wide kernels, in 256-bit vectors of four bins. The coding moves a
// few floats per bin and does little arithmetic on them, so it is bound by loads and
// stores: AVX-512 processors run these same loops, as wider shuffles gain nothing. Bins
// that do not fill a vector go to the portable kernels, whose results these match, and so
// do the sign clips and differences of features that do not lie side by side: for those,
// moving the values costs more than the arithmetic.
//
// The arithmetic, loads and stores are the vector vocabulary's (signal/WideVectorAvx2.h).
// The rest is moving floats between the layout of complex bins (Re, Im pairs) and that of
// the coded features (four per bin, or one per magnitude): pair interleaves, 128-bit half
// swaps and lane reorders, whose lane pattern is this coding's own and has no word in a
// vocabulary of whole-vector operations. Those stay intrinsics, each with the layout it
// makes beside it.

#include "network/SpectrumCodingKernels.h"

#if defined(__AVX2__) && defined(__FMA__)

#include "signal/WideVectorAvx2.h"

namespace tovel
{

namespace
{

using namespace avx2;

const SpectrumCodingKernels& portableKernels()
{
    return spectrumCodingKernels(InstructionSet::portable);
}

// max(x, 0) lane by lane as "x unless below 0": a NaN and a negative zero pass. A mask
// and not the vocabulary's maximum(0, x): with denormals-are-zero on, as the library sets
// it, the maximum would read a denormal as zero and return that, where the portable rule
// keeps it.
Vec clipBelowZero(Vec x)
{
    return _mm256_andnot_ps(_mm256_cmp_ps(x, zero(), _CMP_LT_OQ), x);
}

void wideEncodeComplex(const std::complex<float>* x, int32_t count, float* out, size_t stride)
{
    if (stride != 1)
        return portableKernels().encodeComplex(x, count, out, stride);
    const auto* in = reinterpret_cast<const float*>(x);
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        // Re, Im of bins k .. k+3, and their negations (a flipped sign, as -x is).
        const Vec values = load(in + 2 * k);
        const Vec positive = clipBelowZero(values);
        const Vec negative = clipBelowZero(negate(values));
        // Pairs (Re+, Im+) and ((-Re)+, (-Im)+) side by side: bins k, k+2 and k+1, k+3.
        const Vec even = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(positive), _mm256_castps_pd(negative)));
        const Vec odd = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(positive), _mm256_castps_pd(negative)));
        store(out + 4 * k, _mm256_permute2f128_ps(even, odd, 0x20));
        store(out + 4 * k + 8, _mm256_permute2f128_ps(even, odd, 0x31));
    }
    portableKernels().encodeComplex(x + k, count - k, out + 4 * k, 1);
}

// Any stride: the roots are what costs here, and a frame of several channels needs them
// as much as one of a single channel.
void wideEncodeMagnitudes(const std::complex<float>* x, int32_t count, float* out, size_t stride)
{
    const auto* in = reinterpret_cast<const float*>(x);
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        // Squares are exact in double and their sum cannot overflow or underflow.
        const DoubleVec low = loadWidened(in + 2 * k);
        const DoubleVec high = loadWidened(in + 2 * k + 4);
        // Sums of squares of bins k, k+2, k+1, k+3.
        const DoubleVec sums = _mm256_hadd_pd(multiply(low, low), multiply(high, high));
        const __m128 shuffled = _mm256_cvtpd_ps(squareRoot(sums));
        const __m128 magnitudes = _mm_shuffle_ps(shuffled, shuffled, _MM_SHUFFLE(3, 1, 2, 0));
        // An infinite part beside a NaN gives a NaN sum where the hypotenuse is infinite:
        // such groups, rare, take the C runtime's own rule.
        float* at = out + static_cast<size_t>(k) * stride;
        if (_mm_movemask_ps(_mm_cmpunord_ps(magnitudes, magnitudes)) != 0)
            portableKernels().encodeMagnitudes(x + k, 4, at, stride);
        else if (stride == 1)
            _mm_storeu_ps(at, magnitudes);
        else
        {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, magnitudes);
            for (size_t i = 0; i < 4; ++i)
                at[i * stride] = lanes[i];
        }
    }
    portableKernels().encodeMagnitudes(x + k, count - k, out + static_cast<size_t>(k) * stride, stride);
}

void wideDecodeComplex(const float* v, size_t stride, int32_t count, std::complex<float>* gain)
{
    if (stride != 1)
        return portableKernels().decodeComplex(v, stride, count, gain);
    auto* out = reinterpret_cast<float*>(gain);
    int32_t k = 0;
    for (; k + 4 <= count; k += 4)
    {
        const Vec first = load(v + 4 * k);      // quadruples of bins k, k+1
        const Vec second = load(v + 4 * k + 8); // and of bins k+2, k+3
        // (Re+, Im+) minus ((-Re)+, (-Im)+): bins k, k+2 in the low half, k+1, k+3 in the high.
        const Vec plus = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(1, 0, 1, 0));
        const Vec minus = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256d gains = _mm256_castps_pd(subtract(plus, minus));
        store(out + 2 * k, _mm256_castpd_ps(_mm256_permute4x64_pd(gains, _MM_SHUFFLE(3, 1, 2, 0))));
    }
    portableKernels().decodeComplex(v + 4 * k, 1, count - k, gain + k);
}

void wideDecodeMagnitudes(const float* v, size_t stride, int32_t count, std::complex<float>* gain)
{
    if (stride != 1)
        return portableKernels().decodeMagnitudes(v, stride, count, gain);
    auto* out = reinterpret_cast<float*>(gain);
    int32_t k = 0;
    for (; k + 8 <= count; k += 8)
    {
        const Vec values = load(v + k);
        const Vec low = _mm256_unpacklo_ps(values, zero());  // bins k, k+1 | k+4, k+5
        const Vec high = _mm256_unpackhi_ps(values, zero()); // bins k+2, k+3 | k+6, k+7
        store(out + 2 * k, _mm256_permute2f128_ps(low, high, 0x20));
        store(out + 2 * k + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
    portableKernels().decodeMagnitudes(v + k, 1, count - k, gain + k);
}

constexpr SpectrumCodingKernels kAvx2{InstructionSet::avx2, wideEncodeComplex, wideEncodeMagnitudes,
                                      wideDecodeComplex, wideDecodeMagnitudes};

} // namespace

} // namespace tovel

#endif

namespace tovel
{

const SpectrumCodingKernels* avx2SpectrumCodingKernels()
{
#if defined(__AVX2__) && defined(__FMA__)
    return &kAvx2;
#else
    return nullptr;
#endif
}

} // namespace tovel

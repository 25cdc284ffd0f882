// The portable kernels of the real FFT: plain C++ that any target compiles, valid for
// every plan size. The wider paths (FftKernelAvx2.cpp, FftKernelAvx512.cpp) compute the
// same steps and are tested against these.

#include "signal/FftKernelTable.h"

#include <cstdint>

namespace tovel
{

namespace
{
// One radix-4 butterfly: inputs at In (j + r m4) (In = 2 reads interleaved values),
// outputs at out + r s, twiddles w1..w3.
template <int32_t In>
inline void butterfly(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                      float* __restrict yi, int32_t j, int32_t m4, int32_t out, int32_t s, float w1r, float w1i,
                      float w2r, float w2i, float w3r, float w3i)
{
    const float ar = xr[In * j], ai = xi[In * j];
    const float br = xr[In * (j + m4)], bi = xi[In * (j + m4)];
    const float cr = xr[In * (j + 2 * m4)], ci = xi[In * (j + 2 * m4)];
    const float dr = xr[In * (j + 3 * m4)], di = xi[In * (j + 3 * m4)];
    const float apcR = ar + cr, apcI = ai + ci;
    const float amcR = ar - cr, amcI = ai - ci;
    const float bpdR = br + dr, bpdI = bi + di;
    const float bmdR = br - dr, bmdI = bi - di;
    // y1 = (a - c) - i (b - d), y3 = (a - c) + i (b - d)
    const float u1r = amcR + bmdI, u1i = amcI - bmdR;
    const float u2r = apcR - bpdR, u2i = apcI - bpdI;
    const float u3r = amcR - bmdI, u3i = amcI + bmdR;
    yr[out] = apcR + bpdR;
    yi[out] = apcI + bpdI;
    yr[out + s] = u1r * w1r - u1i * w1i;
    yi[out + s] = u1r * w1i + u1i * w1r;
    yr[out + 2 * s] = u2r * w2r - u2i * w2i;
    yi[out + 2 * s] = u2r * w2i + u2i * w2r;
    yr[out + 3 * s] = u3r * w3r - u3i * w3i;
    yi[out + 3 * s] = u3r * w3i + u3i * w3r;
}

// Passes with stride 1 or 4, twiddles per element: element j = p s + q goes to
// q + 4 s p = 4 j - 3 q. A constant stride lets the compiler interleave the stores.
template <int32_t S, int32_t In = 1>
void narrowRadix4(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                  float* __restrict yi, int32_t m4, const FftTwiddles& tw)
{
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
    for (int32_t j0 = 0; j0 < m4; j0 += S)
    {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
        for (int32_t q = 0; q < S; ++q)
        {
            const int32_t j = j0 + q;
            butterfly<In>(xr, xi, yr, yi, j, m4, 4 * j0 + q, S, tw.w1r[j], tw.w1i[j], tw.w2r[j], tw.w2i[j],
                           tw.w3r[j], tw.w3i[j]);
        }
    }
}

void radix4(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                 float* __restrict yi, int32_t m4, const FftPass& pass, const FftTwiddles& tw)
{
    const int32_t s = pass.stride;
    if (s == 1)
    {
        narrowRadix4<1>(xr, xi, yr, yi, m4, tw);
        return;
    }
    if (s == 4)
    {
        narrowRadix4<4>(xr, xi, yr, yi, m4, tw);
        return;
    }
    // Runs of s contiguous elements share one set of twiddles: the inner loop vectorises.
    for (int32_t p = 0; p < pass.groups; ++p)
    {
        const float w1r = tw.w1r[p], w1i = tw.w1i[p], w2r = tw.w2r[p], w2i = tw.w2i[p];
        const float w3r = tw.w3r[p], w3i = tw.w3i[p];
        const float* aR = xr + p * s;
        const float* aI = xi + p * s;
        const float* bR = aR + m4;
        const float* bI = aI + m4;
        const float* cR = aR + 2 * m4;
        const float* cI = aI + 2 * m4;
        const float* dR = aR + 3 * m4;
        const float* dI = aI + 3 * m4;
        float* y0R = yr + 4 * s * p;
        float* y0I = yi + 4 * s * p;
        float* y1R = y0R + s;
        float* y1I = y0I + s;
        float* y2R = y0R + 2 * s;
        float* y2I = y0I + 2 * s;
        float* y3R = y0R + 3 * s;
        float* y3I = y0I + 3 * s;
        // The eight output runs are disjoint; without this the compiler gives up on proving it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
        for (int32_t q = 0; q < s; ++q)
        {
            const float apcR = aR[q] + cR[q], apcI = aI[q] + cI[q];
            const float amcR = aR[q] - cR[q], amcI = aI[q] - cI[q];
            const float bpdR = bR[q] + dR[q], bpdI = bI[q] + dI[q];
            const float bmdR = bR[q] - dR[q], bmdI = bI[q] - dI[q];
            const float u1r = amcR + bmdI, u1i = amcI - bmdR;
            const float u2r = apcR - bpdR, u2i = apcI - bpdI;
            const float u3r = amcR - bmdI, u3i = amcI + bmdR;
            y0R[q] = apcR + bpdR;
            y0I[q] = apcI + bpdI;
            y1R[q] = u1r * w1r - u1i * w1i;
            y1I[q] = u1r * w1i + u1i * w1r;
            y2R[q] = u2r * w2r - u2i * w2i;
            y2I[q] = u2r * w2i + u2i * w2r;
            y3R[q] = u3r * w3r - u3i * w3i;
            y3I[q] = u3r * w3i + u3i * w3r;
        }
    }
}

// The first pass (stride 1) straight from the interleaved input.
void firstRadix4(const float* src, float* yr, float* yi, int32_t m4, const FftTwiddles& tw)
{
    narrowRadix4<1, 2>(src, src + 1, yr, yi, m4, tw);
}

// The inverse transform's last pass when it is radix 4: one group (s = M/4), so every
// twiddle is 1. Written straight into the interleaved frame, with the real and imaginary
// parts swapped back (the inverse runs the forward FFT on swapped parts).
void lastRadix4(const float* __restrict xr, const float* __restrict xi, float* __restrict dst, int32_t s)
{
    for (int32_t q = 0; q < s; ++q)
    {
        const float ar = xr[q], ai = xi[q];
        const float br = xr[q + s], bi = xi[q + s];
        const float cr = xr[q + 2 * s], ci = xi[q + 2 * s];
        const float dr = xr[q + 3 * s], di = xi[q + 3 * s];
        const float apcR = ar + cr, apcI = ai + ci;
        const float amcR = ar - cr, amcI = ai - ci;
        const float bpdR = br + dr, bpdI = bi + di;
        const float bmdR = br - dr, bmdI = bi - di;
        dst[2 * q] = apcI + bpdI;
        dst[2 * q + 1] = apcR + bpdR;
        dst[2 * (q + s)] = amcI - bmdR;
        dst[2 * (q + s) + 1] = amcR + bmdI;
        dst[2 * (q + 2 * s)] = apcI - bpdI;
        dst[2 * (q + 2 * s) + 1] = apcR - bpdR;
        dst[2 * (q + 3 * s)] = amcI + bmdR;
        dst[2 * (q + 3 * s) + 1] = amcR - bmdI;
    }
}

// The inverse transform's last two passes when log2 M is odd: radix 4 with two groups
// (s = M/8), then radix 2 (stride 4s), written as lastRadix4 writes.
void lastRadix8(const float* __restrict xr, const float* __restrict xi, float* __restrict dst, int32_t s,
                const FftTwiddles& tw)
{
    const int32_t m4 = 2 * s;
    for (int32_t q = 0; q < s; ++q)
    {
        // The two groups' radix-4 outputs, as the pass would store them at q + s (4p + r).
        float yr[8];
        float yi[8];
        for (int32_t p = 0; p < 2; ++p)
        {
            // Twiddles per element below kFftExpandBelowStride, per group above.
            const int32_t w = s < kFftExpandBelowStride ? p * s + q : p;
            butterfly<1>(xr, xi, yr, yi, p * s + q, m4, 4 * p, 1, tw.w1r[w], tw.w1i[w], tw.w2r[w], tw.w2i[w],
                         tw.w3r[w], tw.w3i[w]);
        }
        for (int32_t r = 0; r < 4; ++r)
        {
            const int32_t out = q + s * r;
            dst[2 * out] = yi[r] + yi[4 + r];
            dst[2 * out + 1] = yr[r] + yr[4 + r];
            dst[2 * (out + 4 * s)] = yi[r] - yi[4 + r];
            dst[2 * (out + 4 * s) + 1] = yr[r] - yr[4 + r];
        }
    }
}

// Bins 0 and M from Z[0] = (r0, i0), their imaginary parts exactly 0.
inline void packEdgeBins(float* __restrict dst, int32_t m, float r0, float i0)
{
    dst[0] = r0 + i0;
    dst[1] = 0.0f;
    dst[2 * m] = r0 - i0;
    dst[2 * m + 1] = 0.0f;
}

// Bins k and M - k from a = Z[k] and b = Z[M - k].
inline void packBins(float* __restrict dst, int32_t m, int32_t k, float ar, float ai, float br, float bi,
                     float c, float s)
{
    const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
    const float orr = 0.5f * (ai + bi), oi = 0.5f * (br - ar);
    const float tr = c * orr + s * oi, ti = c * oi - s * orr;
    dst[2 * (m - k)] = er - tr;
    dst[2 * (m - k) + 1] = ti - ei;
    dst[2 * k] = er + tr;
    dst[2 * k + 1] = ei + ti;
}

// Bins 0 and M, then bins 1 .. M/2 and their mirrors M - k, from Z.
void postProcess(const float* __restrict zr, const float* __restrict zi, float* __restrict dst, int32_t m,
                 const float* cosT, const float* sinT)
{
    packEdgeBins(dst, m, zr[0], zi[0]);
    for (int32_t k = 1; k <= m / 2; ++k)
        packBins(dst, m, k, zr[k], zi[k], zr[m - k], zi[m - k], cosT[k], sinT[k]);
}

// postProcess with the closing radix-2 pass (stride s = M/2) folded in: Z[i] = x[i] + x[i + s]
// and Z[s + i] = x[i] - x[i + s], formed where the packing needs them.
void postProcessRadix2(const float* __restrict xr, const float* __restrict xi, float* __restrict dst, int32_t m,
                       const float* cosT, const float* sinT)
{
    const int32_t s = m / 2;
    const auto z = [xr, xi, s](int32_t i, float& re, float& im) {
        const int32_t j = i < s ? i : i - s;
        const float sign = i < s ? 1.0f : -1.0f;
        re = xr[j] + sign * xr[j + s];
        im = xi[j] + sign * xi[j + s];
    };
    float r0 = 0.0f;
    float i0 = 0.0f;
    z(0, r0, i0);
    packEdgeBins(dst, m, r0, i0);
    for (int32_t k = 1; k <= m / 2; ++k)
    {
        float ar = 0.0f;
        float ai = 0.0f;
        float br = 0.0f;
        float bi = 0.0f;
        z(k, ar, ai);
        z(m - k, br, bi);
        packBins(dst, m, k, ar, ai, br, bi, cosT[k], sinT[k]);
    }
}

// Z[0] from bins 0 and M (their stored imaginary parts are not read), then Z[k] and
// Z[M - k] for k = 1 .. M/2.
void preProcess(const float* __restrict src, float* __restrict zr, float* __restrict zi, int32_t m,
                const float* cosT, const float* sinT)
{
    zr[0] = src[0] + src[2 * m];
    zi[0] = src[0] - src[2 * m];
    for (int32_t k = 1; k <= m / 2; ++k)
    {
        const float pr = src[2 * k], pi = src[2 * k + 1];
        const float qr = src[2 * (m - k)], qi = src[2 * (m - k) + 1];
        const float er = pr + qr, ei = pi - qi;
        const float dr = pr - qr, di = pi + qi;
        const float c = cosT[k], s = sinT[k];
        const float orr = dr * c - di * s, oi = dr * s + di * c;
        zr[m - k] = er + oi;
        zi[m - k] = orr - ei;
        zr[k] = er - oi;
        zi[k] = ei + orr;
    }
}

constexpr FftKernels kPortable{InstructionSet::portable, 1, firstRadix4, radix4, lastRadix4, lastRadix8,
                               postProcess, postProcessRadix2, preProcess};

} // namespace

const FftKernels& portableFftKernels()
{
    return kPortable;
}

} // namespace tovel

// The AVX2 and FMA kernels of the real FFT. This file is compiled with AVX2 and FMA
// enabled and its code runs only on plans that FftKernel.cpp built for a processor that
// has both (CpuFeatures), with M at least the table's minimum. Everything but the table
// getter has internal linkage, so no wide instruction reaches baseline code.
//
// Written in intrinsics rather than the network's vector vocabulary: the narrow passes
// transpose in registers and the packing steps reverse and (de)interleave lanes, which
// that vocabulary (load, store, broadcast, arithmetic) cannot express.
//
// The FMA forms round once where the portable kernels round twice, so the two paths agree
// to float accuracy, not bit for bit.

#include "signal/FftKernelTable.h"

#include <cstdint>

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

namespace tovel
{

namespace
{

struct Butterfly
{
    __m256 y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
};

struct Quad
{
    __m256 ar, ai, br, bi, cr, ci, dr, di;
};

// Inputs j .. j + 7 of the four quarters, from split arrays.
inline Quad loadQuarters(const float* xr, const float* xi, int32_t j, int32_t m4)
{
    return {_mm256_loadu_ps(xr + j),          _mm256_loadu_ps(xi + j),
            _mm256_loadu_ps(xr + j + m4),     _mm256_loadu_ps(xi + j + m4),
            _mm256_loadu_ps(xr + j + 2 * m4), _mm256_loadu_ps(xi + j + 2 * m4),
            _mm256_loadu_ps(xr + j + 3 * m4), _mm256_loadu_ps(xi + j + 3 * m4)};
}

inline Butterfly radix4Butterfly(const Quad& x, __m256 w1r, __m256 w1i, __m256 w2r, __m256 w2i, __m256 w3r, __m256 w3i)
{
    const __m256 ar = x.ar, ai = x.ai, br = x.br, bi = x.bi, cr = x.cr, ci = x.ci, dr = x.dr, di = x.di;
    const __m256 apcR = _mm256_add_ps(ar, cr), apcI = _mm256_add_ps(ai, ci);
    const __m256 amcR = _mm256_sub_ps(ar, cr), amcI = _mm256_sub_ps(ai, ci);
    const __m256 bpdR = _mm256_add_ps(br, dr), bpdI = _mm256_add_ps(bi, di);
    const __m256 bmdR = _mm256_sub_ps(br, dr), bmdI = _mm256_sub_ps(bi, di);
    const __m256 u1r = _mm256_add_ps(amcR, bmdI), u1i = _mm256_sub_ps(amcI, bmdR);
    const __m256 u2r = _mm256_sub_ps(apcR, bpdR), u2i = _mm256_sub_ps(apcI, bpdI);
    const __m256 u3r = _mm256_sub_ps(amcR, bmdI), u3i = _mm256_add_ps(amcI, bmdR);
    Butterfly b;
    b.y0r = _mm256_add_ps(apcR, bpdR);
    b.y0i = _mm256_add_ps(apcI, bpdI);
    b.y1r = _mm256_fmsub_ps(u1r, w1r, _mm256_mul_ps(u1i, w1i));
    b.y1i = _mm256_fmadd_ps(u1r, w1i, _mm256_mul_ps(u1i, w1r));
    b.y2r = _mm256_fmsub_ps(u2r, w2r, _mm256_mul_ps(u2i, w2i));
    b.y2i = _mm256_fmadd_ps(u2r, w2i, _mm256_mul_ps(u2i, w2r));
    b.y3r = _mm256_fmsub_ps(u3r, w3r, _mm256_mul_ps(u3i, w3i));
    b.y3i = _mm256_fmadd_ps(u3r, w3i, _mm256_mul_ps(u3i, w3r));
    return b;
}

// Stores y0..y3 (lane t of each belongs to element 4 (j + t) + r) as 32 consecutive floats.
inline void storeTransposed4x8(float* out, __m256 y0, __m256 y1, __m256 y2, __m256 y3)
{
    const __m256 t0 = _mm256_unpacklo_ps(y0, y1);
    const __m256 t1 = _mm256_unpackhi_ps(y0, y1);
    const __m256 t2 = _mm256_unpacklo_ps(y2, y3);
    const __m256 t3 = _mm256_unpackhi_ps(y2, y3);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(u0, u1, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
    _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
    _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// Stores y0..y3 whose lower halves belong to one group of four and upper halves to the
// next, as 32 consecutive floats (stride-4 pass).
inline void storeHalves(float* out, __m256 y0, __m256 y1, __m256 y2, __m256 y3)
{
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(y0, y1, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(y2, y3, 0x20));
    _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(y0, y1, 0x31));
    _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(y2, y3, 0x31));
}

void radix4(const float* xr, const float* xi, float* yr, float* yi, int32_t m4,
                const FftPass& pass, const FftTwiddles& tw)
{
    const int32_t s = pass.stride;
    if (s == 1 || s == 4)
    {
        // Per-element twiddles; the outputs of vector j..j+7 land on 4j .. 4j + 31.
        for (int32_t j = 0; j < m4; j += 8)
        {
            const Butterfly b = radix4Butterfly(loadQuarters(xr, xi, j, m4), _mm256_loadu_ps(tw.w1r + j),
                                                _mm256_loadu_ps(tw.w1i + j), _mm256_loadu_ps(tw.w2r + j),
                                                _mm256_loadu_ps(tw.w2i + j), _mm256_loadu_ps(tw.w3r + j),
                                                _mm256_loadu_ps(tw.w3i + j));
            if (s == 1)
            {
                storeTransposed4x8(yr + 4 * j, b.y0r, b.y1r, b.y2r, b.y3r);
                storeTransposed4x8(yi + 4 * j, b.y0i, b.y1i, b.y2i, b.y3i);
            }
            else
            {
                storeHalves(yr + 4 * j, b.y0r, b.y1r, b.y2r, b.y3r);
                storeHalves(yi + 4 * j, b.y0i, b.y1i, b.y2i, b.y3i);
            }
        }
        return;
    }
    for (int32_t p = 0; p < pass.groups; ++p)
    {
        const __m256 w1r = _mm256_broadcast_ss(tw.w1r + p), w1i = _mm256_broadcast_ss(tw.w1i + p);
        const __m256 w2r = _mm256_broadcast_ss(tw.w2r + p), w2i = _mm256_broadcast_ss(tw.w2i + p);
        const __m256 w3r = _mm256_broadcast_ss(tw.w3r + p), w3i = _mm256_broadcast_ss(tw.w3i + p);
        float* outR = yr + 4 * s * p;
        float* outI = yi + 4 * s * p;
        for (int32_t q = 0; q < s; q += 8)
        {
            const Butterfly b = radix4Butterfly(loadQuarters(xr, xi, p * s + q, m4), w1r, w1i, w2r, w2i, w3r, w3i);
            _mm256_storeu_ps(outR + q, b.y0r);
            _mm256_storeu_ps(outI + q, b.y0i);
            _mm256_storeu_ps(outR + s + q, b.y1r);
            _mm256_storeu_ps(outI + s + q, b.y1i);
            _mm256_storeu_ps(outR + 2 * s + q, b.y2r);
            _mm256_storeu_ps(outI + 2 * s + q, b.y2i);
            _mm256_storeu_ps(outR + 3 * s + q, b.y3r);
            _mm256_storeu_ps(outI + 3 * s + q, b.y3i);
        }
    }
}

inline __m256 reverse8(__m256 v)
{
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// 16 interleaved floats (8 complex values) into their real and imaginary parts.
inline void loadDeinterleaved(const float* src, __m256& re, __m256& im)
{
    const __m256 v0 = _mm256_loadu_ps(src), v1 = _mm256_loadu_ps(src + 8);
    const __m256 lo = _mm256_permute2f128_ps(v0, v1, 0x20);
    const __m256 hi = _mm256_permute2f128_ps(v0, v1, 0x31);
    re = _mm256_shuffle_ps(lo, hi, 0x88);
    im = _mm256_shuffle_ps(lo, hi, 0xDD);
}

inline void storeInterleaved(float* dst, __m256 re, __m256 im)
{
    const __m256 lo = _mm256_unpacklo_ps(re, im);
    const __m256 hi = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// The stride-1 pass from interleaved input: the quarters are deinterleaved in registers.
void firstRadix4(const float* src, float* yr, float* yi, int32_t m4, const FftTwiddles& tw)
{
    for (int32_t j = 0; j < m4; j += 8)
    {
        Quad x;
        loadDeinterleaved(src + 2 * j, x.ar, x.ai);
        loadDeinterleaved(src + 2 * (j + m4), x.br, x.bi);
        loadDeinterleaved(src + 2 * (j + 2 * m4), x.cr, x.ci);
        loadDeinterleaved(src + 2 * (j + 3 * m4), x.dr, x.di);
        const Butterfly b = radix4Butterfly(x, _mm256_loadu_ps(tw.w1r + j), _mm256_loadu_ps(tw.w1i + j),
                                            _mm256_loadu_ps(tw.w2r + j), _mm256_loadu_ps(tw.w2i + j),
                                            _mm256_loadu_ps(tw.w3r + j), _mm256_loadu_ps(tw.w3i + j));
        storeTransposed4x8(yr + 4 * j, b.y0r, b.y1r, b.y2r, b.y3r);
        storeTransposed4x8(yi + 4 * j, b.y0i, b.y1i, b.y2i, b.y3i);
    }
}

// The inverse transform's last pass when it is radix 4: one group (s = M/4), so every
// twiddle is 1. Written straight into the interleaved frame, with the real and imaginary
// parts swapped back (the inverse runs the forward FFT on swapped parts).
void lastRadix4(const float* xr, const float* xi, float* dst, int32_t s)
{
    for (int32_t q = 0; q < s; q += 8)
    {
        const Quad x = loadQuarters(xr, xi, q, s);
        const __m256 apcR = _mm256_add_ps(x.ar, x.cr), apcI = _mm256_add_ps(x.ai, x.ci);
        const __m256 amcR = _mm256_sub_ps(x.ar, x.cr), amcI = _mm256_sub_ps(x.ai, x.ci);
        const __m256 bpdR = _mm256_add_ps(x.br, x.dr), bpdI = _mm256_add_ps(x.bi, x.di);
        const __m256 bmdR = _mm256_sub_ps(x.br, x.dr), bmdI = _mm256_sub_ps(x.bi, x.di);
        storeInterleaved(dst + 2 * q, _mm256_add_ps(apcI, bpdI), _mm256_add_ps(apcR, bpdR));
        storeInterleaved(dst + 2 * (q + s), _mm256_sub_ps(amcI, bmdR), _mm256_add_ps(amcR, bmdI));
        storeInterleaved(dst + 2 * (q + 2 * s), _mm256_sub_ps(apcI, bpdI), _mm256_sub_ps(apcR, bpdR));
        storeInterleaved(dst + 2 * (q + 3 * s), _mm256_add_ps(amcI, bmdR), _mm256_sub_ps(amcR, bmdI));
    }
}

// out[q + s r] = u_r(0) + u_r(1), out[q + s r + 4s] = u_r(0) - u_r(1), written as
// lastRadix4 writes; u_r(p) are the radix-4 outputs of group p, twiddles applied.
inline void storeRadix2OfGroups(float* dst, int32_t q, int32_t s, __m256 u0r, __m256 u0i, __m256 u1r, __m256 u1i)
{
    storeInterleaved(dst + 2 * q, _mm256_add_ps(u0i, u1i), _mm256_add_ps(u0r, u1r));
    storeInterleaved(dst + 2 * (q + 4 * s), _mm256_sub_ps(u0i, u1i), _mm256_sub_ps(u0r, u1r));
}

// The inverse transform's last two passes when log2 M is odd: radix 4 with two groups
// (s = M/8), then radix 2 (stride 4s), in registers and written as lastRadix4 writes.
void lastRadix8(const float* xr, const float* xi, float* dst, int32_t s, const FftTwiddles& tw)
{
    if (s == 4)
    {
        // M = 32: one vector holds both groups (lanes 0-3 group 0, lanes 4-7 group 1), with
        // per-element twiddles; the radix 2 adds the halves.
        const Butterfly b = radix4Butterfly(
            loadQuarters(xr, xi, 0, 8), _mm256_loadu_ps(tw.w1r), _mm256_loadu_ps(tw.w1i), _mm256_loadu_ps(tw.w2r),
            _mm256_loadu_ps(tw.w2i), _mm256_loadu_ps(tw.w3r), _mm256_loadu_ps(tw.w3i));
        // Lanes 0-3 of y0 and y1 (group 0) side by side, and their lanes 4-7 (group 1).
        const auto low = [](__m256 u, __m256 v) { return _mm256_permute2f128_ps(u, v, 0x20); };
        const auto high = [](__m256 u, __m256 v) { return _mm256_permute2f128_ps(u, v, 0x31); };
        const __m256 y01rLow = low(b.y0r, b.y1r), y01rHigh = high(b.y0r, b.y1r);
        const __m256 y01iLow = low(b.y0i, b.y1i), y01iHigh = high(b.y0i, b.y1i);
        const __m256 y23rLow = low(b.y2r, b.y3r), y23rHigh = high(b.y2r, b.y3r);
        const __m256 y23iLow = low(b.y2i, b.y3i), y23iHigh = high(b.y2i, b.y3i);
        storeRadix2OfGroups(dst, 0, 4, y01rLow, y01iLow, y01rHigh, y01iHigh);
        storeRadix2OfGroups(dst, 8, 4, y23rLow, y23iLow, y23rHigh, y23iHigh);
        return;
    }
    // Group 0's twiddles are 1; group 1's are one value each, broadcast.
    const __m256 w1r = _mm256_broadcast_ss(tw.w1r + 1), w1i = _mm256_broadcast_ss(tw.w1i + 1);
    const __m256 w2r = _mm256_broadcast_ss(tw.w2r + 1), w2i = _mm256_broadcast_ss(tw.w2i + 1);
    const __m256 w3r = _mm256_broadcast_ss(tw.w3r + 1), w3i = _mm256_broadcast_ss(tw.w3i + 1);
    const int32_t m4 = 2 * s;
    for (int32_t q = 0; q < s; q += 8)
    {
        const Quad x0 = loadQuarters(xr, xi, q, m4);
        const __m256 apcR = _mm256_add_ps(x0.ar, x0.cr), apcI = _mm256_add_ps(x0.ai, x0.ci);
        const __m256 amcR = _mm256_sub_ps(x0.ar, x0.cr), amcI = _mm256_sub_ps(x0.ai, x0.ci);
        const __m256 bpdR = _mm256_add_ps(x0.br, x0.dr), bpdI = _mm256_add_ps(x0.bi, x0.di);
        const __m256 bmdR = _mm256_sub_ps(x0.br, x0.dr), bmdI = _mm256_sub_ps(x0.bi, x0.di);
        const Butterfly g1 = radix4Butterfly(loadQuarters(xr, xi, s + q, m4), w1r, w1i, w2r, w2i, w3r, w3i);
        storeRadix2OfGroups(dst, q, s, _mm256_add_ps(apcR, bpdR), _mm256_add_ps(apcI, bpdI), g1.y0r, g1.y0i);
        storeRadix2OfGroups(dst, q + s, s, _mm256_add_ps(amcR, bmdI), _mm256_sub_ps(amcI, bmdR), g1.y1r, g1.y1i);
        storeRadix2OfGroups(dst, q + 2 * s, s, _mm256_sub_ps(apcR, bpdR), _mm256_sub_ps(apcI, bpdI), g1.y2r, g1.y2i);
        storeRadix2OfGroups(dst, q + 3 * s, s, _mm256_sub_ps(amcR, bmdI), _mm256_add_ps(amcI, bmdR), g1.y3r, g1.y3i);
    }
}

// Both packing steps work on whole aligned blocks of Z (k = 0, 8, .. below M/2, and their
// mirrors): the FFT passes store Z in aligned vectors just before the forward packing loads
// it, and the first pass loads it so just after the inverse packing stores it, and a vector
// load that straddles two recent stores waits for both to reach the cache instead of taking
// their data directly. At the sizes where latency rules (N = 64, 128) that wait was a tenth
// of the transform.

// Lane t: z[m - k - t], where z[m] stands for z[0] (Z is periodic in M); `front` holds
// z[k .. k + 7]. Two aligned loads rather than one straddling load.
// Lane t: Z[m - k - t] (Z[m] standing for Z[0]), `below` being
// Z[m - k - 8 .. m - k - 1] and `at` Z[m - k .. m - k + 7].
inline __m256 mirrorFrom(__m256 below, __m256 at)
{
    const __m256 reversed = _mm256_permutevar8x32_ps(below, _mm256_setr_epi32(0, 7, 6, 5, 4, 3, 2, 1));
    return _mm256_blend_ps(reversed, at, 0x01);
}

inline __m256 mirrorOf(const float* z, int32_t m, int32_t k, __m256 front)
{
    return mirrorFrom(_mm256_loadu_ps(z + m - k - 8), k == 0 ? front : _mm256_loadu_ps(z + m - k));
}

// Bins k .. k + 7 and their mirrors M - k - 7 .. M - k, from a = Z[k + t] and
// b = Z[M - k - t] in lane t.
inline void storePackedBins(float* dst, int32_t m, int32_t k, __m256 ar, __m256 ai, __m256 br, __m256 bi,
                            const float* cosT, const float* sinT)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 er = _mm256_mul_ps(half, _mm256_add_ps(ar, br));
    const __m256 ei = _mm256_mul_ps(half, _mm256_sub_ps(ai, bi));
    const __m256 orr = _mm256_mul_ps(half, _mm256_add_ps(ai, bi));
    const __m256 oi = _mm256_mul_ps(half, _mm256_sub_ps(br, ar));
    const __m256 c = _mm256_loadu_ps(cosT + k), s = _mm256_loadu_ps(sinT + k);
    const __m256 tr = _mm256_fmadd_ps(c, orr, _mm256_mul_ps(s, oi));
    const __m256 ti = _mm256_fmsub_ps(c, oi, _mm256_mul_ps(s, orr));
    storeInterleaved(dst + 2 * k, _mm256_add_ps(er, tr), _mm256_add_ps(ei, ti));
    storeInterleaved(dst + 2 * (m - k - 7), reverse8(_mm256_sub_ps(er, tr)), reverse8(_mm256_sub_ps(ti, ei)));
}

// Bins k .. k + 7 and their mirrors M - k - 7 .. M - k for k = 0, 8, .. below M/2 (bins 0 and
// M come out of the same formula), then bin M/2.
void postProcess(const float* zr, const float* zi, float* dst, int32_t m, const float* cosT, const float* sinT)
{
    for (int32_t k = 0; k < m / 2; k += 8)
    {
        const __m256 ar = _mm256_loadu_ps(zr + k), ai = _mm256_loadu_ps(zi + k);
        const __m256 br = mirrorOf(zr, m, k, ar), bi = mirrorOf(zi, m, k, ai);
        storePackedBins(dst, m, k, ar, ai, br, bi, cosT, sinT);
    }
    dst[m] = zr[m / 2];
    dst[m + 1] = -zi[m / 2];
    // Exactly 0 even where Z holds an infinity, as the portable path has them.
    dst[1] = 0.0f;
    dst[2 * m + 1] = 0.0f;
}

// postProcess with the closing radix-2 pass folded in, for odd log2 M: Z[i] = x[i] + x[i + s]
// and Z[s + i] = x[i] - x[i + s] (s = M/2) are formed in registers where the packing needs
// them, so Z is never stored.
inline __m256 zLow(const float* x, int32_t i, int32_t s)
{
    return _mm256_add_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(x + i + s));
}

inline __m256 zHigh(const float* x, int32_t i, int32_t s)
{
    return _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(x + i + s));
}

void postProcessRadix2(const float* xr, const float* xi, float* dst, int32_t m, const float* cosT, const float* sinT)
{
    const int32_t s = m / 2;
    for (int32_t k = 0; k < s; k += 8)
    {
        const __m256 ar = zLow(xr, k, s), ai = zLow(xi, k, s);
        const __m256 atR = k == 0 ? ar : zHigh(xr, s - k, s);
        const __m256 atI = k == 0 ? ai : zHigh(xi, s - k, s);
        const __m256 br = mirrorFrom(zHigh(xr, s - k - 8, s), atR);
        const __m256 bi = mirrorFrom(zHigh(xi, s - k - 8, s), atI);
        storePackedBins(dst, m, k, ar, ai, br, bi, cosT, sinT);
    }
    // Bin M/2 is Z[s] = x[0] - x[s].
    dst[m] = xr[0] - xr[s];
    dst[m + 1] = -(xi[0] - xi[s]);
    // Exactly 0 even where Z holds an infinity, as the portable path has them.
    dst[1] = 0.0f;
    dst[2 * m + 1] = 0.0f;
}

// Z[k .. k + 7] and its mirror Z[M - k - 7 .. M - k] for k = 1, 9, .. up to M/2, from the
// bins k + t and M - k - t. The mirror block is aligned; the front block goes out one lane
// later, as the aligned block k - 1 .. k + 6 whose lane 0 is the previous block's last
// value (Z[0], made from bins 0 and M alone, for the first). Z[M/2] is the last block's
// last value, which its mirror block stores.
void preProcess(const float* src, float* zr, float* zi, int32_t m, const float* cosT, const float* sinT)
{
    const __m256i oneLaneLater = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    // The imaginary parts stored in bins 0 and M are not read.
    __m256 carryR = _mm256_set1_ps(src[0] + src[2 * m]);
    __m256 carryI = _mm256_set1_ps(src[0] - src[2 * m]);
    for (int32_t k = 1; k + 7 <= m / 2; k += 8)
    {
        const int32_t mirror = m - k - 7;
        __m256 pr, pi, qr, qi;
        loadDeinterleaved(src + 2 * k, pr, pi);
        loadDeinterleaved(src + 2 * mirror, qr, qi);
        qr = reverse8(qr);
        qi = reverse8(qi);
        const __m256 er = _mm256_add_ps(pr, qr), ei = _mm256_sub_ps(pi, qi);
        const __m256 dr = _mm256_sub_ps(pr, qr), di = _mm256_add_ps(pi, qi);
        const __m256 c = _mm256_loadu_ps(cosT + k), s = _mm256_loadu_ps(sinT + k);
        const __m256 orr = _mm256_fmsub_ps(dr, c, _mm256_mul_ps(di, s));
        const __m256 oi = _mm256_fmadd_ps(dr, s, _mm256_mul_ps(di, c));
        const __m256 frontR = _mm256_permutevar8x32_ps(_mm256_sub_ps(er, oi), oneLaneLater);
        const __m256 frontI = _mm256_permutevar8x32_ps(_mm256_add_ps(ei, orr), oneLaneLater);
        _mm256_storeu_ps(zr + k - 1, _mm256_blend_ps(frontR, carryR, 0x01));
        _mm256_storeu_ps(zi + k - 1, _mm256_blend_ps(frontI, carryI, 0x01));
        carryR = frontR;
        carryI = frontI;
        _mm256_storeu_ps(zr + mirror, reverse8(_mm256_add_ps(er, oi)));
        _mm256_storeu_ps(zi + mirror, reverse8(_mm256_sub_ps(orr, ei)));
    }
}

// M = 32 is the shortest plan whose transposing passes fill whole vectors (M/4 = 8).
constexpr FftKernels kAvx2{InstructionSet::avx2, 32, firstRadix4, radix4, lastRadix4, lastRadix8, postProcess,
                           postProcessRadix2, preProcess};

} // namespace

const FftKernels* avx2FftKernels()
{
    return &kAvx2;
}

} // namespace tovel

#else

namespace tovel
{

// Built without AVX2 (another compiler or target): plans stay on the portable kernels.
const FftKernels* avx2FftKernels()
{
    return nullptr;
}

} // namespace tovel

#endif

// The AVX-512 kernels of the real FFT: the AVX2 kernels' steps on 16 lanes. This file is
// compiled with AVX-512 (F, DQ, BW, VL) enabled and its code runs only on plans that
// FftKernel.cpp built for a processor that has them (CpuFeatures), with M at least the
// table's minimum. Everything but the table getter has internal linkage, so no wide
// instruction reaches baseline code.
//
// Written in intrinsics rather than the network's vector vocabulary: the narrow passes
// transpose in registers and the packing steps reverse and (de)interleave lanes, which
// that vocabulary (load, store, broadcast, arithmetic) cannot express.
//
// The FMA forms round once where the portable kernels round twice, so the paths agree to
// float accuracy, not bit for bit.

#include "signal/FftKernelTable.h"

#include <cstdint>

#if defined(__AVX512F__) && defined(__AVX512DQ__)

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start some results from _mm512_undefined_ps() and the
// compiler then warns that the undefined source "may be used uninitialized"; every lane is
// written. Kept to this file's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace tovel
{

namespace
{

constexpr int32_t kLanes = 16;

struct Butterfly
{
    __m512 y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
};

struct Quad
{
    __m512 ar, ai, br, bi, cr, ci, dr, di;
};

// Inputs j .. j + 15 of the four quarters, from split arrays.
inline Quad loadQuarters(const float* xr, const float* xi, int32_t j, int32_t m4)
{
    return {_mm512_loadu_ps(xr + j),          _mm512_loadu_ps(xi + j),
            _mm512_loadu_ps(xr + j + m4),     _mm512_loadu_ps(xi + j + m4),
            _mm512_loadu_ps(xr + j + 2 * m4), _mm512_loadu_ps(xi + j + 2 * m4),
            _mm512_loadu_ps(xr + j + 3 * m4), _mm512_loadu_ps(xi + j + 3 * m4)};
}

inline Butterfly radix4Butterfly(const Quad& x, __m512 w1r, __m512 w1i, __m512 w2r, __m512 w2i, __m512 w3r, __m512 w3i)
{
    const __m512 ar = x.ar, ai = x.ai, br = x.br, bi = x.bi, cr = x.cr, ci = x.ci, dr = x.dr, di = x.di;
    const __m512 apcR = _mm512_add_ps(ar, cr), apcI = _mm512_add_ps(ai, ci);
    const __m512 amcR = _mm512_sub_ps(ar, cr), amcI = _mm512_sub_ps(ai, ci);
    const __m512 bpdR = _mm512_add_ps(br, dr), bpdI = _mm512_add_ps(bi, di);
    const __m512 bmdR = _mm512_sub_ps(br, dr), bmdI = _mm512_sub_ps(bi, di);
    const __m512 u1r = _mm512_add_ps(amcR, bmdI), u1i = _mm512_sub_ps(amcI, bmdR);
    const __m512 u2r = _mm512_sub_ps(apcR, bpdR), u2i = _mm512_sub_ps(apcI, bpdI);
    const __m512 u3r = _mm512_sub_ps(amcR, bmdI), u3i = _mm512_add_ps(amcI, bmdR);
    Butterfly b;
    b.y0r = _mm512_add_ps(apcR, bpdR);
    b.y0i = _mm512_add_ps(apcI, bpdI);
    b.y1r = _mm512_fmsub_ps(u1r, w1r, _mm512_mul_ps(u1i, w1i));
    b.y1i = _mm512_fmadd_ps(u1r, w1i, _mm512_mul_ps(u1i, w1r));
    b.y2r = _mm512_fmsub_ps(u2r, w2r, _mm512_mul_ps(u2i, w2i));
    b.y2i = _mm512_fmadd_ps(u2r, w2i, _mm512_mul_ps(u2i, w2r));
    b.y3r = _mm512_fmsub_ps(u3r, w3r, _mm512_mul_ps(u3i, w3i));
    b.y3i = _mm512_fmadd_ps(u3r, w3i, _mm512_mul_ps(u3i, w3r));
    return b;
}

// Stores v0..v3 as 64 consecutive floats, 128-bit block L of vector r going to block
// 4 L + r: a 4 x 4 transpose of 128-bit blocks.
inline void storeBlocksTransposed(float* out, __m512 v0, __m512 v1, __m512 v2, __m512 v3)
{
    const __m512 a = _mm512_shuffle_f32x4(v0, v1, 0x44); // v0.0 v0.1 v1.0 v1.1
    const __m512 b = _mm512_shuffle_f32x4(v2, v3, 0x44); // v2.0 v2.1 v3.0 v3.1
    const __m512 c = _mm512_shuffle_f32x4(v0, v1, 0xEE); // v0.2 v0.3 v1.2 v1.3
    const __m512 d = _mm512_shuffle_f32x4(v2, v3, 0xEE); // v2.2 v2.3 v3.2 v3.3
    _mm512_storeu_ps(out, _mm512_shuffle_f32x4(a, b, 0x88));
    _mm512_storeu_ps(out + 16, _mm512_shuffle_f32x4(a, b, 0xDD));
    _mm512_storeu_ps(out + 32, _mm512_shuffle_f32x4(c, d, 0x88));
    _mm512_storeu_ps(out + 48, _mm512_shuffle_f32x4(c, d, 0xDD));
}

// Stores y0..y3 (lane t of each belongs to element 4 (j + t) + r) as 64 consecutive
// floats: a 4 x 4 transpose inside each 128-bit block, then one of the blocks.
inline void storeTransposed4x16(float* out, __m512 y0, __m512 y1, __m512 y2, __m512 y3)
{
    const __m512 t0 = _mm512_unpacklo_ps(y0, y1);
    const __m512 t1 = _mm512_unpackhi_ps(y0, y1);
    const __m512 t2 = _mm512_unpacklo_ps(y2, y3);
    const __m512 t3 = _mm512_unpackhi_ps(y2, y3);
    const __m512 u0 = _mm512_shuffle_ps(t0, t2, 0x44);
    const __m512 u1 = _mm512_shuffle_ps(t0, t2, 0xEE);
    const __m512 u2 = _mm512_shuffle_ps(t1, t3, 0x44);
    const __m512 u3 = _mm512_shuffle_ps(t1, t3, 0xEE);
    storeBlocksTransposed(out, u0, u1, u2, u3);
}

void radix4(const float* xr, const float* xi, float* yr, float* yi, int32_t m4, const FftPass& pass,
            const FftTwiddles& tw)
{
    const int32_t s = pass.stride;
    if (s == 1 || s == 4)
    {
        // Per-element twiddles; the outputs of vector j..j+15 land on 4j .. 4j + 63. With
        // s = 4 each 128-bit block is one group, whose four outputs are runs of 4.
        for (int32_t j = 0; j < m4; j += kLanes)
        {
            const Butterfly b = radix4Butterfly(loadQuarters(xr, xi, j, m4), _mm512_loadu_ps(tw.w1r + j),
                                                _mm512_loadu_ps(tw.w1i + j), _mm512_loadu_ps(tw.w2r + j),
                                                _mm512_loadu_ps(tw.w2i + j), _mm512_loadu_ps(tw.w3r + j),
                                                _mm512_loadu_ps(tw.w3i + j));
            if (s == 1)
            {
                storeTransposed4x16(yr + 4 * j, b.y0r, b.y1r, b.y2r, b.y3r);
                storeTransposed4x16(yi + 4 * j, b.y0i, b.y1i, b.y2i, b.y3i);
            }
            else
            {
                storeBlocksTransposed(yr + 4 * j, b.y0r, b.y1r, b.y2r, b.y3r);
                storeBlocksTransposed(yi + 4 * j, b.y0i, b.y1i, b.y2i, b.y3i);
            }
        }
        return;
    }
    for (int32_t p = 0; p < pass.groups; ++p)
    {
        const __m512 w1r = _mm512_set1_ps(tw.w1r[p]), w1i = _mm512_set1_ps(tw.w1i[p]);
        const __m512 w2r = _mm512_set1_ps(tw.w2r[p]), w2i = _mm512_set1_ps(tw.w2i[p]);
        const __m512 w3r = _mm512_set1_ps(tw.w3r[p]), w3i = _mm512_set1_ps(tw.w3i[p]);
        float* outR = yr + 4 * s * p;
        float* outI = yi + 4 * s * p;
        for (int32_t q = 0; q < s; q += kLanes)
        {
            const Butterfly b = radix4Butterfly(loadQuarters(xr, xi, p * s + q, m4), w1r, w1i, w2r, w2i, w3r, w3i);
            _mm512_storeu_ps(outR + q, b.y0r);
            _mm512_storeu_ps(outI + q, b.y0i);
            _mm512_storeu_ps(outR + s + q, b.y1r);
            _mm512_storeu_ps(outI + s + q, b.y1i);
            _mm512_storeu_ps(outR + 2 * s + q, b.y2r);
            _mm512_storeu_ps(outI + 2 * s + q, b.y2i);
            _mm512_storeu_ps(outR + 3 * s + q, b.y3r);
            _mm512_storeu_ps(outI + 3 * s + q, b.y3i);
        }
    }
}

inline __m512 reverse16(__m512 v)
{
    return _mm512_permutexvar_ps(_mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0), v);
}

// 32 interleaved floats (16 complex values) into their real and imaginary parts.
inline void loadDeinterleaved(const float* src, __m512& re, __m512& im)
{
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512 v0 = _mm512_loadu_ps(src), v1 = _mm512_loadu_ps(src + kLanes);
    re = _mm512_permutex2var_ps(v0, evens, v1);
    im = _mm512_permutex2var_ps(v0, odds, v1);
}

inline void storeInterleaved(float* dst, __m512 re, __m512 im)
{
    const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i high = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    _mm512_storeu_ps(dst, _mm512_permutex2var_ps(re, low, im));
    _mm512_storeu_ps(dst + kLanes, _mm512_permutex2var_ps(re, high, im));
}

// The stride-1 pass from interleaved input: the quarters are deinterleaved in registers.
void firstRadix4(const float* src, float* yr, float* yi, int32_t m4, const FftTwiddles& tw)
{
    for (int32_t j = 0; j < m4; j += 16)
    {
        Quad x;
        loadDeinterleaved(src + 2 * j, x.ar, x.ai);
        loadDeinterleaved(src + 2 * (j + m4), x.br, x.bi);
        loadDeinterleaved(src + 2 * (j + 2 * m4), x.cr, x.ci);
        loadDeinterleaved(src + 2 * (j + 3 * m4), x.dr, x.di);
        const Butterfly b = radix4Butterfly(x, _mm512_loadu_ps(tw.w1r + j), _mm512_loadu_ps(tw.w1i + j),
                                            _mm512_loadu_ps(tw.w2r + j), _mm512_loadu_ps(tw.w2i + j),
                                            _mm512_loadu_ps(tw.w3r + j), _mm512_loadu_ps(tw.w3i + j));
        storeTransposed4x16(yr + 4 * j, b.y0r, b.y1r, b.y2r, b.y3r);
        storeTransposed4x16(yi + 4 * j, b.y0i, b.y1i, b.y2i, b.y3i);
    }
}

// The inverse transform's last pass when it is radix 4: one group (s = M/4), so every
// twiddle is 1. Written straight into the interleaved frame, with the real and imaginary
// parts swapped back (the inverse runs the forward FFT on swapped parts).
void lastRadix4(const float* xr, const float* xi, float* dst, int32_t s)
{
    for (int32_t q = 0; q < s; q += 16)
    {
        const Quad x = loadQuarters(xr, xi, q, s);
        const __m512 apcR = _mm512_add_ps(x.ar, x.cr), apcI = _mm512_add_ps(x.ai, x.ci);
        const __m512 amcR = _mm512_sub_ps(x.ar, x.cr), amcI = _mm512_sub_ps(x.ai, x.ci);
        const __m512 bpdR = _mm512_add_ps(x.br, x.dr), bpdI = _mm512_add_ps(x.bi, x.di);
        const __m512 bmdR = _mm512_sub_ps(x.br, x.dr), bmdI = _mm512_sub_ps(x.bi, x.di);
        storeInterleaved(dst + 2 * q, _mm512_add_ps(apcI, bpdI), _mm512_add_ps(apcR, bpdR));
        storeInterleaved(dst + 2 * (q + s), _mm512_sub_ps(amcI, bmdR), _mm512_add_ps(amcR, bmdI));
        storeInterleaved(dst + 2 * (q + 2 * s), _mm512_sub_ps(apcI, bpdI), _mm512_sub_ps(apcR, bpdR));
        storeInterleaved(dst + 2 * (q + 3 * s), _mm512_add_ps(amcI, bmdR), _mm512_sub_ps(amcR, bmdI));
    }
}

// out[q + s r] = u_r(0) + u_r(1), out[q + s r + 4s] = u_r(0) - u_r(1), written as
// lastRadix4 writes; u_r(p) are the radix-4 outputs of group p, twiddles applied.
inline void storeRadix2OfGroups(float* dst, int32_t q, int32_t s, __m512 u0r, __m512 u0i, __m512 u1r, __m512 u1i)
{
    storeInterleaved(dst + 2 * q, _mm512_add_ps(u0i, u1i), _mm512_add_ps(u0r, u1r));
    storeInterleaved(dst + 2 * (q + 4 * s), _mm512_sub_ps(u0i, u1i), _mm512_sub_ps(u0r, u1r));
}

// The inverse transform's last two passes when log2 M is odd: radix 4 with two groups
// (s = M/8, at least 16 here), then radix 2 (stride 4s), in registers and written as
// lastRadix4 writes.
void lastRadix8(const float* xr, const float* xi, float* dst, int32_t s, const FftTwiddles& tw)
{
    // Group 0's twiddles are 1; group 1's are one value each, broadcast.
    const __m512 w1r = _mm512_set1_ps(tw.w1r[1]), w1i = _mm512_set1_ps(tw.w1i[1]);
    const __m512 w2r = _mm512_set1_ps(tw.w2r[1]), w2i = _mm512_set1_ps(tw.w2i[1]);
    const __m512 w3r = _mm512_set1_ps(tw.w3r[1]), w3i = _mm512_set1_ps(tw.w3i[1]);
    const int32_t m4 = 2 * s;
    for (int32_t q = 0; q < s; q += kLanes)
    {
        const Quad x0 = loadQuarters(xr, xi, q, m4);
        const __m512 apcR = _mm512_add_ps(x0.ar, x0.cr), apcI = _mm512_add_ps(x0.ai, x0.ci);
        const __m512 amcR = _mm512_sub_ps(x0.ar, x0.cr), amcI = _mm512_sub_ps(x0.ai, x0.ci);
        const __m512 bpdR = _mm512_add_ps(x0.br, x0.dr), bpdI = _mm512_add_ps(x0.bi, x0.di);
        const __m512 bmdR = _mm512_sub_ps(x0.br, x0.dr), bmdI = _mm512_sub_ps(x0.bi, x0.di);
        const Butterfly g1 = radix4Butterfly(loadQuarters(xr, xi, s + q, m4), w1r, w1i, w2r, w2i, w3r, w3i);
        storeRadix2OfGroups(dst, q, s, _mm512_add_ps(apcR, bpdR), _mm512_add_ps(apcI, bpdI), g1.y0r, g1.y0i);
        storeRadix2OfGroups(dst, q + s, s, _mm512_add_ps(amcR, bmdI), _mm512_sub_ps(amcI, bmdR), g1.y1r, g1.y1i);
        storeRadix2OfGroups(dst, q + 2 * s, s, _mm512_sub_ps(apcR, bpdR), _mm512_sub_ps(apcI, bpdI), g1.y2r, g1.y2i);
        storeRadix2OfGroups(dst, q + 3 * s, s, _mm512_sub_ps(amcR, bmdI), _mm512_add_ps(amcI, bmdR), g1.y3r, g1.y3i);
    }
}

// Both packing steps work on whole aligned blocks of Z, for the reason given in
// FftKernelAvx2.cpp: a load straddling two recent vector stores waits for both.

// Lane t: z[m - k - t], where z[m] stands for z[0] (Z is periodic in M); `front` holds
// z[k .. k + 15]. Two aligned loads rather than one straddling load.
// Lane t: Z[m - k - t] (Z[m] standing for Z[0]), `below` being
// Z[m - k - 16 .. m - k - 1] and `at` Z[m - k .. m - k + 15].
inline __m512 mirrorFrom(__m512 below, __m512 at)
{
    const __m512i pick = _mm512_setr_epi32(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    return _mm512_permutex2var_ps(below, pick, at);
}

inline __m512 mirrorOf(const float* z, int32_t m, int32_t k, __m512 front)
{
    return mirrorFrom(_mm512_loadu_ps(z + m - k - 16), k == 0 ? front : _mm512_loadu_ps(z + m - k));
}

// Bins k .. k + 15 and their mirrors M - k - 15 .. M - k, from a = Z[k + t] and
// b = Z[M - k - t] in lane t.
inline void storePackedBins(float* dst, int32_t m, int32_t k, __m512 ar, __m512 ai, __m512 br, __m512 bi,
                            const float* cosT, const float* sinT)
{
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 er = _mm512_mul_ps(half, _mm512_add_ps(ar, br));
    const __m512 ei = _mm512_mul_ps(half, _mm512_sub_ps(ai, bi));
    const __m512 orr = _mm512_mul_ps(half, _mm512_add_ps(ai, bi));
    const __m512 oi = _mm512_mul_ps(half, _mm512_sub_ps(br, ar));
    const __m512 c = _mm512_loadu_ps(cosT + k), s = _mm512_loadu_ps(sinT + k);
    const __m512 tr = _mm512_fmadd_ps(c, orr, _mm512_mul_ps(s, oi));
    const __m512 ti = _mm512_fmsub_ps(c, oi, _mm512_mul_ps(s, orr));
    storeInterleaved(dst + 2 * k, _mm512_add_ps(er, tr), _mm512_add_ps(ei, ti));
    storeInterleaved(dst + 2 * (m - k - 15), reverse16(_mm512_sub_ps(er, tr)), reverse16(_mm512_sub_ps(ti, ei)));
}

// Bins k .. k + 15 and their mirrors M - k - 15 .. M - k for k = 0, 16, .. below M/2 (bins
// 0 and M come out of the same formula), then bin M/2.
void postProcess(const float* zr, const float* zi, float* dst, int32_t m, const float* cosT, const float* sinT)
{
    for (int32_t k = 0; k < m / 2; k += kLanes)
    {
        const __m512 ar = _mm512_loadu_ps(zr + k), ai = _mm512_loadu_ps(zi + k);
        const __m512 br = mirrorOf(zr, m, k, ar), bi = mirrorOf(zi, m, k, ai);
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
inline __m512 zLow(const float* x, int32_t i, int32_t s)
{
    return _mm512_add_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(x + i + s));
}

inline __m512 zHigh(const float* x, int32_t i, int32_t s)
{
    return _mm512_sub_ps(_mm512_loadu_ps(x + i), _mm512_loadu_ps(x + i + s));
}

void postProcessRadix2(const float* xr, const float* xi, float* dst, int32_t m, const float* cosT, const float* sinT)
{
    const int32_t s = m / 2;
    for (int32_t k = 0; k < s; k += kLanes)
    {
        const __m512 ar = zLow(xr, k, s), ai = zLow(xi, k, s);
        const __m512 atR = k == 0 ? ar : zHigh(xr, s - k, s);
        const __m512 atI = k == 0 ? ai : zHigh(xi, s - k, s);
        const __m512 br = mirrorFrom(zHigh(xr, s - k - 16, s), atR);
        const __m512 bi = mirrorFrom(zHigh(xi, s - k - 16, s), atI);
        storePackedBins(dst, m, k, ar, ai, br, bi, cosT, sinT);
    }
    // Bin M/2 is Z[s] = x[0] - x[s].
    dst[m] = xr[0] - xr[s];
    dst[m + 1] = -(xi[0] - xi[s]);
    // Exactly 0 even where Z holds an infinity, as the portable path has them.
    dst[1] = 0.0f;
    dst[2 * m + 1] = 0.0f;
}

// Z[k .. k + 15] and its mirror Z[M - k - 15 .. M - k] for k = 1, 17, .. up to M/2; the
// front block goes out one lane later, aligned, as in FftKernelAvx2.cpp.
void preProcess(const float* src, float* zr, float* zi, int32_t m, const float* cosT, const float* sinT)
{
    // Lane 0 from the previous block's lane 15, lane t > 0 from this block's lane t - 1.
    const __m512i oneLaneLater = _mm512_setr_epi32(31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    // The imaginary parts stored in bins 0 and M are not read.
    __m512 previousR = _mm512_set1_ps(src[0] + src[2 * m]);
    __m512 previousI = _mm512_set1_ps(src[0] - src[2 * m]);
    for (int32_t k = 1; k + kLanes - 1 <= m / 2; k += kLanes)
    {
        const int32_t mirror = m - k - (kLanes - 1);
        __m512 pr, pi, qr, qi;
        loadDeinterleaved(src + 2 * k, pr, pi);
        loadDeinterleaved(src + 2 * mirror, qr, qi);
        qr = reverse16(qr);
        qi = reverse16(qi);
        const __m512 er = _mm512_add_ps(pr, qr), ei = _mm512_sub_ps(pi, qi);
        const __m512 dr = _mm512_sub_ps(pr, qr), di = _mm512_add_ps(pi, qi);
        const __m512 c = _mm512_loadu_ps(cosT + k), s = _mm512_loadu_ps(sinT + k);
        const __m512 orr = _mm512_fmsub_ps(dr, c, _mm512_mul_ps(di, s));
        const __m512 oi = _mm512_fmadd_ps(dr, s, _mm512_mul_ps(di, c));
        const __m512 frontR = _mm512_sub_ps(er, oi);
        const __m512 frontI = _mm512_add_ps(ei, orr);
        _mm512_storeu_ps(zr + k - 1, _mm512_permutex2var_ps(frontR, oneLaneLater, previousR));
        _mm512_storeu_ps(zi + k - 1, _mm512_permutex2var_ps(frontI, oneLaneLater, previousI));
        previousR = frontR;
        previousI = frontI;
        _mm512_storeu_ps(zr + mirror, reverse16(_mm512_add_ps(er, oi)));
        _mm512_storeu_ps(zi + mirror, reverse16(_mm512_sub_ps(orr, ei)));
    }
}

// M = 64 is the shortest plan whose transposing passes fill whole vectors (M/4 = 16).
constexpr FftKernels kAvx512{InstructionSet::avx512, 64, firstRadix4, radix4, lastRadix4, lastRadix8, postProcess,
                             postProcessRadix2, preProcess};

} // namespace

const FftKernels* avx512FftKernels()
{
    return &kAvx512;
}

} // namespace tovel

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#else

namespace tovel
{

// Built without AVX-512 (another compiler or target): plans stay on the narrower kernels.
const FftKernels* avx512FftKernels()
{
    return nullptr;
}

} // namespace tovel

#endif

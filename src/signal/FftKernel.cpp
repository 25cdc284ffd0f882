#include "signal/FftKernel.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVEL_FFT_AVX2 1
#include <immintrin.h>
#else
#define TOVEL_FFT_AVX2 0
#endif

// How the transform is computed
// -----------------------------
// A real frame x of N = 2M samples is read as M complex values z[n] = x[2n] + i x[2n+1]
// (the packed input already has that layout). One complex FFT of size M gives Z, and a
// post-processing pass splits Z into the spectra of the even and odd samples and combines
// them into the N/2 + 1 bins X[k]. The inverse runs the same steps backwards: a
// pre-processing pass builds Z from X, one complex FFT, and the result is interleaved
// into the frame. The inverse complex FFT is the forward one with real and imaginary
// arrays swapped on the way in and out (swap(z) = i conj(z)), so only one FFT exists.
//
// The complex FFT is a Stockham autosort FFT (decimation in frequency) on split arrays
// (all real parts, then all imaginary parts), ping-ponging between two halves of the work
// buffer: radix-4 passes, then one radix-2 pass when log2 M is odd. Pass t with stride s
// (s = 4^t) and m = M / (4 s) butterfly groups reads
//     a, b, c, d = x[j], x[j + M/4], x[j + M/2], x[j + 3M/4],   j = p s + q,
// and writes y[q + s (4p + r)] for r = 0..3, multiplied by W^(r p) of size 4m.
// Reads are always contiguous in j; writes are contiguous in runs of s, so the wide path
// transposes in registers in the two passes where s is narrower than a vector (s = 1, 4).
//
// Plan memory (specMemory, aligned to 64 bytes inside the caller's block):
//     [ RealFftSpec header | post twiddles cos, sin (M/2 + 1 each) | pass 0 twiddles | ... ]
// Each radix-4 pass keeps six float arrays w1r, w1i, w2r, w2i, w3r, w3i. For s < 8 they
// are indexed by j (each value repeated s times, so the wide path loads them whole); for
// s >= 8 by p (the wide path broadcasts one value over the run of s). Every array starts
// on a 64-byte boundary.
//
// Work buffer: four float arrays of M (two split complex arrays), 64-byte aligned.
// Set-up buffer: cos and sin of 2 pi k / N in double for k = 0..N-1; every twiddle is
// one of them, rounded to float once.

namespace tovel
{

namespace
{

// log2 M <= 23: eleven radix-4 passes and one radix-2 pass at most.
constexpr int kMaxPasses = 12;
constexpr int32_t kAlign = 64;
constexpr int32_t kFloatsPerAlign = kAlign / static_cast<int32_t>(sizeof(float));
// Below this stride the twiddle arrays are stored per element rather than per group.
constexpr int32_t kExpandBelowStride = 8;

struct FftPass
{
    int32_t radix;  // 4 or 2
    int32_t stride; // s
    int32_t groups; // m
    int32_t twiddleOffset; // floats from the table start; radix-4 passes only
    int32_t twiddleLength; // length of each of the six arrays (rounded up to 64 bytes)
};

int32_t roundUpFloats(int32_t count)
{
    return (count + kFloatsPerAlign - 1) / kFloatsPerAlign * kFloatsPerAlign;
}

uint8_t* alignUp(uint8_t* p)
{
    const auto address = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (address + kAlign - 1) / kAlign * kAlign;
    return p + (aligned - address);
}

bool orderValid(int order)
{
    return order >= 1 && order <= kFftMaxOrder;
}

} // namespace

struct RealFftSpec
{
    int32_t order;
    int32_t halfLength; // M
    int32_t numPasses;
    FftCodePath path;
    int32_t postOffset; // floats from the table start: cos[M/2 + 1], then sin at postOffset + postLength
    int32_t postLength;
    FftPass passes[kMaxPasses];

    const float* table() const { return reinterpret_cast<const float*>(this) + kTableStartFloats; }
    float* table() { return reinterpret_cast<float*>(this) + kTableStartFloats; }

    static constexpr int32_t kTableStartFloats = 128; // the header fits in 512 bytes
};

static_assert(sizeof(RealFftSpec) <= RealFftSpec::kTableStartFloats * sizeof(float));

namespace
{

// The pass layout and table size for an order, shared by the size query and the set-up.
int32_t layoutPasses(int order, RealFftSpec& spec)
{
    const int32_t m = int32_t{1} << (order - 1);
    spec.order = order;
    spec.halfLength = m;
    spec.postLength = roundUpFloats(m / 2 + 1);
    spec.postOffset = 0;
    int32_t tableFloats = 2 * spec.postLength;
    int32_t passes = 0;
    int32_t stride = 1;
    int32_t remaining = m; // length of the sub-transforms still to split
    while (remaining >= 4)
    {
        FftPass& pass = spec.passes[passes++];
        pass.radix = 4;
        pass.stride = stride;
        pass.groups = remaining / 4;
        pass.twiddleLength = roundUpFloats(stride < kExpandBelowStride ? m / 4 : pass.groups);
        pass.twiddleOffset = tableFloats;
        tableFloats += 6 * pass.twiddleLength;
        stride *= 4;
        remaining /= 4;
    }
    if (remaining == 2)
    {
        FftPass& pass = spec.passes[passes++];
        pass.radix = 2;
        pass.stride = stride;
        pass.groups = 1;
        pass.twiddleOffset = 0;
        pass.twiddleLength = 0;
    }
    spec.numPasses = passes;
    return tableFloats;
}

int32_t specBytesFor(int order)
{
    RealFftSpec layout{};
    const int32_t tableFloats = layoutPasses(order, layout);
    return (RealFftSpec::kTableStartFloats + tableFloats) * static_cast<int32_t>(sizeof(float)) + kAlign;
}

// cos and sin of 2 pi k / n, reduced to the first octant so that quarter turns are exact.
void unitRoot(int64_t k, int64_t n, double& c, double& s)
{
    constexpr double kHalfPi = 1.5707963267948966;
    const int64_t quarterUnits = 4 * (k % n); // angle in units of (pi / 2) / n
    const int64_t quadrant = quarterUnits / n;
    const int64_t rest = quarterUnits - quadrant * n;
    double c0;
    double s0;
    if (2 * rest <= n)
    {
        const double angle = kHalfPi * static_cast<double>(rest) / static_cast<double>(n);
        c0 = std::cos(angle);
        s0 = std::sin(angle);
    }
    else
    {
        const double angle = kHalfPi * static_cast<double>(n - rest) / static_cast<double>(n);
        c0 = std::sin(angle);
        s0 = std::cos(angle);
    }
    switch (quadrant)
    {
    case 0: c = c0; s = s0; break;
    case 1: c = -s0; s = c0; break;
    case 2: c = -c0; s = -s0; break;
    default: c = s0; s = -c0; break;
    }
}

void buildTables(RealFftSpec& spec, double* roots)
{
    const int32_t m = spec.halfLength;
    const int32_t n = 2 * m;
    double* cosTable = roots;
    double* sinTable = roots + n;
    for (int32_t k = 0; k < n; ++k)
        unitRoot(k, n, cosTable[k], sinTable[k]);

    float* table = spec.table();
    float* postCos = table + spec.postOffset;
    float* postSin = postCos + spec.postLength;
    for (int32_t k = 0; k <= m / 2; ++k)
    {
        postCos[k] = static_cast<float>(cosTable[k]);
        postSin[k] = static_cast<float>(sinTable[k]);
    }

    for (int32_t t = 0; t < spec.numPasses; ++t)
    {
        const FftPass& pass = spec.passes[t];
        if (pass.radix != 4)
            continue;
        const int32_t s = pass.stride;
        const bool perElement = s < kExpandBelowStride;
        const int32_t count = perElement ? m / 4 : pass.groups;
        float* w = table + pass.twiddleOffset;
        for (int32_t e = 1; e <= 3; ++e)
        {
            float* wr = w + (2 * (e - 1)) * pass.twiddleLength;
            float* wi = wr + pass.twiddleLength;
            for (int32_t idx = 0; idx < count; ++idx)
            {
                const int64_t p = perElement ? idx / s : idx;
                // W_(4m)^(e p) = W_N^(2 s e p); W_N^k = cos - i sin.
                const int64_t k = 2 * static_cast<int64_t>(s) * e * p;
                wr[idx] = static_cast<float>(cosTable[k]);
                wi[idx] = static_cast<float>(-sinTable[k]);
            }
        }
    }
}

struct Twiddles
{
    const float* w1r;
    const float* w1i;
    const float* w2r;
    const float* w2i;
    const float* w3r;
    const float* w3i;
};

Twiddles twiddlesOf(const RealFftSpec& spec, const FftPass& pass)
{
    const float* w = spec.table() + pass.twiddleOffset;
    const int32_t l = pass.twiddleLength;
    return {w, w + l, w + 2 * l, w + 3 * l, w + 4 * l, w + 5 * l};
}

// ---- Plain path -------------------------------------------------------------------

// One radix-4 butterfly: inputs at j + r m4, outputs at out + r s, twiddles w1..w3.
inline void butterflyPlain(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                           float* __restrict yi, int32_t j, int32_t m4, int32_t out, int32_t s, float w1r,
                           float w1i, float w2r, float w2i, float w3r, float w3i)
{
    const float ar = xr[j], ai = xi[j];
    const float br = xr[j + m4], bi = xi[j + m4];
    const float cr = xr[j + 2 * m4], ci = xi[j + 2 * m4];
    const float dr = xr[j + 3 * m4], di = xi[j + 3 * m4];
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
template <int32_t S>
void narrowRadix4Plain(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                       float* __restrict yi, int32_t m4, const Twiddles& tw)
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
            butterflyPlain(xr, xi, yr, yi, j, m4, 4 * j0 + q, S, tw.w1r[j], tw.w1i[j], tw.w2r[j], tw.w2i[j],
                           tw.w3r[j], tw.w3i[j]);
        }
    }
}

void radix4Plain(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                 float* __restrict yi, int32_t m4, const FftPass& pass, const Twiddles& tw)
{
    const int32_t s = pass.stride;
    if (s == 1)
    {
        narrowRadix4Plain<1>(xr, xi, yr, yi, m4, tw);
        return;
    }
    if (s == 4)
    {
        narrowRadix4Plain<4>(xr, xi, yr, yi, m4, tw);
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

// The closing radix-2 pass (m = 1, no twiddles).
void radix2Plain(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                 float* __restrict yi, int32_t s)
{
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
    for (int32_t q = 0; q < s; ++q)
    {
        const float ar = xr[q], ai = xi[q], br = xr[q + s], bi = xi[q + s];
        yr[q] = ar + br;
        yi[q] = ai + bi;
        yr[q + s] = ar - br;
        yi[q + s] = ai - bi;
    }
}

void deinterleavePlain(const float* __restrict src, float* __restrict re, float* __restrict im, int32_t count)
{
    for (int32_t n = 0; n < count; ++n)
    {
        re[n] = src[2 * n];
        im[n] = src[2 * n + 1];
    }
}

void interleavePlain(const float* __restrict re, const float* __restrict im, float* __restrict dst, int32_t count)
{
    for (int32_t n = 0; n < count; ++n)
    {
        dst[2 * n] = re[n];
        dst[2 * n + 1] = im[n];
    }
}

// Bins kBegin .. kEnd - 1 (1 <= k <= M/2) and their mirrors M - k, from Z.
void postProcessPlain(const float* __restrict zr, const float* __restrict zi, float* __restrict dst, int32_t m, const float* cosT,
                      const float* sinT, int32_t kBegin, int32_t kEnd)
{
    for (int32_t k = kBegin; k < kEnd; ++k)
    {
        const float ar = zr[k], ai = zi[k];
        const float br = zr[m - k], bi = zi[m - k];
        const float er = 0.5f * (ar + br), ei = 0.5f * (ai - bi);
        const float orr = 0.5f * (ai + bi), oi = 0.5f * (br - ar);
        const float c = cosT[k], s = sinT[k];
        const float tr = c * orr + s * oi, ti = c * oi - s * orr;
        dst[2 * (m - k)] = er - tr;
        dst[2 * (m - k) + 1] = ti - ei;
        dst[2 * k] = er + tr;
        dst[2 * k + 1] = ei + ti;
    }
}

// Z[k] and Z[M - k] for kBegin <= k < kEnd (1 <= k <= M/2), from the packed bins.
void preProcessPlain(const float* __restrict src, float* __restrict zr, float* __restrict zi, int32_t m, const float* cosT, const float* sinT,
                     int32_t kBegin, int32_t kEnd)
{
    for (int32_t k = kBegin; k < kEnd; ++k)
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

// ---- AVX2 path --------------------------------------------------------------------

#if TOVEL_FFT_AVX2

#define TOVEL_AVX2_TARGET __attribute__((target("avx2,fma")))

struct Butterfly
{
    __m256 y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
};

TOVEL_AVX2_TARGET inline Butterfly radix4Butterfly(const float* xr, const float* xi, int32_t j, int32_t m4,
                                                   __m256 w1r, __m256 w1i, __m256 w2r, __m256 w2i, __m256 w3r,
                                                   __m256 w3i)
{
    const __m256 ar = _mm256_loadu_ps(xr + j), ai = _mm256_loadu_ps(xi + j);
    const __m256 br = _mm256_loadu_ps(xr + j + m4), bi = _mm256_loadu_ps(xi + j + m4);
    const __m256 cr = _mm256_loadu_ps(xr + j + 2 * m4), ci = _mm256_loadu_ps(xi + j + 2 * m4);
    const __m256 dr = _mm256_loadu_ps(xr + j + 3 * m4), di = _mm256_loadu_ps(xi + j + 3 * m4);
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
TOVEL_AVX2_TARGET inline void storeTransposed4x8(float* out, __m256 y0, __m256 y1, __m256 y2, __m256 y3)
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
TOVEL_AVX2_TARGET inline void storeHalves(float* out, __m256 y0, __m256 y1, __m256 y2, __m256 y3)
{
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(y0, y1, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(y2, y3, 0x20));
    _mm256_storeu_ps(out + 16, _mm256_permute2f128_ps(y0, y1, 0x31));
    _mm256_storeu_ps(out + 24, _mm256_permute2f128_ps(y2, y3, 0x31));
}

TOVEL_AVX2_TARGET void radix4Avx2(const float* xr, const float* xi, float* yr, float* yi, int32_t m4,
                                  const FftPass& pass, const Twiddles& tw)
{
    const int32_t s = pass.stride;
    if (s == 1 || s == 4)
    {
        // Per-element twiddles; the outputs of vector j..j+7 land on 4j .. 4j + 31.
        for (int32_t j = 0; j < m4; j += 8)
        {
            const Butterfly b = radix4Butterfly(
                xr, xi, j, m4, _mm256_loadu_ps(tw.w1r + j), _mm256_loadu_ps(tw.w1i + j), _mm256_loadu_ps(tw.w2r + j),
                _mm256_loadu_ps(tw.w2i + j), _mm256_loadu_ps(tw.w3r + j), _mm256_loadu_ps(tw.w3i + j));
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
            const Butterfly b = radix4Butterfly(xr, xi, p * s + q, m4, w1r, w1i, w2r, w2i, w3r, w3i);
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

TOVEL_AVX2_TARGET void radix2Avx2(const float* xr, const float* xi, float* yr, float* yi, int32_t s)
{
    for (int32_t q = 0; q < s; q += 8)
    {
        const __m256 ar = _mm256_loadu_ps(xr + q), ai = _mm256_loadu_ps(xi + q);
        const __m256 br = _mm256_loadu_ps(xr + q + s), bi = _mm256_loadu_ps(xi + q + s);
        _mm256_storeu_ps(yr + q, _mm256_add_ps(ar, br));
        _mm256_storeu_ps(yi + q, _mm256_add_ps(ai, bi));
        _mm256_storeu_ps(yr + q + s, _mm256_sub_ps(ar, br));
        _mm256_storeu_ps(yi + q + s, _mm256_sub_ps(ai, bi));
    }
}

TOVEL_AVX2_TARGET inline __m256 reverse8(__m256 v)
{
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// 16 interleaved floats (8 complex values) into their real and imaginary parts.
TOVEL_AVX2_TARGET inline void loadDeinterleaved(const float* src, __m256& re, __m256& im)
{
    const __m256 v0 = _mm256_loadu_ps(src), v1 = _mm256_loadu_ps(src + 8);
    const __m256 lo = _mm256_permute2f128_ps(v0, v1, 0x20);
    const __m256 hi = _mm256_permute2f128_ps(v0, v1, 0x31);
    re = _mm256_shuffle_ps(lo, hi, 0x88);
    im = _mm256_shuffle_ps(lo, hi, 0xDD);
}

TOVEL_AVX2_TARGET inline void storeInterleaved(float* dst, __m256 re, __m256 im)
{
    const __m256 lo = _mm256_unpacklo_ps(re, im);
    const __m256 hi = _mm256_unpackhi_ps(re, im);
    _mm256_storeu_ps(dst, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(dst + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// count a multiple of 8
TOVEL_AVX2_TARGET void deinterleaveAvx2(const float* src, float* re, float* im, int32_t count)
{
    for (int32_t n = 0; n < count; n += 8)
    {
        __m256 r, i;
        loadDeinterleaved(src + 2 * n, r, i);
        _mm256_storeu_ps(re + n, r);
        _mm256_storeu_ps(im + n, i);
    }
}

TOVEL_AVX2_TARGET void interleaveAvx2(const float* re, const float* im, float* dst, int32_t count)
{
    for (int32_t n = 0; n < count; n += 8)
        storeInterleaved(dst + 2 * n, _mm256_loadu_ps(re + n), _mm256_loadu_ps(im + n));
}

// Bins k .. k + 7 and their mirrors for every whole block of 8 in [1, M/2); returns the
// first k left for the plain loop.
TOVEL_AVX2_TARGET int32_t postProcessAvx2(const float* zr, const float* zi, float* dst, int32_t m,
                                          const float* cosT, const float* sinT)
{
    const __m256 half = _mm256_set1_ps(0.5f);
    int32_t k = 1;
    for (; k + 8 <= m / 2; k += 8)
    {
        const int32_t mirror = m - k - 7;
        const __m256 ar = _mm256_loadu_ps(zr + k), ai = _mm256_loadu_ps(zi + k);
        const __m256 br = reverse8(_mm256_loadu_ps(zr + mirror)), bi = reverse8(_mm256_loadu_ps(zi + mirror));
        const __m256 er = _mm256_mul_ps(half, _mm256_add_ps(ar, br));
        const __m256 ei = _mm256_mul_ps(half, _mm256_sub_ps(ai, bi));
        const __m256 orr = _mm256_mul_ps(half, _mm256_add_ps(ai, bi));
        const __m256 oi = _mm256_mul_ps(half, _mm256_sub_ps(br, ar));
        const __m256 c = _mm256_loadu_ps(cosT + k), s = _mm256_loadu_ps(sinT + k);
        const __m256 tr = _mm256_fmadd_ps(c, orr, _mm256_mul_ps(s, oi));
        const __m256 ti = _mm256_fmsub_ps(c, oi, _mm256_mul_ps(s, orr));
        storeInterleaved(dst + 2 * k, _mm256_add_ps(er, tr), _mm256_add_ps(ei, ti));
        storeInterleaved(dst + 2 * mirror, reverse8(_mm256_sub_ps(er, tr)), reverse8(_mm256_sub_ps(ti, ei)));
    }
    return k;
}

TOVEL_AVX2_TARGET int32_t preProcessAvx2(const float* src, float* zr, float* zi, int32_t m, const float* cosT,
                                         const float* sinT)
{
    int32_t k = 1;
    for (; k + 8 <= m / 2; k += 8)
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
        _mm256_storeu_ps(zr + k, _mm256_sub_ps(er, oi));
        _mm256_storeu_ps(zi + k, _mm256_add_ps(ei, orr));
        _mm256_storeu_ps(zr + mirror, reverse8(_mm256_add_ps(er, oi)));
        _mm256_storeu_ps(zi + mirror, reverse8(_mm256_sub_ps(orr, ei)));
    }
    return k;
}

bool cpuHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#endif // TOVEL_FFT_AVX2

// The wide path needs every pass's vector loop to cover its range exactly: M/4 a
// multiple of 8 for the transposing passes, s a multiple of 8 for the others.
constexpr int32_t kMinimumWideHalfLength = 32;

bool useWide(const RealFftSpec& spec)
{
    return spec.path == FftCodePath::avx2 && spec.halfLength >= kMinimumWideHalfLength;
}

// Runs the complex FFT of size M from (re, im) using (re2, im2) as the other half of the
// ping-pong; returns which pair holds the result (false: the first).
bool runPasses(const RealFftSpec& spec, float* re, float* im, float* re2, float* im2)
{
    const int32_t m4 = spec.halfLength / 4;
    const bool wide = useWide(spec);
    bool inSecond = false;
    for (int32_t t = 0; t < spec.numPasses; ++t)
    {
        const FftPass& pass = spec.passes[t];
        const float* xr = inSecond ? re2 : re;
        const float* xi = inSecond ? im2 : im;
        float* yr = inSecond ? re : re2;
        float* yi = inSecond ? im : im2;
        if (pass.radix == 4)
        {
            const Twiddles tw = twiddlesOf(spec, pass);
#if TOVEL_FFT_AVX2
            if (wide)
                radix4Avx2(xr, xi, yr, yi, m4, pass, tw);
            else
#endif
                radix4Plain(xr, xi, yr, yi, m4, pass, tw);
        }
        else
        {
#if TOVEL_FFT_AVX2
            if (wide)
                radix2Avx2(xr, xi, yr, yi, pass.stride);
            else
#endif
                radix2Plain(xr, xi, yr, yi, pass.stride);
        }
        inSecond = !inSecond;
    }
    (void)wide;
    return inSecond;
}

struct WorkArrays
{
    float* re;
    float* im;
    float* re2;
    float* im2;
};

WorkArrays workArraysOf(const RealFftSpec& spec, uint8_t* work)
{
    auto* base = reinterpret_cast<float*>(alignUp(work));
    const int32_t m = roundUpFloats(spec.halfLength);
    return {base, base + m, base + 2 * m, base + 3 * m};
}

VectorStatus checkSizeQuery(int order, int flag)
{
    if (!orderValid(order) || flag != kFftNoScaling)
        return status::sizeError;
    return status::ok;
}

} // namespace

bool realFftPathSupported(FftCodePath path)
{
    switch (path)
    {
    case FftCodePath::plain:
        return true;
    case FftCodePath::avx2:
#if TOVEL_FFT_AVX2
        return cpuHasAvx2();
#else
        return false;
#endif
    }
    return false;
}

FftCodePath realFftFastestPath()
{
    return realFftPathSupported(FftCodePath::avx2) ? FftCodePath::avx2 : FftCodePath::plain;
}

VectorStatus realFftGetSize(int order, int flag, int hint, int* specSize, int* specBufferSize, int* workSize)
{
    (void)hint;
    if (specSize == nullptr || specBufferSize == nullptr || workSize == nullptr)
        return status::nullPointer;
    if (const VectorStatus bad = checkSizeQuery(order, flag); bad != status::ok)
        return bad;
    const int32_t n = int32_t{1} << order;
    const int32_t m = roundUpFloats(n / 2);
    *specSize = specBytesFor(order);
    *specBufferSize = 2 * n * static_cast<int32_t>(sizeof(double));
    *workSize = 4 * m * static_cast<int32_t>(sizeof(float)) + kAlign;
    return status::ok;
}

VectorStatus realFftInitOnPath(RealFftSpec** spec, int order, FftCodePath path, uint8_t* specMemory,
                               uint8_t* specBuffer)
{
    if (spec == nullptr || specMemory == nullptr || specBuffer == nullptr)
        return status::nullPointer;
    if (!orderValid(order))
        return status::sizeError;
    if (!realFftPathSupported(path))
        return status::cpuNotSupported;
    auto* built = reinterpret_cast<RealFftSpec*>(alignUp(specMemory));
    layoutPasses(order, *built);
    built->path = path;
    buildTables(*built, reinterpret_cast<double*>(specBuffer));
    *spec = built;
    return status::ok;
}

VectorStatus realFftInit(RealFftSpec** spec, int order, int flag, int hint, uint8_t* specMemory,
                         uint8_t* specBuffer)
{
    (void)hint;
    if (spec == nullptr || specMemory == nullptr || specBuffer == nullptr)
        return status::nullPointer;
    if (const VectorStatus bad = checkSizeQuery(order, flag); bad != status::ok)
        return bad;
    return realFftInitOnPath(spec, order, realFftFastestPath(), specMemory, specBuffer);
}

VectorStatus realFftForward(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work)
{
    if (src == nullptr || dst == nullptr || spec == nullptr || work == nullptr)
        return status::nullPointer;
    const int32_t m = spec->halfLength;
    const WorkArrays w = workArraysOf(*spec, work);
    const bool wide = useWide(*spec);

#if TOVEL_FFT_AVX2
    if (wide)
        deinterleaveAvx2(src, w.re, w.im, m);
    else
#endif
        deinterleavePlain(src, w.re, w.im, m);

    const bool inSecond = runPasses(*spec, w.re, w.im, w.re2, w.im2);
    const float* zr = inSecond ? w.re2 : w.re;
    const float* zi = inSecond ? w.im2 : w.im;

    const float* cosT = spec->table() + spec->postOffset;
    const float* sinT = cosT + spec->postLength;
    const float r0 = zr[0], i0 = zi[0];
    int32_t k = 1;
#if TOVEL_FFT_AVX2
    if (wide)
        k = postProcessAvx2(zr, zi, dst, m, cosT, sinT);
#endif
    postProcessPlain(zr, zi, dst, m, cosT, sinT, k, m / 2 + 1);
    dst[0] = r0 + i0;
    dst[1] = 0.0f;
    dst[2 * m] = r0 - i0;
    dst[2 * m + 1] = 0.0f;
    (void)wide;
    return status::ok;
}

VectorStatus realFftInverse(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work)
{
    if (src == nullptr || dst == nullptr || spec == nullptr || work == nullptr)
        return status::nullPointer;
    const int32_t m = spec->halfLength;
    const WorkArrays w = workArraysOf(*spec, work);
    const bool wide = useWide(*spec);

    const float* cosT = spec->table() + spec->postOffset;
    const float* sinT = cosT + spec->postLength;
    // The imaginary parts stored in bins 0 and M are not read.
    const float x0 = src[0], xm = src[2 * m];
    int32_t k = 1;
#if TOVEL_FFT_AVX2
    if (wide)
        k = preProcessAvx2(src, w.re, w.im, m, cosT, sinT);
#endif
    preProcessPlain(src, w.re, w.im, m, cosT, sinT, k, m / 2 + 1);
    w.re[0] = x0 + xm;
    w.im[0] = x0 - xm;

    // Inverse through the forward FFT: swap real and imaginary arrays in and out.
    const bool inSecond = runPasses(*spec, w.im, w.re, w.im2, w.re2);
    const float* yr = inSecond ? w.re2 : w.re;
    const float* yi = inSecond ? w.im2 : w.im;
#if TOVEL_FFT_AVX2
    if (wide)
        interleaveAvx2(yr, yi, dst, m);
    else
#endif
        interleavePlain(yr, yi, dst, m);
    (void)wide;
    return status::ok;
}

} // namespace tovel

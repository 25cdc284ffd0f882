#include "signal/FftKernel.h"

#include "signal/CpuFeatures.h"
#include "signal/FftKernelTable.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>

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
// buffer: radix-4 passes, then one radix-2 pass when log2 M is odd (never run on its own:
// the forward packing and the inverse's last radix-4 pass take it in). Pass t with stride s
// (s = 4^t) and m = M / (4 s) butterfly groups reads
//     a, b, c, d = x[j], x[j + M/4], x[j + M/2], x[j + 3M/4],   j = p s + q,
// and writes y[q + s (4p + r)] for r = 0..3, multiplied by W^(r p) of size 4m.
// Reads are always contiguous in j; writes are contiguous in runs of s, so the wide paths
// transpose in registers in the two passes where s is narrower than a vector (s = 1, 4).
// The forward transform's first pass splits the interleaved frame as it reads it, and the
// inverse transform's last pass interleaves (and swaps back) as it writes the frame, so no
// pass exists only to move data: at the short lengths every pass adds its latency.
//
// Plan memory (specMemory, aligned to 64 bytes inside the caller's block):
//     [ RealFftSpec header | post twiddles cos, sin (M/2 + 1 each) | pass 0 twiddles | ... ]
// Each radix-4 pass keeps six float arrays w1r, w1i, w2r, w2i, w3r, w3i. For s < 8 they
// are indexed by j (each value repeated s times, so the wide path loads them whole); for
// s >= 8 by p (the wide path broadcasts one value over the run of s). Every array starts
// on a 64-byte boundary.
//
// The passes and the packing steps have one version per instruction set (FftKernelTable.h);
// a plan picks its table when it is built and keeps it: the widest set under the caller's
// cap that this processor runs and whose vectors the plan's length fills.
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
    const FftKernels* kernels; // chosen when the plan is built, never null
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
        pass.twiddleLength = roundUpFloats(stride < kFftExpandBelowStride ? m / 4 : pass.groups);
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
        const bool perElement = s < kFftExpandBelowStride;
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

FftTwiddles twiddlesOf(const RealFftSpec& spec, const FftPass& pass)
{
    const float* w = spec.table() + pass.twiddleOffset;
    const int32_t l = pass.twiddleLength;
    return {w, w + l, w + 2 * l, w + 3 * l, w + 4 * l, w + 5 * l};
}

// Runs passes first .. end - 1 of the complex FFT of size M from (re, im) using (re2, im2)
// as the other half of the ping-pong; returns which pair holds the result (false: the
// first).
bool runPasses(const RealFftSpec& spec, int32_t first, int32_t end, float* re, float* im, float* re2, float* im2)
{
    const int32_t m4 = spec.halfLength / 4;
    const FftKernels& kernels = *spec.kernels;
    bool inSecond = false;
    for (int32_t t = first; t < end; ++t)
    {
        const FftPass& pass = spec.passes[t];
        const float* xr = inSecond ? re2 : re;
        const float* xi = inSecond ? im2 : im;
        float* yr = inSecond ? re : re2;
        float* yi = inSecond ? im : im2;
        // A radix-2 pass only ever closes the transform, where the packing or the last
        // radix-4 pass takes it in.
        assert(pass.radix == 4);
        kernels.radix4(xr, xi, yr, yi, m4, pass, twiddlesOf(spec, pass));
        inSecond = !inSecond;
    }
    return inSecond;
}

// The kernels of the widest set no wider than `cap` that this processor and build run and
// whose vector loops fit a plan of half length m. The portable table always qualifies.
const FftKernels& kernelsUpTo(InstructionSet cap, int32_t m)
{
    constexpr InstructionSet kWidestFirst[] = {InstructionSet::avx512, InstructionSet::avx2};
    for (const InstructionSet set : kWidestFirst)
    {
        if (static_cast<int>(set) > static_cast<int>(cap))
            continue;
        const FftKernels& kernels = fftKernels(set);
        if (kernels.set == set && m >= kernels.minimumHalfLength && instructionSetSupported(set))
            return kernels;
    }
    return portableFftKernels();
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

// What both directions read from a plan and the caller's work buffer.
struct Transform
{
    int32_t m;
    WorkArrays w;
    const FftKernels& kernels;
    const float* cosT; // the packing steps' twiddles, M/2 + 1 of each
    const float* sinT;
};

Transform transformOf(const RealFftSpec& spec, uint8_t* work)
{
    const float* cosT = spec.table() + spec.postOffset;
    return {spec.halfLength, workArraysOf(spec, work), *spec.kernels, cosT, cosT + spec.postLength};
}

VectorStatus checkSizeQuery(int order, int flag)
{
    if (!orderValid(order) || flag != kFftNoScaling)
        return status::sizeError;
    return status::ok;
}

} // namespace

const FftKernels& fftKernels(InstructionSet set)
{
    return tableForSet(set, portableFftKernels(), avx2FftKernels(), avx512FftKernels());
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

VectorStatus realFftInitUpTo(RealFftSpec** spec, int order, InstructionSet cap, uint8_t* specMemory,
                             uint8_t* specBuffer)
{
    if (spec == nullptr || specMemory == nullptr || specBuffer == nullptr)
        return status::nullPointer;
    if (!orderValid(order))
        return status::sizeError;
    auto* built = reinterpret_cast<RealFftSpec*>(alignUp(specMemory));
    layoutPasses(order, *built);
    built->kernels = &kernelsUpTo(cap, built->halfLength);
    buildTables(*built, reinterpret_cast<double*>(specBuffer));
    *spec = built;
    return status::ok;
}

InstructionSet realFftInstructionSet(const RealFftSpec* spec)
{
    return spec == nullptr ? InstructionSet::portable : spec->kernels->set;
}

VectorStatus realFftInit(RealFftSpec** spec, int order, int flag, int hint, uint8_t* specMemory,
                         uint8_t* specBuffer)
{
    (void)hint;
    if (spec == nullptr || specMemory == nullptr || specBuffer == nullptr)
        return status::nullPointer;
    if (const VectorStatus bad = checkSizeQuery(order, flag); bad != status::ok)
        return bad;
    return realFftInitUpTo(spec, order, InstructionSet::avx512, specMemory, specBuffer);
}

VectorStatus realFftForward(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work)
{
    if (src == nullptr || dst == nullptr || spec == nullptr || work == nullptr)
        return status::nullPointer;
    const auto [m, w, kernels, cosT, sinT] = transformOf(*spec, work);

    // The first pass reads the interleaved frame itself. Below M = 4 there is no radix-4
    // pass to do so, and the frame is split first.
    int32_t first = 0;
    if (spec->numPasses > 0 && spec->passes[0].radix == 4)
    {
        kernels.firstRadix4(src, w.re2, w.im2, m / 4, twiddlesOf(*spec, spec->passes[0]));
        first = 1;
    }
    else
    {
        for (int32_t n = 0; n < m; ++n)
        {
            w.re2[n] = src[2 * n];
            w.im2[n] = src[2 * n + 1];
        }
    }
    // A closing radix-2 pass is folded into the packing.
    const bool closingRadix2 = spec->numPasses > 0 && spec->passes[spec->numPasses - 1].radix == 2;
    const int32_t end = spec->numPasses - (closingRadix2 ? 1 : 0);
    const bool inSecond = runPasses(*spec, first, end, w.re2, w.im2, w.re, w.im);
    const float* zr = inSecond ? w.re : w.re2;
    const float* zi = inSecond ? w.im : w.im2;
    if (closingRadix2)
        kernels.postProcessRadix2(zr, zi, dst, m, cosT, sinT);
    else
        kernels.postProcess(zr, zi, dst, m, cosT, sinT);
    return status::ok;
}

VectorStatus realFftInverse(const float* src, float* dst, const RealFftSpec* spec, uint8_t* work)
{
    if (src == nullptr || dst == nullptr || spec == nullptr || work == nullptr)
        return status::nullPointer;
    const auto [m, w, kernels, cosT, sinT] = transformOf(*spec, work);

    kernels.preProcess(src, w.re, w.im, m, cosT, sinT);

    // Inverse through the forward FFT: swap real and imaginary arrays in and out. The last
    // passes swap back as they write the interleaved frame.
    if (m == 1)
    {
        dst[0] = w.re[0];
        dst[1] = w.im[0];
        return status::ok;
    }
    if (m == 2)
    {
        // One radix-2 pass, whose butterfly has no twiddle and so needs no swap.
        dst[0] = w.re[0] + w.re[1];
        dst[1] = w.im[0] + w.im[1];
        dst[2] = w.re[0] - w.re[1];
        dst[3] = w.im[0] - w.im[1];
        return status::ok;
    }
    const FftPass& last = spec->passes[spec->numPasses - 1];
    const int32_t fused = last.radix == 4 ? 1 : 2;
    const int32_t end = spec->numPasses - fused;
    const bool inSecond = runPasses(*spec, 0, end, w.im, w.re, w.im2, w.re2);
    const float* xr = inSecond ? w.im2 : w.im;
    const float* xi = inSecond ? w.re2 : w.re;
    if (fused == 1)
        kernels.lastRadix4(xr, xi, dst, last.stride);
    else
        kernels.lastRadix8(xr, xi, dst, spec->passes[end].stride, twiddlesOf(*spec, spec->passes[end]));
    return status::ok;
}

} // namespace tovel

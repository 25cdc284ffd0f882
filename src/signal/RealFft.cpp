#include "signal/RealFft.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tovel
{

namespace
{

constexpr double kTwoPi = 6.283185307179586;

// Only exact transforms are made: a length the plan cannot cover exactly would leave bins
// or samples unwritten, so it is refused instead.
bool isPlannableLength(int32_t n)
{
    return n >= 2 && (n & (n - 1)) == 0 && floorLog2(n) <= kFftMaxOrder;
}

// 2B - 2 for B bins; 0 (a refused length) when that does not fit an int32.
int32_t frameLengthFor(int32_t bins)
{
    const int64_t n = 2 * static_cast<int64_t>(bins) - 2;
    return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

// v = 0.5 - 0.5 cos((i + 0.5) 2 pi / n), in double, for i = 0 .. n-1.
template <typename Store>
void forEachHannValue(int32_t n, Store&& store)
{
    const double step = kTwoPi / static_cast<double>(n);
    for (int32_t i = 0; i < n; ++i)
        store(i, 0.5 - 0.5 * std::cos((static_cast<double>(i) + 0.5) * step));
}

} // namespace

RealFft::AlignedBytes RealFft::allocate(int bytes)
{
    return AlignedBytes(static_cast<uint8_t*>(alignedMalloc(bytes)));
}

void RealFft::init(int32_t N)
{
    if (!isPlannableLength(N))
        throw std::invalid_argument("RealFft length must be a power of two of at least 2");

    release();
    ++planCount;
    length = N;
    order = floorLog2(N);

    int planBytes = 0;
    int setUpBytes = 0;
    int workBytes = 0;
    realFftGetSize(order, kFftNoScaling, kFftHintFast, &planBytes, &setUpBytes, &workBytes);
    specMemory = allocate(planBytes);
    workBuffer = allocate(workBytes);
    // Only the planning reads the set-up area (the roots of unity in double), so it is
    // returned as soon as the plan is built.
    const AlignedBytes setUp = allocate(setUpBytes);
    const VectorStatus planned = realFftInitUpTo(&spec, order, cap, specMemory.get(), setUp.get());
    assert(planned == status::ok && spec != nullptr);
    (void)planned;
}

void RealFft::init(int32_t N, InstructionSet newCap)
{
    if (!isPlannableLength(N))
        throw std::invalid_argument("RealFft length must be a power of two of at least 2");
    cap = newCap;
    init(N);
}

void RealFft::release()
{
    spec = nullptr;
    specMemory.reset();
    workBuffer.reset();
    length = 0;
}

Signal<std::complex<float>> RealFft::forward(const Signal<float>& frames)
{
    Signal<std::complex<float>> spectra(frames.getNumChannels(), frames.getNumSamples() / 2 + 1);
    forwardInto(frames, spectra);
    return spectra;
}

void RealFft::forwardInto(const Signal<float>& frames, Signal<std::complex<float>>& spectra)
{
    const int32_t n = frames.getNumSamples();
    if (spec == nullptr || length != n)
        init(n);
    const int32_t channels = frames.getNumChannels();
    if (spectra.getNumChannels() < channels || spectra.getNumSamples() < n / 2 + 1)
        throw std::invalid_argument("RealFft spectra are smaller than the frames' spectra");

    for (int32_t c = 0; c < channels; ++c)
    {
        // A no-op for storage the caller alone holds, as it should; a shared block is copied
        // rather than changed under its other holders.
        auto* row = reinterpret_cast<float*>(spectra.getWritePointer(c));
        const VectorStatus done = realFftForward(frames.getReadPointer(c), row, spec, workBuffer.get());
        assert(done == status::ok);
        (void)done;
    }
}

Signal<float> RealFft::inverse(const Signal<std::complex<float>>& spectra)
{
    Signal<float> frames(spectra.getNumChannels(), frameLengthFor(spectra.getNumSamples()));
    inverseInto(spectra, frames);
    return frames;
}

void RealFft::inverseInto(const Signal<std::complex<float>>& spectra, Signal<float>& frames)
{
    const int32_t bins = spectra.getNumSamples();
    if (spec == nullptr || bins != length / 2 + 1)
        init(frameLengthFor(bins));
    const int32_t channels = spectra.getNumChannels();
    if (frames.getNumChannels() < channels || frames.getNumSamples() < length)
        throw std::invalid_argument("RealFft frames are shorter than the spectra's frames");

    for (int32_t c = 0; c < channels; ++c)
    {
        const auto* row = reinterpret_cast<const float*>(spectra.getReadPointer(c));
        const VectorStatus done = realFftInverse(row, frames.getWritePointer(c), spec, workBuffer.get());
        assert(done == status::ok);
        (void)done;
    }
}

Signal<float> makeSqrtHannWindow(int32_t rows, int32_t n)
{
    if (rows < 1)
        throw std::invalid_argument("A window needs at least one row");
    Signal<float> window(rows, n);
    if (n <= 0)
        return window;
    float* first = window.getWritePointer(0);
    forEachHannValue(n, [first](int32_t i, double v) { first[i] = static_cast<float>(std::sqrt(v)); });
    for (int32_t r = 1; r < rows; ++r)
        copySamples(window.getReadPointer(0), window.getWritePointer(r), n);
    return window;
}

Signal<float> makeHannWindow(int32_t n)
{
    Signal<float> window(1, n);
    if (n <= 0)
        return window;
    float* row = window.getWritePointer(0);
    forEachHannValue(n, [row](int32_t i, double v) { row[i] = static_cast<float>(v); });
    return window;
}

int32_t floorLog2(int32_t n)
{
    // Counts the significant bits of n >> 1; a negative n (which no caller passes) counts as
    // 0 rather than shifting forever.
    int32_t bits = 0;
    for (int32_t rest = n >> 1; rest > 0; rest >>= 1)
        ++bits;
    return bits;
}

float decibelsToGain(float decibels)
{
    const float exponent = decibels / 20.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

} // namespace tovel

#pragma once

// Real-input FFT over multichannel frames, and the window makers.
//
// RealFft owns one plan (plan and work blocks from the aligned allocator) for one length
// and plans again, which allocates, only when a call brings another length. The set-up
// area that planning needs (16 bytes per sample) lives only while the plan is built. The
// transforms themselves allocate nothing beyond the Signals they return. One object serves
// one thread at a time: the work buffer is shared by its calls.
//
// Plans run the widest instruction set this processor runs, or no wider than the object's
// cap, so that a whole pipeline can be held to the portable path when a fault is looked for.
//
// Spectrum layout: a frame of N real samples (N a power of two, at least 2) gives one row
// of N/2 + 1 complex bins, bin k = sum x[n] e^(-2 pi i k n / N), with the imaginary parts
// of bins 0 and N/2 equal to 0. The inverse treats the row as the non-negative half of a
// conjugate-symmetric spectrum and ignores those two imaginary parts. Neither direction
// scales: inverse(forward(x)) = N x. The plan is made once per length and reused.

#include "signal/FftKernel.h"
#include "signal/Signal.h"

#include <complex>
#include <cstdint>
#include <memory>

namespace tovel
{

class RealFft
{
public:
    RealFft() = default;
    // Every plan of this object runs on `cap` or a narrower set.
    explicit RealFft(InstructionSet planCap) : cap(planCap) {}

    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    // Plans for length N under the object's cap; refuses (std::invalid_argument) a length
    // that is not a power of two of at least 2, or longer than the kernel plans, and then
    // keeps the plan it had.
    void init(int32_t N);
    // Sets the cap for this and every later plan, then plans as init(N) does.
    void init(int32_t N, InstructionSet newCap);
    void release();

    Signal<std::complex<float>> forward(const Signal<float>& frames);
    // Writes into `spectra`'s own rows when the caller alone holds its storage (a shared
    // block is detached first). Refuses (std::invalid_argument) fewer rows than channels or
    // fewer than N/2 + 1 bins.
    void forwardInto(const Signal<float>& frames, Signal<std::complex<float>>& spectra);
    Signal<float> inverse(const Signal<std::complex<float>>& spectra);
    // Detaches `frames` before writing; refuses fewer rows than channels or rows shorter
    // than 2B - 2 samples for B bins.
    void inverseInto(const Signal<std::complex<float>>& spectra, Signal<float>& frames);

    bool hasPlan() const { return spec != nullptr; }
    int32_t getLength() const { return length; }
    int32_t getOrder() const { return order; }
    // Plans made since construction: a stream with a fixed length plans once.
    int64_t getPlanCount() const { return planCount; }
    InstructionSet getInstructionSetCap() const { return cap; }
    // The set whose kernels the current plan runs: the cap or narrower, and narrower still
    // for lengths too short for a set's vectors; portable when there is no plan.
    InstructionSet getInstructionSet() const { return realFftInstructionSet(spec); }

private:
    struct AlignedFree
    {
        void operator()(uint8_t* block) const { alignedFree(block); }
    };
    using AlignedBytes = std::unique_ptr<uint8_t, AlignedFree>;

    static AlignedBytes allocate(int bytes);

    RealFftSpec* spec = nullptr; // built inside specMemory
    AlignedBytes specMemory;
    AlignedBytes workBuffer;
    int32_t length = 0;
    int32_t order = 0;
    int64_t planCount = 0;
    // The widest set there is means no cap: planning narrows it to what this processor runs.
    InstructionSet cap = InstructionSet::avx512;
};

// Square-root Hann window, sampled half a sample off the grid: `rows` equal rows of n samples.
// Refuses (std::invalid_argument) fewer than one row; n <= 0 gives rows with no samples.
Signal<float> makeSqrtHannWindow(int32_t rows, int32_t n);
// Hann window sin^2(pi (i + 0.5) / n), one row of n samples.
Signal<float> makeHannWindow(int32_t n);

// 0 for 0 and 1, floor(log2 n) above.
int32_t floorLog2(int32_t n);
float decibelsToGain(float decibels);

} // namespace tovel

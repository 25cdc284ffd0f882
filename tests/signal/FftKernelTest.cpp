#include "signal/FftKernel.h"
#include "signal/FftKernelTable.h"

#include "signal/ReferenceDft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <vector>

namespace tovel
{
namespace
{

using test::ComplexDouble;

constexpr int kLargestTestedOrder = 13;
// Sentinel written around every destination: a transform must not touch it.
constexpr float kGuard = -12345.5f;
constexpr size_t kGuardCount = 16;
// Float FFT error grows like eps * log2 N (about 1e-6 at N = 8192); 1e-5 leaves room for
// the twiddle rounding without hiding a wrong bin, which shows as an error near 1.
constexpr double kRelativeRmsTolerance = 1e-5;

constexpr InstructionSet kEverySet[] = {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512};

std::vector<InstructionSet> supportedSets()
{
    std::vector<InstructionSet> sets;
    for (const InstructionSet set : kEverySet)
        if (instructionSetSupported(set))
            sets.push_back(set);
    return sets;
}

const char* setName(InstructionSet set)
{
    switch (set)
    {
    case InstructionSet::portable: return "portable";
    case InstructionSet::avx2: return "avx2";
    case InstructionSet::avx512: return "avx512";
    }
    return "?";
}

// The shortest half length M each wide path takes: its narrow passes transpose M/4
// elements in whole vectors (8 lanes for AVX2, 16 for AVX-512). Shorter plans run the next
// narrower path.
int32_t shortestHalfLength(InstructionSet set)
{
    switch (set)
    {
    case InstructionSet::portable: return 1;
    case InstructionSet::avx2: return 32;
    case InstructionSet::avx512: return 64;
    }
    return 0;
}

// The path a plan of half length m capped at `cap` runs on this processor.
InstructionSet expectedSet(InstructionSet cap, int32_t m)
{
    for (int set = static_cast<int>(cap); set > 0; --set)
    {
        const auto candidate = static_cast<InstructionSet>(set);
        if (instructionSetSupported(candidate) && m >= shortestHalfLength(candidate))
            return candidate;
    }
    return InstructionSet::portable;
}

// A plan in buffers of exactly the reported sizes, so that an overrun shows under the
// address sanitizer.
struct Plan
{
    Plan(int order, InstructionSet cap)
    {
        int specSize = 0;
        int bufferSize = 0;
        int workSize = 0;
        EXPECT_EQ(realFftGetSize(order, kFftNoScaling, kFftHintFast, &specSize, &bufferSize, &workSize), status::ok);
        specMemory.resize(static_cast<size_t>(specSize));
        setUp.resize(static_cast<size_t>(bufferSize));
        work.resize(static_cast<size_t>(workSize));
        EXPECT_EQ(realFftInitUpTo(&spec, order, cap, specMemory.data(), setUp.data()), status::ok);
        // The plan must not depend on the set-up buffer afterwards.
        std::memset(setUp.data(), 0xFF, setUp.size());
    }

    std::vector<uint8_t> specMemory;
    std::vector<uint8_t> setUp;
    std::vector<uint8_t> work;
    RealFftSpec* spec = nullptr;
};

// count floats placed one float off the vector's alignment, with guards on both sides.
struct GuardedRow
{
    explicit GuardedRow(size_t count) : storage(count + 2 * kGuardCount + 1, kGuard), size(count) {}

    float* data() { return storage.data() + kGuardCount + 1; }
    bool guardsIntact() const
    {
        for (size_t i = 0; i < kGuardCount; ++i)
            if (storage[i] != kGuard || storage[storage.size() - 1 - i] != kGuard)
                return false;
        return true;
    }

    std::vector<float> storage;
    size_t size;
};

TEST(FftKernelTest, EveryPathMatchesNaiveDftInBothDirections)
{
    for (int order = 1; order <= kLargestTestedOrder; ++order)
    {
        const size_t n = size_t{1} << order;
        const auto frame = test::randomSamples(n, 17u + static_cast<unsigned>(order));
        const auto wantBins = test::naiveRealDft(frame);

        // A spectrum that is not the transform of anything in particular, with imaginary
        // parts in bins 0 and N/2 that the inverse must drop.
        const auto spectrumValues = test::randomSamples(n + 2, 91u + static_cast<unsigned>(order));
        std::vector<ComplexDouble> spectrum(n / 2 + 1);
        for (size_t k = 0; k < spectrum.size(); ++k)
            spectrum[k] = {spectrumValues[2 * k], spectrumValues[2 * k + 1]};
        const auto wantFrame = test::naiveHalfSpectrumInverse(spectrum);

        for (const InstructionSet set : supportedSets())
        {
            SCOPED_TRACE(testing::Message() << "N = " << n << ", cap " << setName(set));
            Plan plan(order, set);
            ASSERT_NE(plan.spec, nullptr);
            EXPECT_EQ(realFftInstructionSet(plan.spec), expectedSet(set, static_cast<int32_t>(n / 2)));

            GuardedRow src(n);
            for (size_t i = 0; i < n; ++i)
                src.data()[i] = static_cast<float>(frame[i]);
            GuardedRow dst(n + 2);
            ASSERT_EQ(realFftForward(src.data(), dst.data(), plan.spec, plan.work.data()), status::ok);

            std::vector<std::complex<float>> gotBins(n / 2 + 1);
            for (size_t k = 0; k < gotBins.size(); ++k)
                gotBins[k] = {dst.data()[2 * k], dst.data()[2 * k + 1]};
            const auto forwardError = test::relativeRmsError(gotBins, wantBins);
            EXPECT_LT(forwardError.relativeRms, kRelativeRmsTolerance) << "worst " << forwardError.worst;
            EXPECT_EQ(gotBins.front().imag(), 0.0f);
            EXPECT_EQ(gotBins.back().imag(), 0.0f);
            EXPECT_TRUE(dst.guardsIntact());
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(src.data()[i], static_cast<float>(frame[i])) << "source changed at " << i;

            GuardedRow bins(n + 2);
            for (size_t i = 0; i < n + 2; ++i)
                bins.data()[i] = static_cast<float>(spectrumValues[i]);
            GuardedRow out(n);
            ASSERT_EQ(realFftInverse(bins.data(), out.data(), plan.spec, plan.work.data()), status::ok);
            const std::vector<float> gotFrame(out.data(), out.data() + n);
            const auto inverseError = test::relativeRmsError(gotFrame, wantFrame);
            EXPECT_LT(inverseError.relativeRms, kRelativeRmsTolerance) << "worst " << inverseError.worst;
            EXPECT_TRUE(out.guardsIntact());
            for (size_t i = 0; i < n + 2; ++i)
                ASSERT_EQ(bins.data()[i], static_cast<float>(spectrumValues[i])) << "spectrum changed at " << i;
        }
    }
}

// Whether a and b hold the same bits (-0 and +0 differ); a failure names the first index
// that differs, with both values.
testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return testing::AssertionFailure() << "first difference at " << i << ": " << a[i] << " against " << b[i];
    return testing::AssertionSuccess();
}

// Both wide paths are built from one kernel source whose per-set words only move lanes,
// so every float is computed by the same operations in the same order: where each runs its
// own kernels (M at least 64), they agree to the bit, and a drift in one set's words or
// arithmetic shows here even when it stays within the DFT tolerance.
TEST(FftKernelTest, WidePathsAgreeBitForBit)
{
    if (!instructionSetSupported(InstructionSet::avx2) || !instructionSetSupported(InstructionSet::avx512))
        GTEST_SKIP() << "comparing the wide paths needs both";
    for (int order = 7; order <= kLargestTestedOrder; ++order)
    {
        const size_t n = size_t{1} << order;
        SCOPED_TRACE(testing::Message() << "N = " << n);
        const auto frameValues = test::randomSamples(n, 23u + static_cast<unsigned>(order));
        const auto spectrumValues = test::randomSamples(n + 2, 29u + static_cast<unsigned>(order));
        const std::vector<float> frame(frameValues.begin(), frameValues.end());
        const std::vector<float> spectrum(spectrumValues.begin(), spectrumValues.end());

        std::vector<float> bins[2];
        std::vector<float> frames[2];
        const InstructionSet wide[] = {InstructionSet::avx2, InstructionSet::avx512};
        for (int w = 0; w < 2; ++w)
        {
            Plan plan(order, wide[w]);
            ASSERT_EQ(realFftInstructionSet(plan.spec), wide[w]);
            bins[w].resize(n + 2);
            frames[w].resize(n);
            ASSERT_EQ(realFftForward(frame.data(), bins[w].data(), plan.spec, plan.work.data()), status::ok);
            ASSERT_EQ(realFftInverse(spectrum.data(), frames[w].data(), plan.spec, plan.work.data()), status::ok);
        }
        EXPECT_TRUE(sameBits(bins[0], bins[1])) << "forward, avx2 against avx512";
        EXPECT_TRUE(sameBits(frames[0], frames[1])) << "inverse, avx2 against avx512";
    }
}

TEST(FftKernelTest, RealFftInitPlansOnTheFastestPath)
{
    for (const int order : {1, 5, 6, 7, 10})
    {
        const int32_t m = int32_t{1} << (order - 1);
        SCOPED_TRACE(testing::Message() << "N = " << 2 * m);
        int specSize = 0;
        int bufferSize = 0;
        int workSize = 0;
        ASSERT_EQ(realFftGetSize(order, kFftNoScaling, kFftHintFast, &specSize, &bufferSize, &workSize), status::ok);
        std::vector<uint8_t> specMemory(static_cast<size_t>(specSize));
        std::vector<uint8_t> setUp(static_cast<size_t>(bufferSize));
        RealFftSpec* spec = nullptr;
        ASSERT_EQ(realFftInit(&spec, order, kFftNoScaling, kFftHintFast, specMemory.data(), setUp.data()),
                  status::ok);
        EXPECT_EQ(realFftInstructionSet(spec), expectedSet(widestInstructionSet(), m));
    }
    // Long plans take the widest set this processor runs.
    EXPECT_EQ(expectedSet(widestInstructionSet(), 512), widestInstructionSet());
}

TEST(FftKernelTest, CappedPlansRunNoWiderThanTheirCap)
{
    // Every cap is accepted, supported here or not; the plan falls back to what runs.
    for (const InstructionSet cap : kEverySet)
    {
        for (const int order : {1, 4, 5, 6, 7, 12})
        {
            const int32_t m = int32_t{1} << (order - 1);
            SCOPED_TRACE(testing::Message() << "cap " << setName(cap) << ", N = " << 2 * m);
            Plan plan(order, cap);
            const InstructionSet got = realFftInstructionSet(plan.spec);
            EXPECT_LE(static_cast<int>(got), static_cast<int>(cap));
            EXPECT_TRUE(instructionSetSupported(got));
            EXPECT_EQ(got, expectedSet(cap, m));
        }
    }
    EXPECT_EQ(realFftInstructionSet(nullptr), InstructionSet::portable);
}

TEST(FftKernelTest, EveryTableIsFiledUnderItsOwnSetAndComplete)
{
    EXPECT_EQ(&fftKernels(InstructionSet::portable), &portableFftKernels());
    for (const InstructionSet set : kEverySet)
    {
        SCOPED_TRACE(setName(set));
        const FftKernels& kernels = fftKernels(set);
        // A build without a wide set's code hands out the portable table; a processor that
        // runs the set has its code.
        if (instructionSetSupported(set))
            EXPECT_EQ(kernels.set, set);
        else
            EXPECT_TRUE(kernels.set == set || kernels.set == InstructionSet::portable);
        EXPECT_EQ(kernels.minimumHalfLength, shortestHalfLength(kernels.set));
        EXPECT_NE(kernels.firstRadix4, nullptr);
        EXPECT_NE(kernels.radix4, nullptr);
        EXPECT_NE(kernels.lastRadix4, nullptr);
        EXPECT_NE(kernels.lastRadix8, nullptr);
        EXPECT_NE(kernels.postProcess, nullptr);
        EXPECT_NE(kernels.postProcessRadix2, nullptr);
        EXPECT_NE(kernels.preProcess, nullptr);
    }
}

TEST(FftKernelTest, RefusesBadArgumentsWithKitStatuses)
{
    int specSize = 0;
    int bufferSize = 0;
    int workSize = 0;
    struct SizeCase
    {
        int order;
        int flag;
        VectorStatus expected;
    };
    const SizeCase sizeCases[] = {
        {0, kFftNoScaling, status::sizeError},  {-1, kFftNoScaling, status::sizeError},
        {kFftMaxOrder + 1, kFftNoScaling, status::sizeError}, {10, 1, status::sizeError},
        {1, kFftNoScaling, status::ok},         {kFftMaxOrder, kFftNoScaling, status::ok},
    };
    for (const auto& row : sizeCases)
    {
        SCOPED_TRACE(testing::Message() << "order " << row.order << ", flag " << row.flag);
        EXPECT_EQ(realFftGetSize(row.order, row.flag, kFftHintFast, &specSize, &bufferSize, &workSize),
                  row.expected);
    }
    EXPECT_EQ(realFftGetSize(4, kFftNoScaling, kFftHintFast, nullptr, &bufferSize, &workSize), status::nullPointer);
    EXPECT_EQ(realFftGetSize(4, kFftNoScaling, kFftHintFast, &specSize, nullptr, &workSize), status::nullPointer);
    EXPECT_EQ(realFftGetSize(4, kFftNoScaling, kFftHintFast, &specSize, &bufferSize, nullptr), status::nullPointer);

    Plan plan(4, InstructionSet::portable);
    RealFftSpec* spec = nullptr;
    EXPECT_EQ(realFftInit(nullptr, 4, kFftNoScaling, kFftHintFast, plan.specMemory.data(), plan.setUp.data()),
              status::nullPointer);
    EXPECT_EQ(realFftInit(&spec, 4, kFftNoScaling, kFftHintFast, nullptr, plan.setUp.data()), status::nullPointer);
    EXPECT_EQ(realFftInit(&spec, 4, kFftNoScaling, kFftHintFast, plan.specMemory.data(), nullptr),
              status::nullPointer);
    EXPECT_EQ(realFftInit(&spec, 0, kFftNoScaling, kFftHintFast, plan.specMemory.data(), plan.setUp.data()),
              status::sizeError);
    EXPECT_EQ(realFftInit(&spec, 4, 2, kFftHintFast, plan.specMemory.data(), plan.setUp.data()), status::sizeError);
    const InstructionSet cap = InstructionSet::portable;
    EXPECT_EQ(realFftInitUpTo(nullptr, 4, cap, plan.specMemory.data(), plan.setUp.data()), status::nullPointer);
    EXPECT_EQ(realFftInitUpTo(&spec, 4, cap, nullptr, plan.setUp.data()), status::nullPointer);
    EXPECT_EQ(realFftInitUpTo(&spec, 4, cap, plan.specMemory.data(), nullptr), status::nullPointer);
    EXPECT_EQ(realFftInitUpTo(&spec, 0, cap, plan.specMemory.data(), plan.setUp.data()), status::sizeError);
    EXPECT_EQ(realFftInitUpTo(&spec, kFftMaxOrder + 1, cap, plan.specMemory.data(), plan.setUp.data()),
              status::sizeError);
    EXPECT_EQ(spec, nullptr);

    std::vector<float> frame(16, 1.0f);
    std::vector<float> bins(18, 0.0f);
    uint8_t* work = plan.work.data();
    EXPECT_EQ(realFftForward(nullptr, bins.data(), plan.spec, work), status::nullPointer);
    EXPECT_EQ(realFftForward(frame.data(), nullptr, plan.spec, work), status::nullPointer);
    EXPECT_EQ(realFftForward(frame.data(), bins.data(), nullptr, work), status::nullPointer);
    EXPECT_EQ(realFftForward(frame.data(), bins.data(), plan.spec, nullptr), status::nullPointer);
    EXPECT_EQ(realFftInverse(nullptr, frame.data(), plan.spec, work), status::nullPointer);
    EXPECT_EQ(realFftInverse(bins.data(), nullptr, plan.spec, work), status::nullPointer);
    EXPECT_EQ(realFftInverse(bins.data(), frame.data(), nullptr, work), status::nullPointer);
    EXPECT_EQ(realFftInverse(bins.data(), frame.data(), plan.spec, nullptr), status::nullPointer);
    // Nothing was written by the refused calls.
    EXPECT_THAT(bins, testing::Each(0.0f));
    EXPECT_THAT(frame, testing::Each(1.0f));
}

} // namespace
} // namespace tovel

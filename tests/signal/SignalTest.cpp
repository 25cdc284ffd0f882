/*
 * Tests Signal<T>, a multichannel buffer for float, std::complex<float> and double whose channels
 * are rows in one reference-counted SignalData block. Rows are padded to whole 64-byte strides and
 * aligned on 64 bytes. Copies share a block until a writer detaches it, while unshared writers
 * work in place. Value operations are checked against plain loops or std::complex in double
 * precision. Edge cases include 0-sample and negative shapes, where every operation does nothing,
 * and oversized shapes with no block, whose guarded calls throw runtime_error and leave operands
 * unchanged.
 */
#include "signal/Signal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using testing::Each;
using testing::ElementsAre;
using testing::FloatEq;
using testing::IsNull;
using testing::NotNull;
using testing::Pointwise;

using Complex = std::complex<float>;

// This is the expected quotient where the divisor is zero.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A value that differs per channel and sample, so that a swapped row or an off-by-one
// shows.
float pattern(int32_t c, int32_t i)
{
    // Example: pattern(1, 2) = 102 * 0.25 - 3 = 22.5. Values fall on quarter steps, so they are
    // exact in float.
    return static_cast<float>(c * 100 + i) * 0.25f - 3.0f;
}

template <typename T>
std::vector<T> row(const Signal<T>& signal, int32_t c)
{
    // Reads only getNumSamples elements per row, not the padding up to the stride.
    const T* start = signal.getReadPointer(c);
    return std::vector<T>(start, start + signal.getNumSamples());
}

// The offset shifts every sample, giving a second operand with distinct values of the same shape.
Signal<float> patterned(int32_t channels, int32_t samples, float offset = 0.0f)
{
    Signal<float> signal(channels, samples);
    for (int32_t c = 0; c < channels; ++c)
    {
        float* out = signal.getWritePointer(c);
        for (int32_t i = 0; i < samples; ++i)
            out[i] = pattern(c, i) + offset;
    }
    return signal;
}

// ---- Layout ---------------------------------------------------------------------

TEST(Signal, StrideIsTheSmallestWhole64ByteRow)
{
    struct Row
    {
        int32_t samples;
        int32_t floatStride;
        int32_t eightByteStride;
    };
    // Strides are in elements: a row is rounded up to a multiple of 64 bytes, 16 floats or 8
    // eight-byte values. For example, 17 floats are 68 bytes, rounded to 128 bytes (32 floats),
    // while 17 eight-byte values are 136 bytes, rounded to 192 (24 elements). Negative counts give
    // 0.
    const Row rows[] = {
        {0, 0, 0},       {1, 16, 8},      {7, 16, 8},     {8, 16, 8},       {9, 16, 16},    {16, 16, 16},
        {17, 32, 24},    {257, 272, 264}, {480, 480, 480}, {481, 496, 488}, {-5, 0, 0},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.samples);
        EXPECT_EQ(SignalData<float>::strideFor(r.samples), r.floatStride);
        EXPECT_EQ(SignalData<Complex>::strideFor(r.samples), r.eightByteStride);
        EXPECT_EQ(SignalData<double>::strideFor(r.samples), r.eightByteStride);
    }
    EXPECT_EQ(Signal<float>(1, 17).getStride(), 32);
    EXPECT_EQ(Signal<Complex>(1, 257).getStride(), 264);
    // 8 doubles are exactly 64 bytes, so no padding is added.
    EXPECT_EQ(Signal<double>(3, 8).getStride(), 8);
}

TEST(Signal, EveryRowStartsOnA64ByteBoundary)
{
    Signal<float> f(3, 17);
    Signal<Complex> z(3, 9);
    Signal<double> d(3, 5);
    for (int32_t c = 0; c < 3; ++c)
    {
        SCOPED_TRACE(c);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.getReadPointer(c)) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(z.getReadPointer(c)) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(d.getReadPointer(c)) % 64, 0u);
        // Consecutive rows are one stride apart, and 17 floats give a stride of 32.
        EXPECT_EQ(f.getReadPointer(c) - f.getReadPointer(0), c * 32);
    }
}

TEST(Signal, EmptyAndSampleLessSignals)
{
    const Signal<float> empty;
    EXPECT_EQ(empty.getNumChannels(), 0);
    EXPECT_EQ(empty.getNumSamples(), 0);
    EXPECT_FALSE(empty.hasData());

    Signal<float> noSamples(2, 0);
    EXPECT_EQ(noSamples.getNumChannels(), 2);
    EXPECT_EQ(noSamples.getNumSamples(), 0);
    // hasData holds because there are channels, while hasBlock is false because there is nothing
    // to allocate.
    EXPECT_TRUE(noSamples.hasData());
    EXPECT_FALSE(noSamples.hasBlock());

    // All arithmetic on it does nothing and raises nothing.
    EXPECT_NO_THROW({
        noSamples *= 2.0f;
        noSamples /= Signal<float>(2, 0);
        (void)(noSamples * noSamples);
        (void)(noSamples + noSamples);
        (void)(noSamples * 3.0f);
        (void)noSamples.replicateFirstChannel(4);
        (void)noSamples.extract(0, 0);
        noSamples.writeAt(0, Signal<float>(2, 0));
        (void)toDoublePrecision(noSamples);
        (void)toSinglePrecision(Signal<double>(2, 0));
        (void)fromPolar(noSamples, noSamples);
        (void)sumChannels(Signal<Complex>(2, 0));
        (void)(Signal<Complex>(2, 0) * Complex(1.0f, 1.0f));
        Signal<float> filled(2, 0, 0.5f);
    });

    // Negative counts give no block and every channel operation is skipped.
    Signal<float> negative(-2, -32);
    EXPECT_FALSE(negative.hasBlock());
    EXPECT_NO_THROW(negative *= 2.0f);
}

// A block whose size does not fit the allocator's signed 32-bit count is never allocated
// at some wrapped-round smaller size: the signal has no block, and the first write
// reports the null buffer instead of running past a too-small block.
TEST(Signal, OversizedSignalHasNoBlockAndWritesRaise)
{
    const int32_t samples = (1 << 30) + 16; // 4 * samples is 2^32 + 64 bytes
    // The block size exceeds what the allocator accepts, so no block exists and row pointers are
    // null.
    Signal<float> huge(1, samples);
    EXPECT_FALSE(huge.hasBlock());
    EXPECT_THAT(huge.getReadPointer(0), IsNull());
    try
    {
        // The fill constructor writes through a guarded call, which reports the null block as this
        // runtime_error.
        Signal<float> filled(1, samples, 0.5f);
        ADD_FAILURE() << "expected an exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "IPP exception: ippStsNullPtrErr: Null pointer error");
    }
    // 2 rows of 2^27 doubles times 8 bytes is one more than the largest signed 32-bit count.
    EXPECT_FALSE(Signal<double>(2, 1 << 27).hasBlock()); // exactly 2^31 bytes
}

TEST(Signal, FillConstructorSetsEverySample)
{
    const Signal<float> signal(2, 5, 0.5f);
    for (int32_t c = 0; c < 2; ++c)
        EXPECT_THAT(row(signal, c), ElementsAre(0.5f, 0.5f, 0.5f, 0.5f, 0.5f));
}

// ---- Copy-on-write --------------------------------------------------------------

TEST(Signal, CopiesShareUntilOneIsWritten)
{
    Signal<float> original = patterned(2, 5);
    Signal<float> copy = original;
    EXPECT_EQ(copy.getData(), original.getData());
    // The count covers both handles on the one block.
    EXPECT_EQ(original.useCount(), 2);

    // getWritePointer on a shared signal detaches the writer first, so original keeps its block
    // and its count drops to 1.
    copy.getWritePointer(1)[3] = 99.0f;

    EXPECT_NE(copy.getData(), original.getData());
    EXPECT_EQ(original.useCount(), 1);
    EXPECT_EQ(original.getReadPointer(1)[3], pattern(1, 3));
    EXPECT_EQ(copy.getReadPointer(1)[3], 99.0f);
    EXPECT_EQ(row(copy, 0), row(original, 0));
    // The detached copy keeps the same row layout.
    EXPECT_EQ(copy.getStride(), original.getStride());
}

TEST(Signal, DetachCopiesTheWholeBlockRowTailsIncluded)
{
    Signal<float> original(2, 3);
    float* start = original.getWritePointer(0);
    // 3 floats per row give a stride of 16, so the 32 elements written include both rows' padding
    // tails.
    const int32_t elements = 2 * original.getStride();
    for (int32_t i = 0; i < elements; ++i)
        start[i] = static_cast<float>(i);

    Signal<float> copy = original;
    // makeUnique on a shared copy detaches it by copying the whole block, padding included, as the
    // loop below checks.
    copy.makeUnique();
    ASSERT_NE(copy.getData(), original.getData());
    const float* copied = copy.getReadPointer(0);
    for (int32_t i = 0; i < elements; ++i)
        ASSERT_EQ(copied[i], static_cast<float>(i)) << "element " << i;
}

// Writers on a signal nobody shares work in its own block: the block does not move.
TEST(Signal, WritingAnUnsharedSignalAllocatesNothing)
{
    Signal<float> signal = patterned(2, 9);
    const Signal<float> divisor(2, 9, 2.0f);
    // The block and first row address are recorded so the checks below can show that none of these
    // writers moved them.
    const SignalData<float>* block = signal.getData();
    const float* samples = signal.getReadPointer(0);

    signal.getWritePointer(1)[0] = 1.0f;
    signal *= 0.5f;
    signal /= divisor;
    signal.writeAt(2, Signal<float>(2, 3, 7.0f));
    (void)signal.getWritePointers();
    signal.makeUnique();

    EXPECT_EQ(signal.getData(), block);
    EXPECT_EQ(signal.getReadPointer(0), samples);
}

TEST(Signal, InPlaceOperationsOnASharedSignalLeaveTheOtherHolderAlone)
{
    const Signal<float> original = patterned(2, 9);
    const std::vector<float> before0 = row(original, 0);
    const std::vector<float> before1 = row(original, 1);

    // Each copy receives one in-place operation, and each must detach before writing.
    Signal<float> scaled = original;
    scaled *= 2.0f;
    Signal<float> divided = original;
    divided /= Signal<float>(2, 9, 4.0f);
    Signal<float> written = original;
    written.writeAt(1, Signal<float>(2, 2, 0.0f));

    EXPECT_EQ(row(original, 0), before0);
    EXPECT_EQ(row(original, 1), before1);
    // All three copies detached, so original is again the only holder.
    EXPECT_EQ(original.useCount(), 1);
}

TEST(Signal, MoveHandsTheBlockOverAndLeavesTheEmptySignal)
{
    Signal<float> source = patterned(2, 4);
    const SignalData<float>* block = source.getData();
    Signal<float> target(std::move(source));
    EXPECT_EQ(target.getData(), block);
    EXPECT_EQ(source.getNumChannels(), 0); // NOLINT(bugprone-use-after-move): the moved-from state is the contract
    EXPECT_EQ(source.getNumSamples(), 0);
    EXPECT_FALSE(source.hasData());

    Signal<float> assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.getData(), block);
    EXPECT_EQ(assigned.getNumChannels(), 2);
    EXPECT_FALSE(target.hasData()); // NOLINT(bugprone-use-after-move)
}

// ---- Write pointers -------------------------------------------------------------

TEST(Signal, WritePointersAreBuiltOnceAndPointAtTheRows)
{
    Signal<float> signal = patterned(3, 20);
    // The pointer array is cached, so a second call returns the same array.
    float* const* first = signal.getWritePointers();
    float* const* second = signal.getWritePointers();
    EXPECT_EQ(first, second);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_EQ(first[c], signal.getReadPointer(c));
}

TEST(Signal, WritePointersTakenAfterACopyBelongToTheWriter)
{
    Signal<float> signal = patterned(2, 4);
    float* const* before = signal.getWritePointers();
    const Signal<float> copy = signal;

    // The copy shares the block, so this call detaches the signal and builds a new array pointing
    // at the new rows.
    float* const* after = signal.getWritePointers();
    EXPECT_NE(after, before);
    after[0][0] = 42.0f;
    EXPECT_EQ(copy.getReadPointer(0)[0], pattern(0, 0));
    EXPECT_EQ(signal.getReadPointer(0)[0], 42.0f);
    EXPECT_EQ(after[1], signal.getReadPointer(1));
}

// ---- Value operations against plain loops ---------------------------------------

TEST(Signal, FloatArithmeticMatchesPlainLoops)
{
    // 17 and 33 are one past whole 16-float rows, so results with a partial last row are covered
    // too.
    for (int32_t samples : {1, 7, 17, 33})
    {
        SCOPED_TRACE(samples);
        const Signal<float> a = patterned(2, samples);
        const Signal<float> b = patterned(2, samples, 10.5f);
        const Signal<float> product = a * b;
        const Signal<float> sum = a + b;
        const Signal<float> scaled = a * -1.5f;
        Signal<float> scaledInPlace = a;
        scaledInPlace *= -1.5f;
        Signal<float> quotient = a;
        quotient /= b;

        for (int32_t c = 0; c < 2; ++c)
        {
            std::vector<float> expectedProduct, expectedSum, expectedScaled, expectedQuotient;
            for (int32_t i = 0; i < samples; ++i)
            {
                // Each result is one correctly rounded float operation, so the double
                // reference rounded to float is met exactly (FloatEq allows 4 ulps).
                const double x = pattern(c, i), y = static_cast<double>(pattern(c, i) + 10.5f);
                expectedProduct.push_back(static_cast<float>(x * y));
                expectedSum.push_back(static_cast<float>(x + y));
                expectedScaled.push_back(static_cast<float>(x * -1.5));
                expectedQuotient.push_back(static_cast<float>(x / y));
            }
            EXPECT_THAT(row(product, c), Pointwise(FloatEq(), expectedProduct));
            EXPECT_THAT(row(sum, c), Pointwise(FloatEq(), expectedSum));
            EXPECT_THAT(row(scaled, c), Pointwise(FloatEq(), expectedScaled));
            EXPECT_THAT(row(scaledInPlace, c), Pointwise(FloatEq(), expectedScaled));
            EXPECT_THAT(row(quotient, c), Pointwise(FloatEq(), expectedQuotient));
        }
        EXPECT_EQ(product.getNumChannels(), 2);
        EXPECT_EQ(product.getNumSamples(), samples);
    }
}

// The second operand is read only over the first operand's shape.
TEST(Signal, SecondOperandIsReadOverTheFirstOperandsShape)
{
    const Signal<float> small = patterned(1, 3);
    const Signal<float> large = patterned(2, 40, 1.0f);
    // A 1x3 operand times a 2x40 operand gives 1x3: the result takes the left operand's shape.
    const Signal<float> product = small * large;
    EXPECT_EQ(product.getNumChannels(), 1);
    EXPECT_EQ(product.getNumSamples(), 3);
    EXPECT_THAT(row(product, 0),
                ElementsAre(FloatEq(pattern(0, 0) * (pattern(0, 0) + 1.0f)), FloatEq(pattern(0, 1) * (pattern(0, 1) + 1.0f)),
                            FloatEq(pattern(0, 2) * (pattern(0, 2) + 1.0f))));
}

TEST(Signal, DivisionByZeroCompletes)
{
    Signal<float> signal(1, 3, 1.0f);
    Signal<float> divisor(1, 3, 2.0f);
    // Under IEEE float rules, 1 / 0 gives +infinity rather than an error.
    divisor.getWritePointer(0)[1] = 0.0f;
    EXPECT_NO_THROW(signal /= divisor);
    EXPECT_THAT(row(signal, 0), ElementsAre(0.5f, kInf, 0.5f));
}

TEST(Signal, ComplexScalingAndPolarForm)
{
    Signal<Complex> spectrum(2, 3);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < 3; ++i)
            spectrum.getWritePointer(c)[i] = Complex(pattern(c, i), -pattern(c, i) * 0.5f);
    const Complex value(0.5f, 2.0f);
    const Signal<Complex> scaled = spectrum * value;
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < 3; ++i)
        {
            const std::complex<double> x(spectrum.getReadPointer(c)[i]);
            const std::complex<double> expected = x * std::complex<double>(0.5, 2.0);
            const Complex got = scaled.getReadPointer(c)[i];
            // A few float roundings on values of magnitude below 1000.
            EXPECT_NEAR(got.real(), expected.real(), 1e-4) << c << "," << i;
            EXPECT_NEAR(got.imag(), expected.imag(), 1e-4) << c << "," << i;
        }

    const Signal<float> magnitude = patterned(2, 5);
    const Signal<float> phase = patterned(2, 5, 0.3f);
    // Each output is magnitude * (cos phase + i sin phase), compared with std::polar in double
    // precision.
    const Signal<Complex> polar = fromPolar(magnitude, phase);
    ASSERT_EQ(polar.getNumChannels(), 2);
    ASSERT_EQ(polar.getNumSamples(), 5);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < 5; ++i)
        {
            const std::complex<double> expected = std::polar(static_cast<double>(magnitude.getReadPointer(c)[i]),
                                                             static_cast<double>(phase.getReadPointer(c)[i]));
            const Complex got = polar.getReadPointer(c)[i];
            // Float sine and cosine (an ulp or two) times magnitudes below 30, then one product.
            EXPECT_NEAR(got.real(), expected.real(), 2e-5) << c << "," << i;
            EXPECT_NEAR(got.imag(), expected.imag(), 2e-5) << c << "," << i;
        }
}

TEST(Signal, SumChannelsAddsAllChannels)
{
    Signal<Complex> stereo(2, 2);
    stereo.getWritePointer(0)[0] = Complex(1.0f, 1.0f);
    stereo.getWritePointer(1)[0] = Complex(2.0f, -1.0f);
    stereo.getWritePointer(0)[1] = Complex(0.5f, 0.0f);
    stereo.getWritePointer(1)[1] = Complex(0.25f, 4.0f);
    // Sample 0 is (1 + 1i) + (2 - 1i) = 3, and sample 1 is 0.5 + (0.25 + 4i) = 0.75 + 4i.
    const Signal<Complex> sum = sumChannels(stereo);
    ASSERT_EQ(sum.getNumChannels(), 1);
    EXPECT_THAT(row(sum, 0), ElementsAre(Complex(3.0f, 0.0f), Complex(0.75f, 4.0f)));

    Signal<Complex> three(3, 1);
    for (int32_t c = 0; c < 3; ++c)
        three.getWritePointer(c)[0] = Complex(static_cast<float>(c + 1), 1.0f);
    // The real parts add to 1 + 2 + 3 = 6, and the three imaginary 1s add to 3.
    EXPECT_THAT(row(sumChannels(three), 0), ElementsAre(Complex(6.0f, 3.0f)));

    Signal<Complex> mono(1, 2);
    mono.getWritePointer(0)[0] = Complex(1.0f, 2.0f);
    mono.getWritePointer(0)[1] = Complex(-3.0f, 4.0f);
    const Signal<Complex> copy = sumChannels(mono);
    EXPECT_EQ(row(copy, 0), row(mono, 0));
    // A one-channel input still yields a copy in a new block rather than a shared one.
    EXPECT_NE(copy.getData(), mono.getData());
}

TEST(Signal, PrecisionConversions)
{
    const Signal<float> single = patterned(2, 5);
    const Signal<double> widened = toDoublePrecision(single);
    ASSERT_EQ(widened.getNumChannels(), 2);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t i = 0; i < 5; ++i)
            EXPECT_EQ(widened.getReadPointer(c)[i], static_cast<double>(pattern(c, i)));

    Signal<double> wide(1, 4);
    double* values = wide.getWritePointer(0);
    values[0] = 0.1;
    values[1] = 1e40;
    values[2] = -1e40;
    values[3] = -2.5;
    // Values beyond float range saturate to +/-FLT_MAX instead of becoming infinity, and 0.1
    // rounds to the nearest float.
    EXPECT_THAT(row(toSinglePrecision(wide), 0), ElementsAre(0.1f, FLT_MAX, -FLT_MAX, -2.5f));
}

TEST(Signal, ReplicateFirstChannel)
{
    const Signal<float> stereo = patterned(2, 6);
    for (int32_t count : {1, 0, -3})
    {
        SCOPED_TRACE(count);
        // Counts of one or less return the signal itself, sharing its block and keeping both
        // channels.
        const Signal<float> same = stereo.replicateFirstChannel(count);
        EXPECT_EQ(same.getData(), stereo.getData());
        EXPECT_EQ(same.getNumChannels(), 2);
    }

    const Signal<float> mono = patterned(1, 6);
    const Signal<float> three = mono.replicateFirstChannel(3);
    ASSERT_EQ(three.getNumChannels(), 3);
    ASSERT_EQ(three.getNumSamples(), 6);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_EQ(row(three, c), row(mono, 0));

    // Only channel 0 of a stereo input is replicated, and channel 1 is dropped.
    const Signal<float> fromStereo = stereo.replicateFirstChannel(3);
    for (int32_t c = 0; c < 3; ++c)
        EXPECT_EQ(row(fromStereo, c), row(stereo, 0));
}

TEST(Signal, ExtractCopiesASpanOfEveryChannel)
{
    const Signal<float> signal = patterned(2, 40);
    struct Row
    {
        int32_t start;
        int32_t length;
    };
    // The spans are the whole signal, a middle span crossing a 16-float boundary, the last sample,
    // and an empty span at 5.
    for (const Row& r : {Row{0, 40}, Row{3, 17}, Row{39, 1}, Row{5, 0}})
    {
        SCOPED_TRACE(std::to_string(r.start) + "+" + std::to_string(r.length));
        const Signal<float> part = signal.extract(r.start, r.length);
        ASSERT_EQ(part.getNumChannels(), 2);
        ASSERT_EQ(part.getNumSamples(), r.length);
        for (int32_t c = 0; c < 2; ++c)
        {
            std::vector<float> expected;
            for (int32_t i = 0; i < r.length; ++i)
                expected.push_back(pattern(c, r.start + i));
            EXPECT_EQ(row(part, c), expected);
        }
    }
}

TEST(Signal, WriteAtOverwritesOnlyItsSpan)
{
    Signal<float> target(2, 10, 0.0f);
    const Signal<float> source = patterned(3, 4); // extra channel is not read
    // The source's 4 samples go to positions 5-8 of each of the target's 2 channels. Positions 0-4
    // and 9 stay 0.
    target.writeAt(5, source);
    for (int32_t c = 0; c < 2; ++c)
    {
        const auto values = row(target, c);
        for (int32_t i = 0; i < 10; ++i)
            EXPECT_EQ(values[static_cast<size_t>(i)], (i >= 5 && i < 9) ? pattern(c, i - 5) : 0.0f) << c << "," << i;
    }
}

TEST(Signal, WriteAtWithNothingToWriteDoesNotDetach)
{
    const Signal<float> original = patterned(2, 5);
    // Neither the empty signal nor the 0-sample signal has anything to write, so the shared block
    // must stay shared.
    for (const Signal<float>& source : {Signal<float>(), Signal<float>(2, 0)})
    {
        SCOPED_TRACE(source.hasData());
        Signal<float> shared = original;
        shared.writeAt(0, source);
        EXPECT_EQ(shared.getData(), original.getData());
        EXPECT_EQ(row(shared, 0), row(original, 0));
    }
}

TEST(Signal, BuildersReleaseTheirResultWhenAKitCallFails)
{
    // A second operand without a block (a caller outside the limits) makes the guarded
    // call fail; the exception leaves the operands as they were.
    Signal<float> signal = patterned(1, 4);
    // The right operand has no block, so the guarded call fails for both the product and the
    // in-place division.
    const Signal<float> noBlock(1, (1 << 30) + 16);
    EXPECT_THROW((void)(signal * noBlock), std::runtime_error);
    EXPECT_THROW(signal /= noBlock, std::runtime_error);
    // The failed /= leaves the left operand with its original values.
    EXPECT_EQ(row(signal, 0), row(patterned(1, 4), 0));
}

} // namespace
} // namespace tovel

#pragma once

// Multichannel signal values shared copy-on-write.
//
// A Signal is a small handle (channel count, sample count, shared block). Copying it
// shares the block; every writer first detaches (makeUnique) when the block is shared, so
// a signal queued or returned elsewhere never changes under its holder. Rows are 64-byte
// aligned and a whole number of 64-byte units long (the row `stride`), so every row
// starts on a 64-byte boundary.
//
// Three element types: float (audio, windows), std::complex<float> (spectra) and
// double (filter coefficients).
//
// Cost: copying or returning a Signal is a shared_ptr copy. Samples are copied only when
// a shared block is written (the detach allocates one block and copies it whole) or when
// an operation builds a new signal (one block). Writing a signal nobody else shares never
// allocates. Each allocation (the block, its shared_ptr control block, the row pointers of
// getWritePointers) is charged to the calling thread's MemoryAccount, if it has one. A
// Signal is used by one thread at a time.

#include "signal/ChargedAllocator.h"
#include "signal/VectorOps.h"

#include <cassert>
#include <complex>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovel
{

// One aligned block holding numChannels rows of `stride` elements, owned by the Signals
// that share it and released with the last of them. Never copied and never moved: row
// pointers stay valid for the life of the object. Only the elements before numSamples in
// each row are samples; the row tail is padding that nothing reads.
template <typename T>
class SignalData
{
public:
    static constexpr int32_t kElementsPer64Bytes = static_cast<int32_t>(64 / sizeof(T));

    // The smallest count not below numSamples whose row fills whole 64-byte units
    // (division truncating toward zero, so small negative counts give 0). Worked in 64
    // bits so that a count near the int32 limit cannot overflow; such a row has no block.
    static int32_t strideFor(int32_t numSamples)
    {
        const int64_t units = (static_cast<int64_t>(numSamples) + kElementsPer64Bytes - 1) / kElementsPer64Bytes;
        const int64_t stride = units * kElementsPer64Bytes;
        return stride > INT32_MAX ? INT32_MAX : static_cast<int32_t>(stride);
    }

    SignalData(int32_t channels, int32_t samplesPerChannel)
        : numSamples(samplesPerChannel), numChannels(channels), stride(strideFor(samplesPerChannel))
    {
        samples = static_cast<T*>(alignedMalloc(blockBytes()));
    }

    SignalData(int32_t channels, int32_t samplesPerChannel, int32_t rowStride)
        : numSamples(samplesPerChannel), numChannels(channels), stride(rowStride)
    {
        samples = static_cast<T*>(alignedMalloc(blockBytes()));
    }

    ~SignalData() { alignedFree(samples); }

    SignalData(const SignalData&) = delete;
    SignalData& operator=(const SignalData&) = delete;

    // numChannels * stride * sizeof(T), the size the allocator takes as a signed 32-bit
    // count. No channels or no samples (negative counts included) ask for 0 bytes: the
    // normal, block-less empty signal. A size beyond the int32 range is never allowed to
    // wrap round into some small positive size (rows would then run past the block): it
    // is passed on as INT32_MAX, which the allocator refuses, so the signal has no block
    // and the first guarded call on it reports the null buffer.
    int32_t blockBytes() const
    {
        if (numChannels <= 0 || stride <= 0)
            return 0;
        const int64_t bytes = static_cast<int64_t>(numChannels) * stride * static_cast<int64_t>(sizeof(T));
        return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
    }

    // Elements of the whole block (0 when there is none).
    int32_t blockElements() const { return samples == nullptr ? 0 : numChannels * stride; }

    // Start of row c, or null when there is no block.
    T* row(int32_t c) const { return samples == nullptr ? nullptr : samples + static_cast<int64_t>(c) * stride; }

    int32_t numSamples;
    int32_t numChannels;
    int32_t stride;
    T* samples = nullptr;
    // Filled on the first getWritePointers of the block; charged, like the block and its
    // control block, to the account current when it is allocated.
    ChargedVector<T*> channelPointers;
};

template <typename T>
class Signal
{
public:
    Signal() = default;

    Signal(int32_t channels, int32_t samples)
        : numChannels(channels), numSamples(samples), data(makeChargedShared<SignalData<T>>(channels, samples))
    {
    }

    // float only: every sample of every channel set to `value` (row tails stay undefined).
    Signal(int32_t channels, int32_t samples, float value)
        requires std::is_same_v<T, float>
        : Signal(channels, samples)
    {
        for (int32_t c = 0; c < numChannels; ++c)
        {
            makeUnique();
            guardedCall(numSamples, [&] { return vectorFill(value, rowStart(c), numSamples); });
        }
    }

    Signal(const Signal&) = default;
    Signal& operator=(const Signal&) = default;
    // A move hands the block over without copying a sample and leaves the source as the
    // empty Signal, so that its counts never describe a block it no longer has.
    Signal(Signal&& other) noexcept
        : numChannels(std::exchange(other.numChannels, 0)), numSamples(std::exchange(other.numSamples, 0)),
          data(std::move(other.data))
    {
    }
    Signal& operator=(Signal&& other) noexcept
    {
        if (this != &other)
        {
            numChannels = std::exchange(other.numChannels, 0);
            numSamples = std::exchange(other.numSamples, 0);
            data = std::move(other.data);
        }
        return *this;
    }
    ~Signal() = default;

    int32_t getNumChannels() const { return numChannels; }
    int32_t getNumSamples() const { return numSamples; }
    bool hasData() const { return data != nullptr; }
    // True when a sample block exists (channels and samples both positive).
    bool hasBlock() const { return data != nullptr && data->samples != nullptr; }
    int32_t getStride() const { return data ? data->stride : 0; }
    // Number of Signals sharing this block (0 for the empty Signal).
    long useCount() const { return data.use_count(); }
    const SignalData<T>* getData() const { return data.get(); }

    const T* getReadPointer(int32_t c) const
    {
        assert(data && c >= 0 && c < numChannels);
        return data->row(c);
    }

    T* getWritePointer(int32_t c)
    {
        assert(data && c >= 0 && c < numChannels);
        makeUnique();
        return rowStart(c);
    }

    T* const* getWritePointers()
        requires std::is_same_v<T, float>
    {
        assert(data);
        makeUnique();
        auto& pointers = data->channelPointers;
        if (pointers.empty())
        {
            pointers.resize(static_cast<size_t>(data->numChannels));
            for (int32_t c = 0; c < data->numChannels; ++c)
                pointers[static_cast<size_t>(c)] = data->row(c);
        }
        return pointers.data();
    }

    // The copy-on-write detach: a shared block is copied whole (row tails included,
    // stride kept), after which this Signal owns its block.
    void makeUnique()
    {
        if (!data || data.use_count() <= 1)
            return;
        auto copy = makeChargedShared<SignalData<T>>(data->numChannels, data->numSamples, data->stride);
        copySamples(data->samples, copy->samples, data->blockElements());
        data = std::move(copy);
    }

    // ---- float operations ----

    Signal& operator*=(float gain)
        requires std::is_same_v<T, float>
    {
        for (int32_t c = 0; c < numChannels; ++c)
        {
            makeUnique();
            T* row = rowStart(c);
            guardedCall(numSamples, [&] { return vectorMultiplyConst(row, gain, row, numSamples); });
        }
        return *this;
    }

    Signal& operator/=(const Signal& divisor)
        requires std::is_same_v<T, float>
    {
        for (int32_t c = 0; c < numChannels; ++c)
        {
            makeUnique();
            T* row = rowStart(c);
            guardedCall(numSamples,
                        [&] { return vectorDivide(divisor.getReadPointer(c), row, row, numSamples); });
        }
        return *this;
    }

    Signal operator*(const Signal& other) const
        requires std::is_same_v<T, float>
    {
        Signal result(numChannels, numSamples);
        for (int32_t c = 0; c < numChannels; ++c)
        {
            result.makeUnique();
            guardedCall(numSamples, [&] {
                return vectorMultiply(other.getReadPointer(c), getReadPointer(c), result.rowStart(c), numSamples);
            });
        }
        return result;
    }

    Signal operator+(const Signal& other) const
        requires std::is_same_v<T, float>
    {
        Signal result(numChannels, numSamples);
        for (int32_t c = 0; c < numChannels; ++c)
        {
            result.makeUnique();
            guardedCall(numSamples, [&] {
                return vectorAdd(other.getReadPointer(c), getReadPointer(c), result.rowStart(c), numSamples);
            });
        }
        return result;
    }

    Signal operator*(float gain) const
        requires std::is_same_v<T, float>
    {
        Signal result(numChannels, numSamples);
        for (int32_t c = 0; c < numChannels; ++c)
        {
            result.makeUnique();
            guardedCall(numSamples,
                        [&] { return vectorMultiplyConst(getReadPointer(c), gain, result.rowStart(c), numSamples); });
        }
        return result;
    }

    Signal operator*(std::complex<float> value) const
        requires std::is_same_v<T, std::complex<float>>
    {
        Signal result(numChannels, numSamples);
        for (int32_t c = 0; c < numChannels; ++c)
        {
            result.makeUnique();
            guardedCall(numSamples, [&] {
                return complexMultiplyConst(getReadPointer(c), value, result.rowStart(c), numSamples);
            });
        }
        return result;
    }

    // count below 2: this signal itself (shared); else `count` copies of channel 0.
    Signal replicateFirstChannel(int32_t count) const
        requires std::is_same_v<T, float>
    {
        if (count < 2)
            return *this;
        Signal result(count, numSamples);
        for (int32_t c = 0; c < count; ++c)
        {
            result.makeUnique();
            copySamples(getReadPointer(0), result.rowStart(c), numSamples);
        }
        return result;
    }

    // Samples [start, start + length) of every channel, as a new signal.
    Signal extract(int32_t start, int32_t length) const
        requires std::is_same_v<T, float>
    {
        assert(start >= 0 && length >= 0 && static_cast<int64_t>(start) + length <= numSamples);
        Signal result(numChannels, length);
        for (int32_t c = 0; c < numChannels; ++c)
        {
            result.makeUnique();
            guardedCall(length, [&] {
                return moveBytes(getReadPointer(c) + start, result.rowStart(c), 4 * length);
            });
        }
        return result;
    }

    // this[c][offset, offset + src.numSamples) = src[c]; nothing at all for a source
    // without data or samples.
    void writeAt(int32_t offset, const Signal& src)
        requires std::is_same_v<T, float>
    {
        if (!src.data || src.numSamples == 0)
            return;
        assert(offset >= 0 && static_cast<int64_t>(offset) + src.numSamples <= numSamples);
        assert(src.numChannels >= numChannels);
        for (int32_t c = 0; c < numChannels; ++c)
        {
            makeUnique();
            copySamples(src.getReadPointer(c), rowStart(c) + offset, src.numSamples);
        }
    }

private:
    template <typename U>
    friend class Signal;

    // Row start without a detach; only for a block this Signal already owns.
    T* rowStart(int32_t c) { return data->row(c); }

    int32_t numChannels = 0;
    int32_t numSamples = 0;
    std::shared_ptr<SignalData<T>> data;

    friend Signal<std::complex<float>> sumChannels(const Signal<std::complex<float>>&);
    friend Signal<double> toDoublePrecision(const Signal<float>&);
    friend Signal<float> toSinglePrecision(const Signal<double>&);
};

// fromPolar into `result`, which already has magnitude's shape (a reused block).
inline void fromPolarInto(const Signal<float>& magnitude, const Signal<float>& phase,
                          Signal<std::complex<float>>& result)
{
    const int32_t n = magnitude.getNumSamples();
    for (int32_t c = 0; c < magnitude.getNumChannels(); ++c)
        guardedCall(n, [&] {
            return polarToComplex(magnitude.getReadPointer(c), phase.getReadPointer(c), result.getWritePointer(c), n);
        });
}

// magnitude[c] * e^(j phase[c]), shaped like magnitude.
inline Signal<std::complex<float>> fromPolar(const Signal<float>& magnitude, const Signal<float>& phase)
{
    Signal<std::complex<float>> result(magnitude.getNumChannels(), magnitude.getNumSamples());
    fromPolarInto(magnitude, phase, result);
    return result;
}

// One channel holding the sum (not the mean) of all channels.
inline Signal<std::complex<float>> sumChannels(const Signal<std::complex<float>>& in)
{
    assert(in.numChannels >= 1);
    const int32_t n = in.numSamples;
    Signal<std::complex<float>> result(1, n);
    result.makeUnique();
    copySamples(in.getReadPointer(0), result.rowStart(0), n);
    for (int32_t c = 1; c < in.numChannels; ++c)
    {
        result.makeUnique();
        guardedCall(n, [&] { return complexAdd(in.getReadPointer(c), result.rowStart(0), result.rowStart(0), n); });
    }
    return result;
}

inline Signal<double> toDoublePrecision(const Signal<float>& in)
{
    const int32_t n = in.numSamples;
    Signal<double> result(in.numChannels, n);
    for (int32_t c = 0; c < in.numChannels; ++c)
    {
        result.makeUnique();
        guardedCall(n, [&] { return convertFloatToDouble(in.getReadPointer(c), result.rowStart(c), n); });
    }
    return result;
}

// Narrowed with saturation at the float range.
inline Signal<float> toSinglePrecision(const Signal<double>& in)
{
    const int32_t n = in.numSamples;
    Signal<float> result(in.numChannels, n);
    for (int32_t c = 0; c < in.numChannels; ++c)
    {
        result.makeUnique();
        guardedCall(n, [&] { return convertDoubleToFloat(in.getReadPointer(c), result.rowStart(c), n); });
    }
    return result;
}

using AudioSignal = Signal<float>;
using Spectrum = Signal<std::complex<float>>;

} // namespace tovel

#include "engine/SampleRateConversion.h"

#include "signal/Rounding.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{

namespace
{

constexpr double kPi = 3.141592653589793;

// The aligned allocator refuses blocks of this many bytes or more; every block this
// class allocates (filter bank, queue copy, output) must stay below it.
constexpr int64_t kAllocatorLimitBytes = 2147483576;

// The largest per-channel sample count whose block of `channels` rows of `elementBytes`
// elements (rows padded to 64 bytes) the allocator still serves.
int64_t maxBlockSamples(int32_t channels, int64_t elementBytes)
{
    if (channels <= 0)
        return std::numeric_limits<int32_t>::max();
    const int64_t rowBytes = (kAllocatorLimitBytes - 1) / channels / 64 * 64;
    return std::min<int64_t>(rowBytes / elementBytes, std::numeric_limits<int32_t>::max());
}

} // namespace

int32_t SampleRateConversion::tapsForRate(double rate) const
{
    const double taps = roundHalfEven(static_cast<double>(filterLengthMs) * rate / 1000.0);
    // No filter without a positive, finite rate (a NaN fails the first test).
    if (!(taps >= 1.0))
        return 0;
    const int64_t bankLimit = maxBlockSamples(numPhases, sizeof(double));
    if (!(taps <= static_cast<double>(bankLimit)))
        throw std::invalid_argument("SampleRateConversion: input rate " + std::to_string(rate) +
                                    " Hz needs a filter bank too large to allocate");
    return static_cast<int32_t>(taps);
}

bool SampleRateConversion::configure(const AudioFormat& in, const AudioFormat& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (in.getChannelCount() != out.getChannelCount())
        return false;
    tapsForRate(in.sampleRate); // refuses an impossible bank before anything changes
    BaseAudioProcessor::configure(in, out);
    designFilters();
    configured = true;
    reset();
    return true;
}

int32_t SampleRateConversion::getLatency()
{
    return numTaps / 2 + 1;
}

void SampleRateConversion::reset()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    readPosition = 0.0;
    inputFifo.clear();
    const int32_t channels = inputFormat.getChannelCount();
    const int32_t primed = numTaps / 2;
    if (channels > 0 && primed > 0)
        inputFifo.push(Signal<float>(channels, primed, 0.0f));
}

void SampleRateConversion::designFilters()
{
    const double inRate = inputFormat.sampleRate;
    const double outRate = outputFormat.sampleRate;

    phaseMask = numPhases - 1;
    numTaps = tapsForRate(inRate);

    // The lower of the two Nyquist frequencies, relative to the input one. Kept in float
    // so that the designed coefficients do not depend on how the ratio was reached.
    const double ratio = std::max(std::min(outRate / inRate, 1.0), -static_cast<double>(FLT_MAX));
    const float cutoff = static_cast<float>(ratio) * (cutoffPercent / 100.0f);
    // Gaussian window width, 10 % of the filter length: at 5 sigma from the centre the
    // window has fallen to exp(-12.5), about 4e-6, so truncating there costs little.
    const float sigma = 0.1f * static_cast<float>(numTaps);

    filterBank = Signal<double>(numPhases, numTaps);
    identityPhase = -1;
    const int32_t centre = numTaps / 2;
    for (int32_t p = 0; p < numPhases; ++p)
    {
        // Row p is the filter for an output instant p / numPhases of a sample after the
        // tap grid.
        const double offset = static_cast<double>(p) / numPhases;
        if (numTaps > 0)
        {
            double* row = filterBank.getWritePointer(p);
            for (int32_t j = 0; j < numTaps; ++j)
            {
                const double t = static_cast<double>(j - centre) - offset;
                const double x = static_cast<double>(cutoff) * kPi * t;
                const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
                const double w = t / static_cast<double>(sigma);
                row[j] = std::exp(-0.5 * w * w) * static_cast<double>(cutoff) * sinc;
            }
        }
        if (std::fmod(offset - centre, 1.0) == 0.0 && cutoff == 1.0f)
            identityPhase = p;
    }
}

double SampleRateConversion::filterAt(int64_t position, const double* samples) const
{
    const auto p = static_cast<int32_t>(position & phaseMask);
    const int64_t base = position / numPhases;
    if (p == identityPhase)
        return samples[base + numTaps / 2];
    if (numTaps < 1)
        return 0.0;
    double result = 0.0;
    guardedCall(numTaps,
                [&] { return dotProductDouble(samples + base, filterBank.getReadPointer(p), numTaps, &result); });
    return result;
}

// The queue during process(), in input samples (N = numTaps, r = readPosition):
//
//   queue index:  0        base      base+N-1            Q-1
//                 |--------[ taps of output i ]----------|
//                 ^ front of inputFifo
//
// 1. The block is the whole queue as double; nothing is consumed by reading it.
// 2. Output i reads taps base .. base + N - 1 (and the next position's, base + 1 at
//    most), with base = floor(r_i) or floor(r_i) + 1 and r_i = r + i * step, so all reads
//    stay below Q while r_i <= Q - N - 1: hence count = (Q - N - 1) / step.
// 3. After the loop the whole samples before floor(r) are discarded and r keeps only its
//    fraction, so the next call starts at queue index 0 again.
Signal<float> SampleRateConversion::process(const Signal<float>& input)
{
    if (!input.hasData() || input.getNumSamples() <= 0)
        return {};

    std::lock_guard<std::recursive_mutex> lock(mutex);
    const int32_t channels = configured ? inputFormat.getChannelCount() : input.getNumChannels();
    if (input.getNumChannels() != channels)
        throw std::invalid_argument("SampleRateConversion: block has " + std::to_string(input.getNumChannels()) +
                                    " channels, the converter is configured for " + std::to_string(channels));
    // The queue copy in double must stay allocatable; a stream that would outgrow it is
    // refused before anything is queued.
    if (inputFifo.getNumSamples() + input.getNumSamples() > maxBlockSamples(channels, sizeof(double)))
        throw std::length_error("SampleRateConversion: too many input samples queued");

    const double step = inputFormat.sampleRate / outputFormat.sampleRate;
    inputFifo.push(input);
    // Unconfigured, or rates that give no finite positive step: keep the input queued and
    // return nothing.
    if (!(step > 0.0 && step <= std::numeric_limits<double>::max()))
        return {};

    const auto queued = static_cast<int32_t>(inputFifo.getNumSamples());
    const double available = (static_cast<double>(queued) - numTaps - 1) / step;
    if (!(available >= 1.0))
        return {};
    const auto count = static_cast<int32_t>(
        std::min(available, static_cast<double>(maxBlockSamples(channels, sizeof(double)))));

    const Signal<double> block = toDoublePrecision(inputFifo.peek(queued));
    Signal<double> out(channels, count);
    std::vector<const double*> inRows(static_cast<size_t>(channels));
    std::vector<double*> outRows(static_cast<size_t>(channels));
    for (int32_t r = 0; r < channels; ++r)
    {
        inRows[static_cast<size_t>(r)] = block.getReadPointer(r);
        outRows[static_cast<size_t>(r)] = out.getWritePointer(r);
    }
    int32_t produced = count;

    if (step == 1.0)
    {
        // Equal rates: the input passes through unfiltered, numTaps / 2 behind the front.
        for (size_t r = 0; r < inRows.size(); ++r)
        {
            const double* from = inRows[r] + numTaps / 2;
            guardedCall(count, [&] { return moveBytes(from, outRows[r], count * 8); });
        }
        readPosition += count;
    }
    else
    {
        for (int32_t i = 0; i < count; ++i)
        {
            const double x = numPhases * readPosition;
            const auto position = static_cast<int64_t>(x);
            // The count rule keeps every read inside the queue; this catches the read
            // position's rounding drift at extreme rate ratios.
            if ((position + 1) / numPhases + numTaps > queued)
            {
                produced = i;
                break;
            }
            if (interpolatePhases)
            {
                const auto f = static_cast<double>(static_cast<float>(x - static_cast<double>(position)));
                for (size_t r = 0; r < inRows.size(); ++r)
                {
                    const double a = filterAt(position, inRows[r]);
                    const double b = filterAt(position + 1, inRows[r]);
                    outRows[r][i] = (b - a) * f + a;
                }
            }
            else
            {
                for (size_t r = 0; r < inRows.size(); ++r)
                    outRows[r][i] = filterAt(position, inRows[r]);
            }
            readPosition += step;
        }
    }

    const auto consumed = static_cast<int32_t>(readPosition);
    readPosition -= consumed;
    inputFifo.discard(consumed);

    if (produced < 1)
        return {};
    Signal<float> result(channels, produced);
    for (int32_t r = 0; r < channels; ++r)
    {
        const double* from = out.getReadPointer(r);
        float* to = result.getWritePointer(r);
        guardedCall(produced, [&] { return convertDoubleToFloat(from, to, produced); });
    }
    return result;
}

} // namespace tovel

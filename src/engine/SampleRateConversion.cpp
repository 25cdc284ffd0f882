#include "engine/SampleRateConversion.h"

#include "signal/Rounding.h"
#include "signal/VectorOps.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tovel
{

namespace
{

constexpr double kPi = 3.141592653589793;

// The largest per-channel sample count whose block of `channels` rows of `elementBytes`
// elements (rows padded to 64 bytes) the allocator still serves; every block this class
// allocates (filter bank, queue copy, output) stays within it.
int64_t maxBlockSamples(int32_t channels, int64_t elementBytes)
{
    if (channels <= 0)
        return std::numeric_limits<int32_t>::max();
    const int64_t rowBytes = kMaxAlignedBytes / channels / 64 * 64;
    return std::min<int64_t>(rowBytes / elementBytes, std::numeric_limits<int32_t>::max());
}

} // namespace

SampleRateConversion::SampleRateConversion(InstructionSet set) : dots(&doubleDotProducts(set))
{
}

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
    queuedSamples = 0;
    const int32_t channels = inputFormat.getChannelCount();
    const int32_t primed = numTaps / 2;
    if (channels <= 0 || primed <= 0)
        return;
    reserveQueue(channels, primed);
    for (int32_t r = 0; r < channels; ++r)
    {
        double* row = queue.getWritePointer(r);
        std::fill(row, row + primed, 0.0);
    }
    queuedSamples = primed;
}

void SampleRateConversion::designFilters()
{
    const double inRate = inputFormat.sampleRate;
    const double outRate = outputFormat.sampleRate;

    phaseMask = numPhases - 1;
    phaseShift = std::countr_zero(static_cast<uint32_t>(numPhases));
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
    const int64_t base = position >> phaseShift; // positions are never negative
    // Never taken with this design: only a cutoff of exactly 1 makes a pure-delay phase,
    // and cutoffPercent (95) keeps the cutoff below it. designFilters still looks for one.
    if (p == identityPhase)
        return samples[base + numTaps / 2];
    if (numTaps < 1)
        return 0.0;
    double result = 0.0;
    guardedCall(numTaps,
                [&] { return dots->single(samples + base, filterBank.getReadPointer(p), numTaps, &result); });
    return result;
}

// The queue during process(), in input samples (N = numTaps, Q = queuedSamples):
//
//   queue index:  0      base .. base+N-1                    floor(r')          Q-1
//                 |------[ taps of output i ]---------------------|---------------|-----|
//                 ^ row start of `queue`                                          room ^
//                 [ dropped in step 4                            ][ kept: > N     ]
//
//   r = readPosition when the call begins, in [0, 1); r_i = r + i * step is where output i
//   reads (step = input samples per output sample), base = floor(r_i), or floor(r_i) + 1
//   for the neighbouring phase; r' = r + count * step is where the next output will read.
//
// 1. queueBlock: the block is checked, widened to double and appended to the queue. An
//    unconfigured converter (no rates, so no finite step) stops here: its input stays
//    queued.
// 2. readyCount: output i reads taps base .. base + N - 1 at r_i and at r_i + 1/numPhases,
//    so every read stays below Q while r_i <= Q - N - 1: hence count = (Q - N - 1) / step
//    outputs are ready; none while the queue is shorter.
// 3. Equal rates copy the samples N / 2 behind the front (passThrough); other rates
//    evaluate the filter bank at every r_i (interpolate). Both write doubleOutput and
//    leave readPosition at r'.
// 4. discardConsumed: the floor(r') whole samples before r' leave the queue (the kept
//    ones move to its front) and readPosition keeps only the fraction, so the next call
//    starts again at index 0.
// 5. The outputs are narrowed to float (saturating at the float range) into a kept block.
Signal<float> SampleRateConversion::process(const Signal<float>& input)
{
    if (!input.hasData() || input.getNumSamples() <= 0)
        return {};

    std::lock_guard<std::recursive_mutex> lock(mutex);
    const int32_t channels = queueBlock(input.getNumChannels(), input.getNumSamples(), input.hasBlock(),
                                        [&input](int32_t r) { return input.getReadPointer(r); }); // step 1
    return convertQueued(channels);
}

Signal<float> SampleRateConversion::process(const float* const* rows, int32_t numChannels, int32_t frames)
{
    if (rows == nullptr || numChannels < 1 || frames <= 0)
        return {};

    std::lock_guard<std::recursive_mutex> lock(mutex);
    const int32_t channels = queueBlock(numChannels, frames, true, [rows](int32_t r) { return rows[r]; }); // step 1
    return convertQueued(channels);
}

Signal<float> SampleRateConversion::convertQueued(int32_t channels)
{
    const double step = inputFormat.sampleRate / outputFormat.sampleRate;
    if (!(step > 0.0 && step <= std::numeric_limits<double>::max()))
        return {};

    const int32_t queued = queuedSamples;
    const int32_t count = readyCount(queued, step, channels);                   // step 2
    if (count < 1)
        return {};

    if (doubleOutput.getNumChannels() != channels || doubleOutput.getNumSamples() < count)
        doubleOutput = Signal<double>(channels, count);
    const int32_t produced =
        step == 1.0 ? passThrough(channels, count) : interpolate(channels, count, step, queued); // step 3
    discardConsumed();                                                           // step 4
    return narrowToFloat(channels, produced);                                    // step 5
}

template <typename RowOf>
int32_t SampleRateConversion::queueBlock(int32_t blockChannels, int32_t samples, bool hasRows, RowOf rowOf)
{
    const int32_t channels = configured ? inputFormat.getChannelCount() : blockChannels;
    if (blockChannels != channels)
        throw std::invalid_argument("SampleRateConversion: block has " + std::to_string(blockChannels) +
                                    " channels, the converter is configured for " + std::to_string(channels));
    // The queue in double must stay allocatable; a stream that would outgrow it is refused
    // before anything is queued. This also keeps the queued count within int32.
    const int32_t kept = queue.getNumChannels() == channels ? queuedSamples : 0;
    if (kept + static_cast<int64_t>(samples) > maxBlockSamples(channels, sizeof(double)))
        throw std::length_error("SampleRateConversion: too many input samples queued");
    // A block without a sample block (no channels) brings nothing to queue.
    if (!hasRows)
        return channels;
    reserveQueue(channels, kept + samples);
    for (int32_t r = 0; r < channels; ++r)
    {
        const float* from = rowOf(r);
        double* to = queue.getWritePointer(r) + queuedSamples;
        guardedCall(samples, [&] { return convertFloatToDouble(from, to, samples); });
    }
    queuedSamples += samples;
    return channels;
}

void SampleRateConversion::reserveQueue(int32_t channels, int32_t samples)
{
    if (queue.getNumChannels() != channels)
    {
        // Only an unconfigured converter meets a new channel count here: like a new
        // stream, it replaces what was queued.
        queue = Signal<double>();
        queuedSamples = 0;
    }
    if (queue.getNumSamples() >= samples)
        return;
    // Grow by doubling at least, so that an unconfigured converter that only queues does
    // not copy its queue on every block.
    const int64_t limit = maxBlockSamples(channels, sizeof(double));
    const auto room = static_cast<int32_t>(
        std::min<int64_t>(std::max<int64_t>(samples, 2 * static_cast<int64_t>(queue.getNumSamples())), limit));
    Signal<double> grown(channels, room);
    for (int32_t r = 0; r < channels && queuedSamples > 0; ++r)
        copySamples(queue.getReadPointer(r), grown.getWritePointer(r), queuedSamples);
    queue = std::move(grown);
}

int32_t SampleRateConversion::readyCount(int32_t queued, double step, int32_t channels) const
{
    const double available = (static_cast<double>(queued) - numTaps - 1) / step;
    if (!(available >= 1.0))
        return 0;
    // Upsampling by a huge ratio could ask for more outputs than one block can hold; the
    // rest follow with the next calls, since the queue keeps what they read.
    return static_cast<int32_t>(std::min(available, static_cast<double>(maxBlockSamples(channels, sizeof(double)))));
}

int32_t SampleRateConversion::passThrough(int32_t channels, int32_t count)
{
    // Equal rates: the input passes through unfiltered, numTaps / 2 behind the front,
    // where reset's primed zeros put input sample 0.
    for (int32_t r = 0; r < channels; ++r)
    {
        const double* from = queue.getReadPointer(r) + numTaps / 2;
        double* to = doubleOutput.getWritePointer(r);
        guardedCall(count, [&] { return moveBytes(from, to, count * 8); });
    }
    readPosition += count;
    return count;
}

int32_t SampleRateConversion::interpolate(int32_t channels, int32_t count, double step, int32_t queued)
{
    // Batch by batch: the read positions of a batch are worked out once (they do not depend
    // on the samples), then every channel is filtered at them.
    // Locals, so that the stores into the batch arrays do not make the compiler reload them.
    const auto phases = static_cast<double>(numPhases);
    const int32_t shift = phaseShift;
    const int32_t mask = phaseMask;
    const int64_t lastBase = static_cast<int64_t>(queued) - numTaps; // the largest base a read may take
    double at = readPosition;
    int32_t done = 0;
    while (done < count)
    {
        int32_t size = 0;
        bool stopped = false;
        for (; size < kBatch && done + size < count; ++size)
        {
            const double x = phases * at;
            const auto position = static_cast<int64_t>(x); // never negative
            // In exact arithmetic readyCount keeps every read inside the queue. Only the
            // rounding drift of the read position, summed over the outputs of one call
            // (millions of them for a queue of millions of samples), can carry a read past
            // the end; the outputs from there on wait for the next call.
            if (((position + 1) >> shift) > lastBase)
            {
                stopped = true;
                break;
            }
            batchOffsets[size] = static_cast<int32_t>(position >> shift);
            batchPhases[size] = static_cast<int32_t>(position & mask);
            batchFractions[size] = static_cast<double>(static_cast<float>(x - static_cast<double>(position)));
            at += step;
        }
        // Channels in pairs share the tap loads.
        int32_t r = 0;
        for (; r + 2 <= channels; r += 2)
            filterBatch(r, 2, done, size);
        if (r < channels)
            filterBatch(r, 1, done, size);
        done += size;
        if (stopped)
            break;
    }
    readPosition = at;
    return done;
}

void SampleRateConversion::filterBatch(int32_t first, int32_t count, int32_t done, int32_t size)
{
    const double* samples = queue.getReadPointer(first);
    double* out = doubleOutput.getWritePointer(first) + done;
    // Never taken with this design: interpolatePhases is fixed at true, and the cutoff
    // stays below the one that makes a pure-delay phase. Kept so that the design constants
    // mean what they say.
    if (!interpolatePhases || numTaps < 1 || identityPhase >= 0)
    {
        for (int32_t c = first; c < first + count; ++c)
            for (int32_t k = 0; k < size; ++k)
            {
                const int64_t position = (static_cast<int64_t>(batchOffsets[k]) << phaseShift) + batchPhases[k];
                const double* row = queue.getReadPointer(c);
                const double a = filterAt(position, row);
                doubleOutput.getWritePointer(c)[done + k] =
                    interpolatePhases ? (filterAt(position + 1, row) - a) * batchFractions[k] + a : a;
            }
        return;
    }
    // The kernel evaluates each position and its neighbour as filterAt does, the last
    // position's neighbour being position 0 of the next input sample.
    const double* bank = filterBank.getReadPointer(0);
    const int32_t stride = filterBank.getStride();
    guardedCall(size, [&] {
        if (count == 2)
            return dots->interpolateTwo(samples, queue.getStride(), bank, stride, numPhases, numTaps, batchOffsets,
                                        batchPhases, batchFractions, out, doubleOutput.getStride(), size);
        return dots->interpolate(samples, bank, stride, numPhases, numTaps, batchOffsets, batchPhases,
                                 batchFractions, out, size);
    });
}

void SampleRateConversion::discardConsumed()
{
    // readyCount keeps count * step within Q - N - 1, so the read position stays inside the
    // queue.
    const auto consumed = static_cast<int32_t>(readPosition);
    readPosition -= consumed;
    const int32_t kept = queuedSamples - consumed;
    for (int32_t r = 0; r < queue.getNumChannels() && kept > 0 && consumed > 0; ++r)
    {
        double* row = queue.getWritePointer(r);
        copySamples(row + consumed, row, kept);
    }
    queuedSamples = kept;
}

Signal<float> SampleRateConversion::narrowToFloat(int32_t channels, int32_t produced)
{
    if (produced < 1)
        return {};
    Signal<float>& result = resultBlock(channels, produced);
    for (int32_t r = 0; r < channels; ++r)
    {
        const double* from = doubleOutput.getReadPointer(r);
        float* to = result.getWritePointer(r);
        guardedCall(produced, [&] { return dots->narrow(from, to, produced); });
    }
    return result;
}

Signal<float>& SampleRateConversion::resultBlock(int32_t channels, int32_t samples)
{
    for (int32_t k = 0; k < 2; ++k)
    {
        Signal<float>& kept = results[k];
        // A block the caller still holds is theirs: writing it would change what they see
        // (or, through copy-on-write, copy it for nothing).
        if (kept.getNumChannels() == channels && kept.getNumSamples() == samples && kept.useCount() == 1)
        {
            newerResult = k;
            return kept;
        }
    }
    newerResult = 1 - newerResult;
    results[newerResult] = Signal<float>(channels, samples);
    return results[newerResult];
}

} // namespace tovel

/*
 * Checks BaseSpectralProcessor, which queues input audio, cuts a frame at each hop, passes its
 * windowed spectrum to processSpectrum and overlap-adds the returned spectra into output of whole
 * hops. ScriptedProcessor exposes the engine's protected fields and follows a per-call script, so
 * a test can make the subclass pass, drop, duplicate, hold, malform or fail on any spectrum. The
 * helpers make seeded random audio, push it in random block sizes and gather every result in a
 * Stream. That output is compared with the input, with a fresh processor's output or with a
 * double-precision DFT. makeProcessor fixes the order configure, lowLatency, setFrameSizes, and
 * the window choice and the priming are checked after sizing.
 */
#include "engine/BaseSpectralProcessor.h"

#include "signal/ReferenceDft.h"
#include "support/ElementsNear.h"
#include "support/HeapCallCounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

constexpr double kPi = 3.14159265358979323846;

// What the test processor does with the spectrum of one processSpectrum call.
enum class Action
{
    Pass,           // returns the spectrum unchanged
    Drop,           // returns nothing
    Twice,          // returns the spectrum twice
    Hold,           // keeps the spectrum, returns nothing
    Release,        // returns every kept spectrum, then this one
    Delay,          // returns the spectrum kept by the previous call and keeps this one
    WrongBins,      // returns a spectrum one bin short
    TooFewChannels, // returns a spectrum with one channel fewer
    TooManyChannels, // returns a spectrum with one channel more
    Empty,          // returns a Signal without channels or bins
    OutOfMemory,    // raises std::bad_alloc, as an allocation inside the subclass would
};

// A spectral processor scripted per processSpectrum call; every engine field is exposed
// so that tests can inspect and break the engine's state.
class ScriptedProcessor : public BaseSpectralProcessor
{
public:
    using BaseSpectralProcessor::analysisWindow;
    using BaseSpectralProcessor::extraFrames;
    using BaseSpectralProcessor::frameSize;
    using BaseSpectralProcessor::hopSize;
    using BaseSpectralProcessor::inputFifo;
    using BaseSpectralProcessor::lowLatency;
    using BaseSpectralProcessor::overlapFrames;
    using BaseSpectralProcessor::getNumPendingFrames;
    using BaseSpectralProcessor::synthesisWindow;

    Action defaultAction = Action::Pass;
    std::map<int64_t, Action> script; // call index -> action; defaultAction otherwise
    int64_t calls = 0;
    // Every spectrum handed over, kept as the subclass contract allows.
    std::vector<Spectrum> seen;

protected:
    // Records the spectrum and advances the call index before acting, so a call that throws or
    // returns a malformed spectrum still counts and uses up its script entry; the next call reads
    // the following index.
    SpectrumList processSpectrum(const Spectrum& spectrum) override
    {
        seen.push_back(spectrum);
        const auto found = script.find(calls++);
        const Action action = found == script.end() ? defaultAction : found->second;
        const int32_t channels = spectrum.getNumChannels();
        const int32_t bins = spectrum.getNumSamples();
        switch (action)
        {
        case Action::Pass:
            return {spectrum};
        case Action::Drop:
            return {};
        case Action::Twice:
            return {spectrum, spectrum};
        case Action::Hold:
            held.push_back(spectrum);
            return {};
        // splice moves every held spectrum into the result and leaves held empty, so a later
        // Release returns only what was held after this call.
        case Action::Release:
        {
            SpectrumList result;
            result.splice(result.end(), held);
            result.push_back(spectrum);
            return result;
        }
        // Returns whatever the previous call held (nothing on the first call) and holds this one,
        // so each returned spectrum is one frame behind the frame just cut.
        case Action::Delay:
        {
            SpectrumList result;
            result.splice(result.end(), held);
            held.push_back(spectrum);
            return result;
        }
        case Action::WrongBins:
            // One bin short, one channel fewer and one channel more each leave every other
            // dimension as received, so each row tests exactly one mismatch.
            return {zeros(channels, bins - 1)};
        case Action::TooFewChannels:
            return {zeros(channels - 1, bins)};
        case Action::TooManyChannels:
            return {zeros(channels + 1, bins)};
        case Action::Empty:
            return {Spectrum()};
        case Action::OutOfMemory:
            throw std::bad_alloc();
        }
        return {};
    }

private:
    // Writes every bin explicitly so that malformed spectra carry defined values.
    static Spectrum zeros(int32_t channels, int32_t bins)
    {
        Spectrum result(channels, bins);
        for (int32_t c = 0; c < channels; ++c)
        {
            std::complex<float>* row = result.getWritePointer(c);
            for (int32_t k = 0; k < bins; ++k)
                row[k] = 0.0f;
        }
        return result;
    }

    // Spectra kept by Hold or Delay until Release or the next Delay moves them out; they are
    // spliced, not copied.
    SpectrumList held;
};

using Audio = std::vector<std::vector<float>>; // [channel][sample]

AudioFormat makeFormat(int32_t channels, double sampleRate = 48000.0)
{
    AudioFormat format;
    format.setChannelCount(channels);
    format.sampleRate = sampleRate;
    return format;
}

std::unique_ptr<ScriptedProcessor> makeProcessor(int32_t channels, int32_t frame, int32_t hop, bool lowLatency)
{
    auto processor = std::make_unique<ScriptedProcessor>();
    const AudioFormat format = makeFormat(channels);
    EXPECT_TRUE(processor->configure(format, format));
    processor->lowLatency = lowLatency;
    processor->setFrameSizes(frame, hop);
    return processor;
}

Audio randomAudio(int32_t channels, int64_t length, uint32_t seed)
{
    // A fixed seed makes every run produce the same samples, uniform in [-1, 1), so the exact
    // comparisons between two processors are repeatable.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    Audio audio(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(length)));
    for (auto& channel : audio)
        for (float& sample : channel)
            sample = distribution(generator);
    return audio;
}

double rms(const Audio& audio)
{
    double sum = 0.0;
    size_t count = 0;
    // Pools every channel into one mean; returns 0 for empty audio, and the tests use the result
    // to scale their tolerances to the signal level.
    for (const auto& channel : audio)
        for (float sample : channel)
        {
            sum += static_cast<double>(sample) * sample;
            ++count;
        }
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// Block sizes from 1 to maxBlock that add up to total.
std::vector<int32_t> randomBlockSizes(int64_t total, int32_t maxBlock, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int32_t> distribution(1, maxBlock);
    std::vector<int32_t> sizes;
    int64_t remaining = total;
    while (remaining > 0)
    {
        // Clipping the last draw makes the sizes add up to exactly total: total 10 with draws 4,
        // 4, 4 gives 4, 4, 2.
        const int32_t size = static_cast<int32_t>(std::min<int64_t>(distribution(generator), remaining));
        sizes.push_back(size);
        remaining -= size;
    }
    return sizes;
}

Signal<float> makeBlock(const Audio& audio, int64_t start, int32_t length)
{
    // Copies audio[c][start, start + length) into a new block; the caller must keep that range
    // inside the audio.
    Signal<float> block(static_cast<int32_t>(audio.size()), length);
    for (size_t c = 0; c < audio.size(); ++c)
    {
        float* row = block.getWritePointer(static_cast<int32_t>(c));
        for (int32_t n = 0; n < length; ++n)
            row[n] = audio[c][static_cast<size_t>(start + n)];
    }
    return block;
}

// Everything a stream of process calls returned: the concatenated samples and the
// length of each call's result.
struct Stream
{
    // One empty row per channel, so total() and the channel check in append work before any result
    // has arrived.
    explicit Stream(int32_t channels) : samples(static_cast<size_t>(channels)) {}

    void append(const Signal<float>& out)
    {
        // Every result must have the processor's channel count, an empty one included, and each
        // call's length is recorded even when it is 0.
        ASSERT_EQ(out.getNumChannels(), static_cast<int32_t>(samples.size()));
        lengths.push_back(out.getNumSamples());
        for (size_t c = 0; c < samples.size(); ++c)
        {
            // An empty result is not asked for a read pointer, and inserting an empty range from
            // nullptr adds nothing.
            const float* row = out.getNumSamples() > 0 ? out.getReadPointer(static_cast<int32_t>(c)) : nullptr;
            samples[c].insert(samples[c].end(), row, row + out.getNumSamples());
        }
    }

    // Counts channel 0 only; append grows every channel by the same length.
    int64_t total() const { return samples.empty() ? 0 : static_cast<int64_t>(samples[0].size()); }

    Audio samples;
    std::vector<int32_t> lengths;
};

// Pushes audio[from, from + sizes...) block by block.
int64_t pushBlocks(ScriptedProcessor& processor, const Audio& audio, int64_t from, const std::vector<int32_t>& sizes,
                   Stream& stream)
{
    // Returns the position after the last block, so a second call can go on from there with the
    // same audio.
    for (int32_t size : sizes)
    {
        stream.append(processor.process(makeBlock(audio, from, size)));
        from += size;
    }
    return from;
}

// Fails at the first sample of `actual` that is further than tolerance from `expected`,
// reporting where and both values. Only the samples `actual` holds are compared.
void expectSamplesNear(const Audio& actual, const Audio& expected, double tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t c = 0; c < actual.size(); ++c)
    {
        // Output may lag the input but never run longer than it, and the comparison starts at
        // sample 0 of both, so any shift of the signal fails here.
        ASSERT_LE(actual[c].size(), expected[c].size()) << "channel " << c;
        ASSERT_TRUE(test::elementsNear(actual[c].size(), actual[c], expected[c], test::absoluteBound(tolerance),
                                       "channel " + std::to_string(c) + " sample"));
    }
}

int64_t expectedTotal(int64_t pushed, int32_t hop, int32_t extra, int32_t overlap)
{
    // Whole hops pushed, minus the extra and overlap frames, times the hop, never negative: with
    // hop 256, no extra frames and overlap 2, 767 pushed samples give 256 * max(0, 2 - 2) = 0, and
    // 768 give 256 * (3 - 2) = 256.
    return hop * std::max<int64_t>(0, pushed / hop - extra - overlap);
}

// ---- Reconstruction -------------------------------------------------------------------

struct WindowCase
{
    int32_t frame;
    int32_t hop;
    bool lowLatency;
    int32_t channels;
    // The extraFrames the engine must choose for this frame, hop and window choice.
    int32_t extraFrames;
};

// gtest prints a parameter row through this in failure messages.
void PrintTo(const WindowCase& row, std::ostream* os)
{
    *os << "N " << row.frame << ", H " << row.hop << ", lowLatency " << row.lowLatency << ", " << row.channels
        << " channels";
}

std::string windowCaseName(const testing::TestParamInfo<WindowCase>& info)
{
    // Builds names such as N1024H256Centred2ch from letters and digits only, as gtest requires of
    // test name suffixes.
    const WindowCase& row = info.param;
    return "N" + std::to_string(row.frame) + "H" + std::to_string(row.hop) + (row.lowLatency ? "Low" : "Centred") +
           std::to_string(row.channels) + "ch";
}

class ReconstructionTest : public testing::TestWithParam<WindowCase>
{
};

TEST_P(ReconstructionTest, IdentitySpectraReturnTheInputSampleForSampleInWholeHops)
{
    const WindowCase& row = GetParam();
    auto processor = makeProcessor(row.channels, row.frame, row.hop, row.lowLatency);
    EXPECT_EQ(processor->extraFrames, row.extraFrames);
    EXPECT_EQ(processor->overlapFrames, 2);

    const int64_t total = 40 * static_cast<int64_t>(row.hop) + 37;
    const Audio input = randomAudio(row.channels, total, 1234u + static_cast<uint32_t>(row.frame));
    Stream stream(row.channels);
    // Blocks of up to three frames, so some calls cut several frames at once and others none.
    pushBlocks(*processor, input, 0, randomBlockSizes(total, 3 * row.frame, 99u), stream);

    for (int32_t length : stream.lengths)
        EXPECT_EQ(length % row.hop, 0) << "returned " << length;
    EXPECT_EQ(stream.total(), expectedTotal(total, row.hop, row.extraFrames, 2));
    // Float windows and two float FFTs of at most 1024 points: errors stay near 1e-6 of the
    // signal level.
    expectSamplesNear(stream.samples, input, 1e-5 * rms(input));
}

// The extra frames follow frame / hop / 2 - 1 for centred windows (1024/256 gives 1, 64/32 gives
// 0) and are 0 for low-latency windows at any ratio.
INSTANTIATE_TEST_SUITE_P(ThreeWindowChoices, ReconstructionTest,
                         testing::Values(WindowCase{512, 256, true, 1, 0}, WindowCase{512, 256, true, 2, 0},
                                         WindowCase{1024, 256, true, 1, 0}, WindowCase{1024, 256, true, 2, 0},
                                         WindowCase{1024, 256, false, 1, 1}, WindowCase{1024, 256, false, 2, 1},
                                         WindowCase{64, 32, false, 2, 0}),
                         windowCaseName);

// ---- Timing and latency ---------------------------------------------------------------

TEST(BaseSpectralProcessorTest, ReturnsWholeHopsOnTheDocumentedScheduleForAnyBlockSizes)
{
    struct Row
    {
        int32_t frame;
        int32_t hop;
        bool lowLatency;
        int32_t extraFrames;
        int32_t latency;
    };
    // Each latency equals (extraFrames + 2 overlap + 1) hops: 1024/256 centred gives (1 + 2 + 1) *
    // 256 = 1024, and 64/32 gives (0 + 2 + 1) * 32 = 96.
    const Row rows[] = {
        {512, 256, true, 0, 768},   {1024, 256, true, 0, 768}, {1024, 256, false, 1, 1024},
        {2048, 256, false, 3, 1536}, {512, 128, false, 1, 512}, {64, 32, false, 0, 96},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "N " << row.frame << " H " << row.hop << " lowLatency " << row.lowLatency);
        auto processor = makeProcessor(1, row.frame, row.hop, row.lowLatency);
        EXPECT_EQ(processor->extraFrames, row.extraFrames);
        EXPECT_EQ(processor->getLatency(), row.latency);

        const int64_t total = 30 * static_cast<int64_t>(row.hop);
        const Audio input = randomAudio(1, total, 7u);
        // Mostly blocks shorter than a hop, so that many calls return nothing.
        const std::vector<int32_t> sizes = randomBlockSizes(total, row.hop + row.hop / 2, 11u);
        Stream stream(1);
        int64_t pushed = 0;
        for (int32_t size : sizes)
        {
            stream.append(processor->process(makeBlock(input, pushed, size)));
            pushed += size;
            ASSERT_EQ(stream.lengths.back() % row.hop, 0) << "after " << pushed << " samples";
            ASSERT_EQ(stream.total(), expectedTotal(pushed, row.hop, row.extraFrames, 2)) << "after " << pushed;
            // Every sample pushed at least a latency earlier must be out already: latency 768 and
            // 768 pushed require at least 1 sample, and expectedTotal gives 256.
            ASSERT_GE(stream.total(), pushed - row.latency + 1) << "after " << pushed;
        }
    }
}

TEST(BaseSpectralProcessorTest, FirstFullHopArrivesWithTheSampleThatCompletesTheLatency)
{
    auto processor = makeProcessor(2, 512, 256, true);
    const Audio input = randomAudio(2, 1024, 5u);

    // 767 samples give an empty result that still has two channels; the 768th completes three hops
    // and releases the first 256.
    const Signal<float> first = processor->process(makeBlock(input, 0, 767));
    EXPECT_EQ(first.getNumChannels(), 2);
    EXPECT_EQ(first.getNumSamples(), 0);
    EXPECT_EQ(processor->process(makeBlock(input, 767, 1)).getNumSamples(), 256);

    auto other = makeProcessor(2, 512, 256, true);
    // 1024 samples at once are four hops, minus the two overlap frames, so two hops, 512 samples,
    // come out of one call.
    EXPECT_EQ(other->process(makeBlock(input, 0, 1024)).getNumSamples(), 512);
}

TEST(BaseSpectralProcessorTest, WithoutAFrameSizeBlocksPassThroughUntouchedWithoutLatency)
{
    ScriptedProcessor fresh;
    EXPECT_EQ(fresh.getLatency(), 0);
    const Signal<float> block = makeBlock(randomAudio(2, 100, 3u), 0, 100);
    const Signal<float> out = fresh.process(block);
    EXPECT_EQ(out.getData(), block.getData()); // the block itself, no samples copied
    EXPECT_EQ(out.getNumSamples(), 100);

    // Switching a sized processor back to frame size 0: no delay is reported, and no
    // channel check applies to the blocks it hands back.
    auto sized = makeProcessor(1, 512, 256, true);
    sized->setFrameSizes(0, 256);
    EXPECT_EQ(sized->getLatency(), 0);
    EXPECT_EQ(sized->process(block).getData(), block.getData());
}

TEST(BaseSpectralProcessorTest, EachFrameIsCutOnceAtItsHopAndHandedOverAsTheWindowedSpectrum)
{
    struct Row
    {
        int32_t frame;
        int32_t hop;
        bool lowLatency;
    };
    // The three analysis windows, with and without extra frames.
    const Row rows[] = {{64, 32, true}, {128, 32, true}, {128, 32, false}, {256, 32, false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "N " << row.frame << " H " << row.hop << " lowLatency " << row.lowLatency);
        auto processor = makeProcessor(2, row.frame, row.hop, row.lowLatency);
        const int32_t n = row.frame;
        // The queue starts with frame - (extraFrames + 1) * hop zeros: 32 for 64/32 low latency,
        // 64 for 128/32 centred with one extra frame.
        const int64_t primed = n - (static_cast<int64_t>(processor->extraFrames) + 1) * row.hop;
        ASSERT_EQ(processor->inputFifo.getNumSamples(), primed);

        const int64_t total = 23 * static_cast<int64_t>(row.hop) + 5;
        const Audio input = randomAudio(2, total, 77u);
        Stream stream(2);
        int64_t pushed = 0;
        for (int32_t size : randomBlockSizes(total, 3 * row.hop, 13u))
        {
            stream.append(processor->process(makeBlock(input, pushed, size)));
            pushed += size;
            // One subclass call per frame cut: a frame cut again, or skipped, shows here.
            const int64_t queued = primed + pushed;
            // The first frame is cut once the queue holds a whole frame, then one per hop: with
            // 64/32 and 32 zeros, 32 pushed make 64 queued and one frame, 63 pushed still make
            // one, and 64 pushed make two.
            const int64_t frames = queued < n ? 0 : (queued - n) / row.hop + 1;
            ASSERT_EQ(processor->calls, frames) << "after " << pushed << " samples";
        }

        // Queue position p holds input sample p - primed (zeros before); frame k covers
        // positions k*H .. k*H + N - 1. Its spectrum is the unscaled DFT of that span times
        // the analysis window, recomputed here in double from the window the engine holds.
        ASSERT_EQ(static_cast<int64_t>(processor->seen.size()), processor->calls);
        for (size_t k = 0; k < processor->seen.size(); ++k)
        {
            const Spectrum& spectrum = processor->seen[k];
            ASSERT_EQ(spectrum.getNumChannels(), 2);
            ASSERT_EQ(spectrum.getNumSamples(), n / 2 + 1);
            for (int32_t c = 0; c < 2; ++c)
            {
                std::vector<double> windowed(static_cast<size_t>(n));
                for (int32_t i = 0; i < n; ++i)
                {
                    // Frame k starts k hops into the queue; positions before the first input
                    // sample are the priming zeros.
                    const int64_t position = static_cast<int64_t>(k) * row.hop + i - primed;
                    const double sample =
                        position < 0 ? 0.0 : input[static_cast<size_t>(c)][static_cast<size_t>(position)];
                    windowed[static_cast<size_t>(i)] =
                        sample * static_cast<double>(processor->analysisWindow.getReadPointer(0)[i]);
                }
                // The reference multiplies by the engine's own analysis window, so only the
                // transform and the framing are under test, not the window values.
                const std::vector<test::ComplexDouble> want = test::naiveRealDft(windowed);
                const std::complex<float>* got = spectrum.getReadPointer(c);
                const auto error = test::relativeRmsError(std::vector<std::complex<float>>(got, got + n / 2 + 1), want);
                // A float FFT of at most 256 points: relative error a few 1e-7.
                EXPECT_LT(error.relativeRms, 1e-5) << "frame " << k << " channel " << c << ", " << error.worst;
            }
        }
    }
}

// ---- Reset ----------------------------------------------------------------------------

TEST(BaseSpectralProcessorTest, ResetReturnsToTheStateRightAfterSizing)
{
    auto used = makeProcessor(2, 1024, 256, false);
    const Audio input = randomAudio(2, 5000, 21u);
    Stream discarded(2);
    pushBlocks(*used, input, 0, {1000, 333, 2500}, discarded);
    // Leaves frames pending, so reset has to discard state rather than find it already empty.
    ASSERT_GT(used->getNumPendingFrames(), 0);

    used->reset();
    EXPECT_EQ(used->getNumPendingFrames(), 0);
    EXPECT_EQ(used->inputFifo.getNumSamples(), 1024 - 2 * 256); // N - (extraFrames + 1) H zeros
    EXPECT_EQ(used->inputFifo.getNumChannels(), 2);
    // (1 extra + 2 overlap + 1) * 256; reset must leave the latency as sizing set it.
    EXPECT_EQ(used->getLatency(), 1024);

    auto fresh = makeProcessor(2, 1024, 256, false);
    const std::vector<int32_t> sizes = {700, 1, 1800, 999};
    Stream afterReset(2);
    Stream fromFresh(2);
    pushBlocks(*used, input, 0, sizes, afterReset);
    pushBlocks(*fresh, input, 0, sizes, fromFresh);
    EXPECT_EQ(afterReset.lengths, fromFresh.lengths);
    expectSamplesNear(afterReset.samples, fromFresh.samples, 0.0); // same arithmetic, same bits
}

// Memory that runs out inside a frame must not keep the engine from starting again: once
// sized, reset only empties and primes buffers it already holds, so it needs no memory,
// and the stream after it is a fresh processor's, bit for bit.
TEST(BaseSpectralProcessorTest, ResetAfterAFailedFrameAllocatesNothingAndStartsAfresh)
{
    struct Row
    {
        const char* name;
        std::map<int64_t, Action> script;
    };
    // Script indices count frames: the first block of 300 leaves 812 queued with the 512 zeros,
    // too few for a frame; the 4000 that follow make 4812, or (4812 - 1024) / 256 + 1 = 15 frames,
    // so every scripted index falls inside the second block.
    const Row rows[] = {
        {"first frame", {{0, Action::OutOfMemory}}},
        {"with spectra held", {{3, Action::Hold}, {4, Action::Hold}, {5, Action::OutOfMemory}}},
        {"with two spectra returned before", {{4, Action::Twice}, {6, Action::OutOfMemory}}},
    };
    const Audio input = randomAudio(2, 6000, 61u);
    const std::vector<int32_t> sizes = {1, 700, 129, 2048, 1, 1000, 900, 1221};

    auto fresh = makeProcessor(2, 1024, 256, false);
    Stream fromFresh(2);
    pushBlocks(*fresh, input, 0, sizes, fromFresh);

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto processor = makeProcessor(2, 1024, 256, false);
        processor->script = row.script;
        Stream discarded(2);
        EXPECT_THROW(pushBlocks(*processor, input, 0, {300, 4000}, discarded), std::bad_alloc);

        // Zero heap calls while resetting, even though the failed frame stopped partway through
        // its work.
        EXPECT_EQ(countHeapCalls([&] { processor->reset(); }), 0);
        EXPECT_EQ(processor->getNumPendingFrames(), 0);
        EXPECT_EQ(processor->inputFifo.getNumSamples(), 1024 - 2 * 256);

        Stream afterReset(2);
        // calls keeps counting across the reset; every scripted index was already used up by the
        // failed stream, so every later call passes and the output must equal the fresh run's
        // exactly.
        pushBlocks(*processor, input, 0, sizes, afterReset);
        EXPECT_EQ(afterReset.lengths, fromFresh.lengths);
        expectSamplesNear(afterReset.samples, fromFresh.samples, 0.0); // same arithmetic, same bits
    }
}

TEST(BaseSpectralProcessorTest, ResetQueuesNoZerosWithoutChannelsOrAPositiveRate)
{
    const AudioFormat formats[] = {makeFormat(0, 48000.0), makeFormat(2, 0.0), makeFormat(2, -48000.0),
                                   makeFormat(2, std::nan(""))};
    for (const AudioFormat& format : formats)
    {
        SCOPED_TRACE(testing::Message() << format.getChannelCount() << " channels at " << format.sampleRate);
        ScriptedProcessor processor;
        // The result of configure is not checked: only the state after sizing is, and it must hold
        // nothing to process, with -1 reported as the queue's channel count.
        processor.configure(format, format);
        processor.setFrameSizes(512, 256);
        EXPECT_EQ(processor.inputFifo.getNumSamples(), 0);
        EXPECT_EQ(processor.inputFifo.getNumChannels(), -1);
        EXPECT_EQ(processor.getNumPendingFrames(), 0);
    }
}

// ---- Subclasses returning fewer or more spectra ----------------------------------------

TEST(BaseSpectralProcessorTest, ReturnedSpectrumCountMovesTheOutputByWholeHops)
{
    struct Row
    {
        const char* name;
        Action defaultAction;
        std::map<int64_t, Action> script;
        // Missing indices mean the call returns as many hops as the identity run.
        std::map<size_t, int32_t> hopDelta; // call index -> hops more than the identity returns
        bool reconstructs;
    };
    const Row rows[] = {
        {"none for one frame", Action::Pass, {{4, Action::Drop}}, {{4, -1}}, false},
        {"two for one frame", Action::Pass, {{4, Action::Twice}}, {{4, +1}}, false},
        {"held one frame, then caught up", Action::Pass, {{4, Action::Hold}, {5, Action::Release}}, {{4, -1}, {5, +1}},
         true},
        {"every frame one frame late", Action::Delay, {}, {{2, -1}}, true},
    };
    constexpr int32_t kFrame = 256;
    constexpr int32_t kHop = 128;
    constexpr int32_t kCalls = 12;
    const Audio input = randomAudio(2, kCalls * kHop, 31u);
    // Priming leaves frame - hop = 128 zeros, so the first block of one hop completes a frame and
    // every call after it cuts one more.
    const std::vector<int32_t> sizes(kCalls, kHop); // every call cuts exactly one frame

    auto identity = makeProcessor(2, kFrame, kHop, true);
    Stream reference(2);
    pushBlocks(*identity, input, 0, sizes, reference);

    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto processor = makeProcessor(2, kFrame, kHop, true);
        processor->defaultAction = row.defaultAction;
        processor->script = row.script;
        Stream stream(2);
        pushBlocks(*processor, input, 0, sizes, stream);

        ASSERT_EQ(stream.lengths.size(), reference.lengths.size());
        for (size_t call = 0; call < stream.lengths.size(); ++call)
        {
            const auto delta = row.hopDelta.find(call);
            const int32_t hops = delta == row.hopDelta.end() ? 0 : delta->second;
            EXPECT_EQ(stream.lengths[call], reference.lengths[call] + hops * kHop) << "call " << call;
        }
        // Only the rows that return every spectrum once, in order, are expected to match the
        // input; a dropped or doubled spectrum alters the audio.
        if (row.reconstructs)
            expectSamplesNear(stream.samples, input, 1e-5 * rms(input)); // as in the reconstruction test
    }
}

// ---- Refusals -------------------------------------------------------------------------

struct RefusalCase
{
    const char* name;
    std::function<void(ScriptedProcessor&)> badCall;
    std::function<void(ScriptedProcessor&)> repair;
    // False rows accept any std::logic_error, of which std::invalid_argument is one.
    bool invalidArgument; // std::invalid_argument rather than any std::logic_error
};

// Every call a caller can make wrongly through the processor's public operations is
// refused before it changes anything: the latency stays, and once the caller has undone
// its own change (if any), the stream goes on exactly as if the call had never been made.
TEST(BaseSpectralProcessorTest, RefusedCallsLeaveTheQueuedAudioAsItWas)
{
    constexpr int32_t kFrame = 512;
    constexpr int32_t kHop = 128;
    const AudioFormat stereo = makeFormat(2);
    const AudioFormat mono = makeFormat(1);
    const auto noRepair = [](ScriptedProcessor&) {};
    // The second call here is refused after configure already succeeded, so the stereo format has
    // to be restored before the stream can go on.
    const auto backToStereo = [&](ScriptedProcessor& p) { ASSERT_TRUE(p.configure(stereo, stereo)); };

    const RefusalCase rows[] = {
        {"mono block on a stereo processor", [](ScriptedProcessor& p) { p.process(Signal<float>(1, 50, 0.25f)); },
         noRepair, true},
        {"three-channel block on a stereo processor",
         [](ScriptedProcessor& p) { p.process(Signal<float>(3, 700, 0.5f)); }, noRepair, true},
        {"format changed without reset",
         [&](ScriptedProcessor& p) {
             ASSERT_TRUE(p.configure(mono, mono));
             p.process(Signal<float>(1, 300, 0.5f));
         },
         backToStereo, false},
        {"stereo block after the format became mono",
         [&](ScriptedProcessor& p) {
             ASSERT_TRUE(p.configure(mono, mono));
             p.process(Signal<float>(2, 300, 0.5f));
         },
         backToStereo, true},
        {"setFrameSizes with a frame size that is not a power of two",
         [](ScriptedProcessor& p) { p.setFrameSizes(384, kHop); }, noRepair, true},
        {"setFrameSizes with hop 0", [](ScriptedProcessor& p) { p.setFrameSizes(kFrame, 0); }, noRepair, true},
        {"setFrameSizes with a negative hop", [](ScriptedProcessor& p) { p.setFrameSizes(kFrame, -3); }, noRepair,
         true},
        {"setFrameSizes with a frame shorter than two hops",
         [](ScriptedProcessor& p) { p.setFrameSizes(256, 256); }, noRepair, false},
    };

    const Audio input = randomAudio(2, 4000, 41u);
    const std::vector<int32_t> before = {300, 517};
    const std::vector<int32_t> after = {129, 700, 1, 1000};

    auto identity = makeProcessor(2, kFrame, kHop, true);
    Stream reference(2);
    // The refused call comes after 817 samples, when frames are already queued, and the stream
    // goes on from sample 817 in the same blocks as this reference.
    const int64_t split = pushBlocks(*identity, input, 0, before, reference);
    pushBlocks(*identity, input, split, after, reference);

    for (const RefusalCase& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto processor = makeProcessor(2, kFrame, kHop, true);
        Stream stream(2);
        pushBlocks(*processor, input, 0, before, stream);
        const int32_t latency = processor->getLatency();

        if (row.invalidArgument)
            EXPECT_THROW(row.badCall(*processor), std::invalid_argument);
        else
            EXPECT_THROW(row.badCall(*processor), std::logic_error);
        row.repair(*processor);
        // A refused call must not change the reported delay, even one that set mono formats or
        // asked for new frame sizes.
        EXPECT_EQ(processor->getLatency(), latency);

        pushBlocks(*processor, input, split, after, stream);
        EXPECT_EQ(stream.lengths, reference.lengths);
        expectSamplesNear(stream.samples, reference.samples, 0.0); // the same frames, the same bits
    }
}

TEST(BaseSpectralProcessorTest, RefusedSpectraKeepTheirFrameQueuedAndLoseNothing)
{
    const Action badActions[] = {Action::WrongBins, Action::TooFewChannels, Action::TooManyChannels, Action::Empty};
    const Audio input = randomAudio(2, 3000, 51u);
    const std::vector<int32_t> sizes = randomBlockSizes(3000, 700, 53u);

    auto identity = makeProcessor(2, 256, 128, true);
    Stream reference(2);
    pushBlocks(*identity, input, 0, sizes, reference);

    for (Action bad : badActions)
    {
        SCOPED_TRACE(static_cast<int>(bad));
        auto processor = makeProcessor(2, 256, 128, true);
        processor->script[6] = bad; // the seventh call fails once; its frame is cut again next time
        Stream stream(2);
        int64_t pushed = 0;
        int throws = 0;
        for (int32_t size : sizes)
        {
            const Signal<float> block = makeBlock(input, pushed, size);
            pushed += size;
            try
            {
                stream.append(processor->process(block));
            }
            catch (const std::logic_error&)
            {
                ++throws;
                // The refused frame and everything after it, the block included, stay queued.
                EXPECT_GE(processor->inputFifo.getNumSamples(), 256);
            }
        }
        // Exactly one refusal: the failing call used up index 6, so when the refused frame is cut
        // again it is call 7, which passes.
        EXPECT_EQ(throws, 1);
        EXPECT_EQ(stream.total(), reference.total());
        expectSamplesNear(stream.samples, reference.samples, 0.0);
    }
}

// ---- Windows --------------------------------------------------------------------------

TEST(BaseSpectralProcessorTest, WindowsMatchTheirFormulasAndOverlapAddToOne)
{
    enum class Kind
    {
        SqrtHann,
        Warped,
        Hann
    };
    struct Row
    {
        int32_t frame;
        int32_t hop;
        bool lowLatency;
        int32_t inChannels;
        int32_t outChannels;
        Kind kind;
        int32_t extraFrames;
    };
    // Low-latency frames of two hops use the square-root Hann and longer ones the warped sine;
    // centred windows use the square-root Hann at two hops and Hann beyond that.
    const Row rows[] = {
        {512, 256, true, 2, 2, Kind::SqrtHann, 0}, {512, 256, false, 1, 1, Kind::SqrtHann, 0},
        {1024, 256, true, 1, 2, Kind::Warped, 0},  {1024, 256, false, 2, 1, Kind::Hann, 1},
        {2048, 256, false, 1, 1, Kind::Hann, 3},   {64, 16, true, 1, 1, Kind::Warped, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << "N " << row.frame << " H " << row.hop << " lowLatency " << row.lowLatency);
        ScriptedProcessor processor;
        processor.configure(makeFormat(row.inChannels), makeFormat(row.outChannels));
        processor.lowLatency = row.lowLatency;
        processor.setFrameSizes(row.frame, row.hop);
        EXPECT_EQ(processor.extraFrames, row.extraFrames);
        EXPECT_EQ(processor.overlapFrames, 2);

        const Signal<float>& analysis = processor.analysisWindow;
        const Signal<float>& synthesis = processor.synthesisWindow;
        // One row each, whatever the channel counts: the engine applies it to every channel.
        ASSERT_EQ(analysis.getNumChannels(), 1);
        ASSERT_EQ(synthesis.getNumChannels(), 1);
        ASSERT_EQ(analysis.getNumSamples(), row.frame);
        ASSERT_EQ(synthesis.getNumSamples(), row.frame);

        const int32_t n = row.frame;
        std::vector<double> shape(static_cast<size_t>(n));
        double shapeSum = 0.0;
        for (int32_t i = 0; i < n; ++i)
        {
            // Windows are sampled at sample centres, (i + 0.5) / n, so none of them reaches zero
            // at either end.
            const double d = (i + 0.5) / n;
            double value = 0.0;
            switch (row.kind)
            {
            case Kind::SqrtHann:
                value = std::sin(kPi * d);
                break;
            case Kind::Warped:
                value = std::sin(kPi * d * d);
                break;
            case Kind::Hann:
                value = std::sin(kPi * d) * std::sin(kPi * d);
                break;
            }
            shape[static_cast<size_t>(i)] = value;
            shapeSum += value;
        }
        // The product of the two windows is a Hann of 2 hops ending extraFrames hops before the
        // frame's end: 1024/256 with one extra frame gives samples 256 to 767, and 512/256 gives
        // the whole frame.
        const int32_t hannStart = n - row.extraFrames * row.hop - 2 * row.hop;
        std::vector<float> expectedAnalysis(static_cast<size_t>(n));
        std::vector<float> expectedProduct(static_cast<size_t>(n), 0.0f);
        for (int32_t i = 0; i < n; ++i)
        {
            // The analysis window is its shape scaled to sum to 2.
            expectedAnalysis[static_cast<size_t>(i)] = static_cast<float>(2.0 * shape[static_cast<size_t>(i)] / shapeSum);
            if (i >= hannStart && i < hannStart + 2 * row.hop)
            {
                const double s = std::sin(kPi * (i - hannStart + 0.5) / (2 * row.hop));
                expectedProduct[static_cast<size_t>(i)] = static_cast<float>(s * s);
            }
        }
        // Largest expected analysis sample, which scales the tolerance of the pointwise
        // comparison.
        const double peak = 2.0 / shapeSum * *std::max_element(shape.begin(), shape.end());

        const float* a = analysis.getReadPointer(0);
        const std::vector<float> actual(a, a + n);
        // Float window samples scaled by a float gain: a few ulps of the peak.
        EXPECT_THAT(actual,
                    testing::Pointwise(testing::FloatNear(static_cast<float>(1e-6 * peak)), expectedAnalysis));
        double sum = 0.0;
        for (float v : actual)
            sum += v;
        EXPECT_NEAR(sum, 2.0, 1e-5); // float rounding of n scaled samples

        std::vector<float> product(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            product[static_cast<size_t>(i)] =
                analysis.getReadPointer(0)[i] * synthesis.getReadPointer(0)[i] * static_cast<float>(n);
        // A division and three float products per sample, values at most 1.
        EXPECT_THAT(product, testing::Pointwise(testing::FloatNear(2e-6f), expectedProduct));
    }
}

} // namespace
} // namespace tovel

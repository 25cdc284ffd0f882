#pragma once

// The streaming short-time Fourier engine under the spectral processors.
//
// Blocks of any length are queued; every hopSize samples a frame of frameSize samples is
// cut, multiplied by the analysis window, transformed, handed to the subclass's
// processSpectrum, and every spectrum that comes back is transformed back, multiplied by
// the synthesis window and summed by overlap-add into whole hops of output. With
// frameSize 0 (the constructed state) blocks pass through untouched.
//
// Owned by value by the concrete processor (TovelProcessor, or a test double). Costs per
// frame: two real FFTs per channel. Every buffer of the frame path is sized when the
// sizes are set (setFrameSizes, or the first reset after the sizes or the channel count
// changed): the frame assembly ring (one frame), the overlap-add ring (overlapFrames + 1
// hops), one scratch frame and the windows, each window one row that serves every
// channel. processInto queues host samples straight into the frame assembly ring a run
// at a time, so it makes no heap call for any block size; its only allocations are the
// growth of the caller's output ring (a backlog longer than any before) and the spectra
// that a subclass keeps beyond the ones it kept before. process, the Signal interface,
// also keeps a whole block queued (it grows the assembly ring for a block larger than any
// before) and returns its hops in a block from a pool. Once sized, reset allocates
// nothing.
//
// configure, reset, process, processInto and setFrameSizes take the recursive mutex, so
// a subclass may lock it again around calls into this class; getLatency and the
// inherited format getters take none (the owner must not call them while another thread
// configures).
//
// Inconsistent sizes, windows, blocks or returned spectra are refused with
// std::invalid_argument / std::logic_error before any buffer is touched; a refused block
// is not queued.

#include "engine/BaseAudioProcessor.h"
#include "signal/ChargedAllocator.h"
#include "signal/RealFft.h"
#include "signal/SampleRing.h"
#include "signal/Signal.h"
#include "signal/SignalPool.h"

#include <complex>
#include <cstdint>
#include <mutex>

namespace tovel
{

class BaseSpectralProcessor : public BaseAudioProcessor
{
public:
    // The spectra a subclass returns for one frame. Its nodes are charged (a processor's
    // per-frame state), and come back to the subclass through spareSpectra.
    using SpectrumList = ChargedList<Signal<std::complex<float>>>;

    BaseSpectralProcessor() = default;
    // Plans every FFT on instruction sets up to `fftCap`, so that a subclass that runs its
    // own work under a cap can run the whole pipeline under the same one.
    explicit BaseSpectralProcessor(InstructionSet fftCap) : fft(fftCap) {}
    ~BaseSpectralProcessor() override = default;

    // BaseAudioProcessor::configure under the mutex: process and reset read the formats
    // it writes.
    bool configure(const AudioFormat& in, const AudioFormat& out) override;

    // (extraFrames + overlapFrames + 1) * hopSize samples; 0 while frameSize <= 0 (blocks
    // pass through). Takes no lock.
    int32_t getLatency() override;

    // The instruction set the current FFT plan runs; portable before the first plan.
    // Takes no lock.
    InstructionSet getFftInstructionSet() const { return fft.getInstructionSet(); }

    // Drops the pending frames and the queued input, then primes the queue with
    // frameSize - (extraFrames + 1) * hopSize zeros when the input format has channels and a
    // positive rate. Sizes, windows and the FFT plan stay. Allocates nothing unless the
    // sizes or channel counts changed since the buffers were sized; then the old buffers
    // are released before the new ones are allocated.
    void reset() override;

    // Queues the block and returns every completed hop: inputFormat's channel count and a
    // whole number of hops (possibly 0 samples). With frameSize <= 0 returns the block
    // itself. Throws std::invalid_argument for a block with samples whose channel count is
    // not the input format's, std::logic_error when the sizes or windows cannot be served;
    // in both cases before the block is queued. After a failure while framing, the rest of
    // the block stays queued and the next call goes on from there.
    Signal<float> process(const Signal<float>& input) override;

    // The real-time form of process: the host's samples are copied straight into the frame
    // assembly ring, and every completed hop is appended to `output` (which needs storage
    // with the input format's channel count; it grows only when the hops do not fit).
    // With frameSize <= 0 the samples are appended unchanged. Refuses what process refuses,
    // before anything is queued. A failure while framing leaves the samples before the
    // failing frame consumed and the rest of the source not queued, and hops appended to
    // `output`: the caller drops those and resets.
    void processInto(const SampleSource& input, SampleRing& output);

    // Sets the frame and hop sizes, rebuilds the windows (prepareWindows), sizes the
    // buffers and resets. A frame size <= 0 switches to pass-through. Refuses
    // (std::invalid_argument) a positive frame size that is not a power of two of at
    // least 2, or a hop below 1; a refusal, also one from prepareWindows, leaves sizes,
    // windows and queues unchanged.
    void setFrameSizes(int32_t newFrameSize, int32_t newHopSize);

    // Bytes that the engine holds for frames of frameSize samples every hopSize samples on
    // `channels` input and output channels, once sized and after its first frame: the
    // frame assembly and overlap-add rings, the scratch frame, both windows, the FFT plan
    // and the spectrum handed to the subclass; plus an output ring of one frame, which the
    // processor handle reserves at creation (outputRingCapacity). Spectra that a subclass
    // keeps beyond the current frame are the subclass's to count. Takes sizes as they are
    // at the host's rate.
    static int64_t heldBytes(int32_t frameSize, int32_t hopSize, int32_t channels);
    // What a held spectrum of `channels` rows of `bins` bins costs as the processor's
    // account charges it (MemoryAccount.h): block, control block, row pointers, list node.
    static int64_t heldSpectrumBytes(int64_t channels, int32_t bins);
    // A Signal's control block and row pointers, as charged.
    static int64_t signalBookkeepingBytes(int64_t rows);
    // A frame below three hops: too short for a window that leaves room around a centred
    // Hann of two hops, so both windows are square-root Hann over the whole frame and the
    // overlap-add reads the frame's end (no extra frame).
    static bool isShortFrame(int32_t frame, int32_t hop)
    {
        return static_cast<int64_t>(frame) < 3 * static_cast<int64_t>(hop);
    }
    // Samples per channel of the output ring that an owner reserves before the first push,
    // so that a host pulling after every push of up to a frame never grows it.
    static int32_t outputRingCapacity(int32_t frameSize) { return frameSize > 0 ? frameSize : 0; }

protected:
    // Turns one spectrum (one row per input channel, frameSize / 2 + 1 bins, unscaled) into
    // zero or more spectra to resynthesise, in output order. Each returned spectrum needs
    // frameSize / 2 + 1 bins and at least the input format's channel count (and no more
    // than the output format's). Runs under the mutex, once per frame, in order.
    virtual SpectrumList processSpectrum(const Signal<std::complex<float>>& spectrum) = 0;

    // Builds both windows (one row each, applied to every channel) and sets extraFrames
    // and overlapFrames for the current sizes. Runs under the caller's lock. The base
    // version needs hopSize >= 1 and frameSize >= 2 * hopSize (std::logic_error otherwise,
    // nothing changed); for frameSize <= 0 it empties both windows.
    virtual void prepareWindows();

    // One frame (the oldest frameSize samples of inputFifo) through analysis window,
    // forward FFT, processSpectrum, inverse FFT and synthesis window, into the overlap-add
    // ring; completed hops go to `output`. Consumes nothing. Takes no lock.
    void processFrame(SampleRing& output);

    // Pending frames: hops of the overlap-add ring that still wait for a later frame.
    int32_t getNumPendingFrames() const { return pendingFrames; }

    // Makes the base prepareWindows pick the warped analysis window and extraFrames 0.
    bool lowLatency = true;
    // Frame length N; 0 or less means pass-through.
    int32_t frameSize = 0;
    // Hop H between the starts of consecutive frames.
    int32_t hopSize = 0;
    // Hops of extra delay in the overlap-add read position.
    int32_t extraFrames = 0;
    // Pending frames summed into each output hop.
    int32_t overlapFrames = 2;
    // One row of frameSize samples, applied to every input channel. The windows are equal
    // for every channel, so a row per channel would only repeat it.
    Signal<float> analysisWindow;
    // One row of frameSize samples, applied to every channel; carries the 1/N of the
    // unscaled inverse transform.
    Signal<float> synthesisWindow;
    RealFft fft;
    // Empty list nodes for the spectra a subclass returns: processFrame parks the nodes of
    // every returned list here, and a subclass may build its next list from them.
    SpectrumList spareSpectra;
    // Input not yet consumed by framing: the frame assembly ring, at least one frame long.
    SampleRing inputFifo;
    std::recursive_mutex mutex;

private:
    // Refuses sizes or windows that would make framing or overlap-add read or write
    // outside a buffer for frames of `channels` channels. O(1).
    void checkFrameLayout(int32_t channels) const;
    // Refuses a spectrum that the inverse transform or the overlap-add cannot take.
    void checkReturnedSpectrum(const Signal<std::complex<float>>& spectrum) const;
    // The refusals that process and processInto share, before anything is queued.
    void checkReadyFor(int32_t blockChannels, bool queuesSamples) const;
    // True when the buffers were sized for the current sizes and formats.
    bool buffersMatchLayout() const;
    // Releases every buffer of the frame path, then allocates them for the current sizes
    // and formats (nothing when there is no frame size or no input channel).
    void sizeBuffers();
    // Runs every whole frame queued in inputFifo.
    void processQueuedFrames(SampleRing& output);
    // Adds one synthesis-windowed time frame (rows 0 .. channels-1 of `time`) to the
    // overlap-add ring, and moves the hops that no later frame adds to into `output`.
    void overlapAddFrame(const Signal<float>& time, SampleRing& output);

    // Sizes the buffers were made for.
    struct Layout
    {
        int32_t inputChannels = 0;
        int32_t outputChannels = 0;
        int32_t frame = 0;
        int32_t hop = 0;
        int32_t overlap = 0;
        bool operator==(const Layout&) const = default;
    };
    Layout currentLayout() const;
    Layout sizedLayout;

    // Hops under overlap-add, oldest first: hop k of the ring holds the sum of the slices
    // that the frames since the oldest pending one gave it. pendingFrames hops are queued.
    SampleRing overlapAdd;
    int32_t pendingFrames = 0;
    // The analysis-windowed frame, and afterwards the time frame of each returned
    // spectrum: one row per input channel. wideTimeFrame serves returned spectra with more
    // rows than that (an output format with more channels than the input's).
    Signal<float> scratchFrame;
    Signal<float> wideTimeFrame;
    // Spectra handed to processSpectrum: a subclass may keep them for some frames.
    SignalPool<std::complex<float>> spectrumPool;
    // The hops of process (the Signal interface) before they are copied into its result,
    // and the blocks it returns.
    SampleRing processOutput;
    SignalPool<float> outputPool;
};

} // namespace tovel

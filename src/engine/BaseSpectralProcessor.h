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
// frame: two real FFTs per channel. The frame, its spectrum, the time frames, the output
// block and the list nodes are reused from frame to frame: once the first frames have
// sized them (and as long as the caller lets go of returned blocks, as the processor
// handle does when the host pulls), process makes no heap call. The FFT is planned only
// when the frame length changes; reset and configuration may allocate. Every public
// operation except getLatency takes the recursive mutex, so a subclass may lock it again
// around calls into this class.
//
// Inconsistent sizes, windows, blocks or returned spectra are refused with
// std::invalid_argument / std::logic_error before any buffer is touched; a refused block
// is not queued.

#include "engine/BaseAudioProcessor.h"
#include "signal/RealFft.h"
#include "signal/Signal.h"
#include "signal/SignalFifo.h"
#include "signal/SignalPool.h"

#include <complex>
#include <cstdint>
#include <list>
#include <mutex>

namespace tovel
{

class BaseSpectralProcessor : public BaseAudioProcessor
{
public:
    BaseSpectralProcessor() = default;
    ~BaseSpectralProcessor() override = default;

    // (extraFrames + overlapFrames + 1) * hopSize samples; 0 while frameSize <= 0 (blocks
    // pass through). Takes no lock.
    int32_t getLatency() override;

    // Drops the pending frames and the queued input, then primes the queue with
    // frameSize - (extraFrames + 1) * hopSize zeros when the input format has channels and a
    // positive rate. Sizes, windows and the FFT plan stay.
    void reset() override;

    // Queues the block and returns every completed hop: inputFormat's channel count and a
    // whole number of hops (possibly 0 samples). With frameSize <= 0 returns the block
    // itself. Throws std::invalid_argument for a block with samples whose channel count is
    // not the input format's, std::logic_error when the sizes or windows cannot be served;
    // in both cases before the block is queued.
    Signal<float> process(const Signal<float>& input) override;

    // Sets the frame and hop sizes, rebuilds the windows (prepareWindows) and resets.
    // A frame size <= 0 switches to pass-through. Refuses (std::invalid_argument) a
    // positive frame size that is not a power of two of at least 2, or a hop below 1;
    // a refusal, also one from prepareWindows, leaves sizes, windows and queues unchanged.
    void setFrameSizes(int32_t newFrameSize, int32_t newHopSize);

protected:
    // Turns one spectrum (one row per input channel, frameSize / 2 + 1 bins, unscaled) into
    // zero or more spectra to resynthesise, in output order. Each returned spectrum needs
    // frameSize / 2 + 1 bins and at least the input format's channel count (and no more
    // rows than the synthesis window has). Runs under the mutex, once per frame, in order.
    virtual std::list<Signal<std::complex<float>>> processSpectrum(const Signal<std::complex<float>>& spectrum) = 0;

    // Builds both windows and sets extraFrames and overlapFrames for the current sizes.
    // Runs under the caller's lock. The base version needs hopSize >= 1 and
    // frameSize >= 2 * hopSize (std::logic_error otherwise, nothing changed); for
    // frameSize <= 0 it empties both windows.
    virtual void prepareWindows();

    // One frame through analysis window, forward FFT, processSpectrum, inverse FFT and
    // synthesis window; returns the synthesis-windowed time frames. Takes no lock.
    std::list<Signal<float>> processFrame(const Signal<float>& frame);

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
    // One row per input channel, frameSize samples.
    Signal<float> analysisWindow;
    // One row per output channel, frameSize samples; carries the 1/N of the unscaled
    // inverse transform.
    Signal<float> synthesisWindow;
    RealFft fft;
    // Synthesis-windowed time frames waiting for overlap-add, oldest first.
    std::list<Signal<float>> pendingFrames;
    // Empty list nodes for the spectra a subclass returns: processFrame parks the nodes of
    // every returned list here, and a subclass may build its next list from them.
    std::list<Signal<std::complex<float>>> spareSpectra;
    // Input not yet consumed by framing.
    SignalFifo inputFifo;
    std::recursive_mutex mutex;

private:
    // Refuses sizes or windows that would make framing or overlap-add read or write
    // outside a buffer for frames of `channels` channels. O(1).
    void checkFrameLayout(int32_t channels) const;
    // Refuses a spectrum that the inverse transform or the overlap-add cannot take.
    void checkReturnedSpectrum(const Signal<std::complex<float>>& spectrum) const;

    // Empties pendingFrames into sparePendingFrames.
    void releasePendingFrames();

    // The analysis-windowed copy of the current frame, reused from frame to frame so
    // that windowing allocates only when the frame shape changes.
    Signal<float> windowedFrame;
    // The frame peeked from the input queue; never passed on, so always unshared.
    Signal<float> frameBuffer;
    // Spectra handed to processSpectrum (a subclass may keep them for some frames) and the
    // blocks process returns.
    SignalPool<std::complex<float>> spectrumPool;
    SignalPool<float> outputPool;
    // Retired pending frames with their blocks (only this class ever holds a time frame),
    // reused for the next frames.
    std::list<Signal<float>> sparePendingFrames;
};

} // namespace tovel

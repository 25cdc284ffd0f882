/*
 * Tovel: streaming neural spectral processing of audio, C interface.
 *
 * A host creates a processor from a model file, pushes float audio in blocks of any
 * length (planar or interleaved), asks how much processed audio is waiting, pulls it in
 * blocks of its own size, and deletes the processor when done.
 *
 *     ProcessorHandle* p = tovelCreateProcessor("model.bin", 2, 48000.0);
 *     if (p) {
 *         tovelAddAudio(p, in, n);                    // in: 2 pointers to n floats
 *         int32_t ready = tovelGetNumOfPendingSamples(p);
 *         tovelGetAudio(p, out, ready);               // out: 2 pointers to room for ready
 *         tovelDeleteProcessor(p);
 *     }
 *
 * Units and conventions
 *   - Samples are 32-bit floats. Every sample count is per channel.
 *   - Sample rates are in Hz.
 *   - Planar functions take one pointer per channel, as many as the channel count given at
 *     creation. Interleaved buffers are frame-major: sample i of channel c is element
 *     i * numChannels + c.
 *   - The library keeps no pointer the host passes in: samples are copied during the call,
 *     and the host's buffers may be reused as soon as a call returns.
 *
 * Latency
 *   Output sample n is the processed input sample n, counted from creation or the last
 *   reset. Output becomes available in whole hops (the model's hop size scaled to the
 *   host's rate). latencyInSamples of tovelGetProcessorInfo is the latency the model
 *   states, scaled to the host's rate: for a model that delivers one output per spectrum
 *   after its stated latency, once T samples have been pushed, pulled plus pending
 *   samples add up to at least T - latencyInSamples + 1. Not every model delivers as it
 *   states: a separable convolution of c time taps withholds its first (c + 1) / 2 - 1
 *   frames (integer division: 1, 2, 4, 8 and 32 hops for c = 3, 5, 9, 17 and 65), which
 *   the stated latency does not count, so a model with one delivers its first output that
 *   many hops later; and one whose strided convolution feeds a transposed convolution
 *   delivers one hop earlier (the samples before it are then not delivered). Such a
 *   warm-up is counted where it costs memory (see tovelCreateProcessor).
 *   So to run a stream of T samples through completely, push silence after its end,
 *   a hop at a time, until pulled plus pending samples reach T; do not rely on pushing
 *   exactly latencyInSamples samples of silence.
 *
 * Non-finite input
 *   A NaN or infinite input sample makes the output non-finite for as long as the model
 *   remembers it (its rings and histories; a few hops for typical models, at most 5 hops
 *   on the eight models measured), and possibly the whole hop around it. The library does
 *   not clean such samples. tovelResetProcessorState clears them: the output after a reset
 *   does not depend on anything pushed before it.
 *
 * Errors
 *   No function raises anything into the host. A refused call does nothing: a refused
 *   push queues nothing, and a refused pull (false) consumes nothing. A null handle is
 *   ignored by every function. If processing itself fails inside a push (memory
 *   exhausted, or the processor's memory limit reached: see Bounds under
 *   tovelCreateProcessor), the push is dropped, the processed audio already pending stays
 *   pending, and the processor starts again as after tovelResetProcessorState; the handle
 *   stays usable.
 *
 * Real time
 *   Calls that may allocate memory: tovelCreateProcessor, tovelDeleteProcessor (it frees),
 *   tovelResetProcessorState, and the pushes and pulls of the first frames after creation
 *   or a reset, while the model sizes its state (the first second of audio, for a model
 *   whose latency is shorter than that).
 *   After that, tovelAddAudio, tovelAddAudioInterleaved, tovelGetAudio,
 *   tovelGetAudioInterleaved and tovelGetNumOfPendingSamples make no heap call and take no
 *   lock other than the processor's own, for pushes and pulls of any sizes, one sample at
 *   a time included: a push copies the samples into buffers sized at creation. They may
 *   run on an audio thread, as long as:
 *     - the output left waiting stays within what it has been before: a longer backlog
 *       (a host that pushes much more than it pulls) grows the output queue, which
 *       allocates while it grows; pulling it down again allocates nothing;
 *     - nothing fails (a failed push restarts the processor, whose next frames may
 *       allocate as after a reset).
 *   tovelGetNumOfPendingSamples and tovelGetProcessorInfo never allocate.
 *
 * Threads
 *   All work happens on the calling thread, inside these calls; the library starts no
 *   threads and holds no global state besides its one-time set-up when it is loaded.
 *   That set-up switches flush-to-zero and denormals-are-zero on for the thread that
 *   loads the library (on x86-64, in that thread's MXCSR); other threads keep their own
 *   settings, and a host that processes on another thread may set them there itself. A
 *   handle must be used by one thread at a time (a host that pushes on one thread and
 *   pulls on another serialises the calls itself). Separate handles share nothing and may
 *   be used on different threads at the same time.
 */
#ifndef TOVEL_H
#define TOVEL_H

#include <stdbool.h>
#include <stdint.h>

/* Marks the exported functions: exported when the library is built, imported by hosts on
   Windows; define TOVEL_STATIC when linking the library's objects statically. */
#if defined(_WIN32)
#if defined(TOVEL_BUILDING_LIBRARY)
#define TOVEL_API __declspec(dllexport)
#elif defined(TOVEL_STATIC)
#define TOVEL_API
#else
#define TOVEL_API __declspec(dllimport)
#endif
#else
#define TOVEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The largest channel count a processor accepts. It keeps every buffer the processor
   allocates (frames, spectra, windows) below 2^31 bytes. */
#define TOVEL_MAX_CHANNELS 256

/* A processor. Opaque: created by tovelCreateProcessor, freed by tovelDeleteProcessor. */
typedef struct ProcessorHandle ProcessorHandle;

/* Filled by tovelGetProcessorInfo. The layout (16 bytes, natural alignment) is part of the
   interface. */
typedef struct ProcessorInfo
{
    double sampleRate;        /* the model's sample rate in Hz (not the host's) */
    int32_t numOfChannels;    /* the model's input channel count (not the host's) */
    int32_t latencyInSamples; /* the processor's latency in samples at the host's rate */
} ProcessorInfo;

/*
 * Creates a processor for the model file at modelPath (a NUL-terminated UTF-8 path),
 * processing numChannels channels at sampleRate Hz. The model's frame and hop sizes are
 * scaled by the power of two that brings the model's rate up to at least the host's
 * (a 48000 Hz model runs with doubled sizes at 88200 or 96000 Hz, unchanged at 44100 Hz);
 * the processor does not resample. Host and model channel counts may differ: the model
 * sees the mean of the host's channels, or the host's single channel on every model
 * channel, and its output is averaged or replicated back.
 *
 * Returns the new processor, owned by the caller until tovelDeleteProcessor. Returns NULL,
 * having freed everything it built, when:
 *   - modelPath is NULL or not valid UTF-8, or the file cannot be opened or read as a
 *     model;
 *   - numChannels is below 1 or above TOVEL_MAX_CHANNELS;
 *   - sampleRate is not finite or not above 0;
 *   - the model's scaled frame size is not a power of two from 2 to 2^20, or is not
 *     exactly 2 or 4 hops long (the only frame-to-hop ratios that reconstruct the input);
 *   - the model's output-mode byte is neither 0 (complex mask) nor 1 (magnitude mask);
 *   - the model's layer graph would hold more than 256 MiB of streaming state (rings,
 *     histories, queued and working frames; weights are not counted, the file's own
 *     length bounds them) or spend more than 2^28 (about 268 million) multiply-adds per
 *     model frame;
 *   - the processor as a whole would hold more than 512 MiB for this model at this
 *     channel count and rate, or spend more than 2^28 x 100 (about 26.8 billion)
 *     multiply-adds per second of audio (see Bounds below);
 *   - a tensor of the model declares more values than the file still holds.
 * Bounds: everything is counted before anything is allocated. Memory is also held to the
 * processor's 512 MiB as it is allocated: the model's weights, the processor's sample and
 * tensor blocks, the queues and pools it keeps and the output waiting to be pulled are
 * charged at their real size (padding and the allocator's per-block overhead included),
 * and an allocation that would pass the limit fails as exhausted memory does (NULL here,
 * a dropped push later: see Errors). What is counted beforehand:
 *   - memory: the layers' streaming state above; the input spectra the processor holds
 *     until the model's first output (one per hop of the stated latency plus every
 *     uncounted warm-up, each numChannels x (frame / 2 + 1) complex floats at the scaled
 *     frame size); the frames a layer joining several branches queues while a slower
 *     branch warms up; and the frame engine's buffers: per host channel about 3 frames
 *     and 3 hops of floats (the frame being assembled, a scratch frame, the overlap-add
 *     and the output waiting to be pulled), plus one row for each window and the FFT's
 *     plan. A model that would hold its output back for more than
 *     2^31 - 1 frames is refused whatever the host;
 *   - work: every element operation per model frame, weighted by its cost next to a
 *     multiply-add (a copy, an addition or a ReLU 1; normalisation and the spectrum
 *     coding 4 per value; exp and log, as in ELU, Sigmoid and Log, 8; Softplus 12; a
 *     convolution 8 per output feature and tap on top of its products; 256 for each
 *     frame or empty step a layer takes), plus the two transforms per host channel,
 *     times the frames per second at the host's rate (the host's rate over the scaled
 *     hop).
 * Both limits are about a hundred times what a realistic model needs: the reference
 * network of 2.3 million multiply-adds per 512-sample hop at 48000 Hz spends about 216
 * million per second and holds under 1 MiB; a model as costly per frame as the per-frame
 * limit allows runs with a hop of 512 samples at 48000 Hz (93.75 frames per second, with
 * room for the transforms of every host channel), but not with a hop of 2.
 * The file is read once, here, and closed before the function returns.
 */
TOVEL_API ProcessorHandle* tovelCreateProcessor(const char* modelPath, int32_t numChannels, double sampleRate);

/* Frees the processor and everything it owns; unpulled output is dropped. NULL is
   ignored. The handle must not be used afterwards. */
TOVEL_API void tovelDeleteProcessor(ProcessorHandle* handle);

/*
 * Pushes numSamples samples per channel, from one pointer per channel (numChannels of
 * them, as given at creation), and processes every whole frame that is now complete.
 * From C, pass a float** as (const float* const*).
 *
 * Refused, with nothing queued and the processor unchanged: a NULL channels array, a NULL
 * channel pointer, a negative numSamples, and a push that would let the waiting output
 * (pending samples plus this push plus one frame) exceed 2^31 bytes over all channels:
 * about 2^29 / numChannels samples per channel. Pull regularly to stay below that: the
 * waiting output also counts against the processor's 512 MiB (see Bounds under
 * tovelCreateProcessor), and a push whose output no longer fits fails as described under
 * Errors. A numSamples of 0 does nothing.
 */
TOVEL_API void tovelAddAudio(ProcessorHandle* handle, const float* const* channels, int32_t numSamples);

/* As tovelAddAudio, from one interleaved buffer of numSamples * numChannels floats.
   A NULL buffer is refused like a NULL channel pointer. */
TOVEL_API void tovelAddAudioInterleaved(ProcessorHandle* handle, const float* interleavedSamples, int32_t numSamples);

/* The number of processed samples per channel waiting to be pulled; 0 for NULL. It never
   exceeds what the push limit above allows, so it always fits. */
TOVEL_API int32_t tovelGetNumOfPendingSamples(ProcessorHandle* handle);

/*
 * Pulls exactly numSamples processed samples per channel into one destination per channel
 * (numChannels of them, each with room for numSamples floats). Returns true when they were
 * written and consumed. Returns false, writing and consuming nothing, when fewer samples
 * are pending, when numSamples is negative, or when channels or any channel pointer is
 * NULL while numSamples is above 0. Pulling 0 samples returns true and touches nothing.
 */
TOVEL_API bool tovelGetAudio(ProcessorHandle* handle, float* const* channels, int32_t numSamples);

/* As tovelGetAudio, into one interleaved buffer with room for numSamples * numChannels
   floats. */
TOVEL_API bool tovelGetAudioInterleaved(ProcessorHandle* handle, float* interleavedSamples, int32_t numSamples);

/* Drops the pending output and returns the processor to its state right after creation:
   the next push is processed as if it were the first. */
TOVEL_API void tovelResetProcessorState(ProcessorHandle* handle);

/* Fills *processorInfo: the model's sample rate and input channel count, and the
   processor's latency in samples at the host's rate. A NULL handle leaves the record set to
   zero; a NULL processorInfo does nothing. */
TOVEL_API void tovelGetProcessorInfo(ProcessorHandle* handle, ProcessorInfo* processorInfo);

#ifdef __cplusplus
}
#endif

#endif /* TOVEL_H */

/*
 * Tovel: streaming neural spectral processing of audio, C interface.
 *
 * A host creates a processor from a model file, pushes float audio in blocks of any
 * length (planar or interleaved), asks how much processed audio is waiting, pulls it in
 * blocks of its own size, and deletes the processor when done.
 *
 *     ProcessorHandle* p = tovelCreateProcessor("noise-gate.tovel", 2, 48000.0);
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
 * Latency and the delivery rule
 *   Output sample n is the processed input sample n, counted from creation or the last
 *   reset. Output becomes available in whole hops (the model's hop size scaled to the
 *   host's rate). latencyInSamples of tovelGetProcessorInfo is the delay after which it
 *   is available: the model's stated latency, or the delay the model really has when that
 *   is longer (a layer that warms up without the stated latency counting it), which
 *   creation finds by running the model's schedule.
 *   The rule: let T be the samples per channel pushed since creation or the last reset, P
 *   those pulled since then, and L = latencyInSamples. After every push that was
 *   processed, P + tovelGetNumOfPendingSamples() >= T - L + 1 whenever T >= L (for every
 *   model that loads; some deliver sooner). So to run a stream of T samples through
 *   completely, push silence after its end until P + pending reaches T.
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
 *   ignored by every function.
 *   A push that fails inside (its processor's memory exhausted: see Memory below) is
 *   dropped: the processed audio already pending stays pending, and the processor starts
 *   again as after tovelResetProcessorState but one hop late, so that its output trails
 *   the input by a hop more than L. The handle stays usable. A host tells that a push was
 *   dropped by the delivery rule above, which the dropped push breaks at the latest once
 *   a hop more has been pushed after it, and for good: check it after every push, and
 *   reset to start a new stream. tovelAddAudio returns nothing, so the rule is how a
 *   host that must not lose audio unnoticed learns of the loss.
 *
 * Memory
 *   Every byte a processor allocates for itself (its model's weights and state, its
 *   queued frames and spectra, its buffers and the output waiting to be pulled) is
 *   charged to it where it is allocated, at its real size with the allocator's padding
 *   and per-block overhead; an allocation that would take it past 512 MiB fails as
 *   exhausted memory does (NULL from creation, a dropped push later). Creation counts the
 *   most the processor will hold for its model, channels and rate while its host pulls
 *   the output after each push of up to a frame (from a dry run of the model's schedule:
 *   every queue at its longest, every spectrum waiting for its output), and refuses a
 *   model over the limit, so such a host never meets it. Output left unpulled is charged
 *   too: a host that lets a backlog grow can reach the limit, and its push is dropped.
 *
 * Real time
 *   Calls that may allocate memory: tovelCreateProcessor, tovelDeleteProcessor (it frees),
 *   and the pushes of the first frames after creation or a reset, while the model sizes
 *   its state and fills its queues: until the model's first output (latencyInSamples) or
 *   the first second of audio, whichever is later. tovelResetProcessorState and the pulls
 *   allocate nothing.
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
 *     length bounds them) or spend more than 2^28 (about 268 million) weighted operations
 *     in its busiest model frame;
 *   - the processor as a whole would hold more than 512 MiB for this model at this
 *     channel count and rate, or spend more than 2^28 x 100 (about 26.8 billion) weighted
 *     operations per second of audio (see Bounds below);
 *   - the model's schedule does not settle: its frames, empty steps and queues do not
 *     repeat within 2^24 steps of a dry run (far beyond any realistic network), or an
 *     output would trail its spectrum by more than 2^31 - 1 frames;
 *   - a tensor of the model declares more values than the file still holds.
 * Bounds: everything is counted before anything is allocated, from a dry run of the
 * model's schedule (its frames and empty steps, without arithmetic, run until they repeat),
 * so the counts are the largest the processor will ever reach. What counts:
 *   - memory (see Memory above): the layers' streaming state, every queue at its
 *     longest, the input spectra the processor holds until their outputs come (one per
 *     frame of the model's delay, each numChannels x (frame / 2 + 1) complex floats at
 *     the scaled frame size), and the frame engine's buffers: per host channel about 3
 *     frames and 3 hops of floats, plus one row for each window and the FFT's plan;
 *   - work: every element operation, weighted by its cost next to a multiply-add (a copy,
 *     an addition or a ReLU 1; normalisation and the spectrum coding 4 per value; exp and
 *     log, as in ELU, Sigmoid and Log, 8; Softplus 12; a convolution 8 per output feature
 *     and tap on top of its products; 256 for each frame or empty step a layer takes). The
 *     per-frame limit applies to the busiest model frame (a strided layer computes only on
 *     some frames); the limit per second applies to the mean frame, plus the two
 *     transforms per host channel, times the frames per second at the host's rate (the
 *     host's rate over the scaled hop).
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
 * waiting output also counts against the processor's 512 MiB (see Memory above), and a
 * push whose output no longer fits fails as described under Errors. A numSamples of 0 does nothing.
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

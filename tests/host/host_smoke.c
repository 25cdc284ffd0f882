/*
 * A host in plain C: loads the shared library at run time as a plug-in host does, resolves
 * the nine functions by name and runs a model end to end.
 *
 *   host_smoke <path of libtovel.so> <path for the model file it writes>
 *
 * The model has no layers and returns every spectrum's own magnitudes under its own phase
 * (output mode 1, stereo, frame 512 / hop 256 at 48 kHz, all 257 bins coded), so the
 * audio must come back unchanged after the reported latency. Exit status 0 on success.
 */
#include "tovel.h"

#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#define CHANNELS 2
#define TOTAL 6000
#define BLOCK 480

typedef ProcessorHandle* (*CreateFn)(const char*, int32_t, double);
typedef void (*DeleteFn)(ProcessorHandle*);
typedef void (*AddFn)(ProcessorHandle*, const float* const*, int32_t);
typedef void (*AddInterleavedFn)(ProcessorHandle*, const float*, int32_t);
typedef int32_t (*PendingFn)(ProcessorHandle*);
typedef bool (*GetFn)(ProcessorHandle*, float* const*, int32_t);
typedef bool (*GetInterleavedFn)(ProcessorHandle*, float*, int32_t);
typedef void (*ResetFn)(ProcessorHandle*);
typedef void (*InfoFn)(ProcessorHandle*, ProcessorInfo*);

static int failures = 0;

#define CHECK(condition)                                                                    \
    do                                                                                      \
    {                                                                                       \
        if (!(condition))                                                                   \
        {                                                                                   \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                     \
        }                                                                                   \
    } while (0)

static void putBytes(FILE* file, const void* bytes, size_t count)
{
    fwrite(bytes, 1, count, file);
}
static void putI8(FILE* file, int8_t v) { putBytes(file, &v, 1); }
static void putI16(FILE* file, int16_t v) { putBytes(file, &v, 2); }
static void putI32(FILE* file, int32_t v) { putBytes(file, &v, 4); }
static void putF64(FILE* file, double v) { putBytes(file, &v, 8); }
static void putString(FILE* file, const char* text)
{
    putI32(file, (int32_t)strlen(text));
    putBytes(file, text, strlen(text));
}

/* Little-endian model file; this host runs on little-endian machines only. */
static int writeModel(const char* path)
{
    FILE* file = fopen(path, "wb");
    if (file == NULL)
        return 0;
    putString(file, "TOVEL.model");
    putI32(file, 4100);  /* version */
    putI16(file, 1);     /* model id */
    putF64(file, 48000); /* sample rate */
    putI8(file, CHANNELS);
    putI8(file, 0);      /* input coding: magnitudes */
    putI16(file, 257);   /* coded bins */
    putI8(file, 1);      /* output mode: magnitude */
    putI8(file, CHANNELS);
    putI8(file, 0);      /* output coding */
    putI16(file, 257);
    putI16(file, 512);   /* frame */
    putI16(file, 256);   /* hop */
    putI32(file, 0);     /* no layer records */
    putString(file, "input");
    return fclose(file) == 0;
}

static float testSignal(int channel, int i)
{
    /* Two incommensurate sines and a little deterministic noise. */
    const double t = (double)i;
    const unsigned hash = (unsigned)i * 2654435761u + (unsigned)channel * 40503u;
    return (float)(0.3 * sin(0.031 * t + channel) + 0.2 * sin(0.2713 * t) + 0.05 * ((hash >> 8) % 1000 / 1000.0 - 0.5));
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: host_smoke <library> <model path to write>\n");
        return 2;
    }
    if (!writeModel(argv[2]))
    {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 2;
    }

#if defined(__SSE__)
    CHECK((_mm_getcsr() & 0x8000u) == 0); /* flush-to-zero is off before the library loads */
#endif
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL)
    {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
#if defined(__SSE__)
    CHECK((_mm_getcsr() & 0x8000u) != 0); /* the load-time set-up ran on this thread */
#endif

    /* POSIX allows converting dlsym's result to a function pointer through memcpy. */
#define RESOLVE(type, name, variable)                      \
    type variable;                                         \
    do                                                     \
    {                                                      \
        void* symbol = dlsym(library, name);               \
        if (symbol == NULL)                                \
        {                                                  \
            fprintf(stderr, "missing symbol %s\n", name);  \
            return 1;                                      \
        }                                                  \
        memcpy(&variable, &symbol, sizeof variable);       \
    } while (0)

    RESOLVE(CreateFn, "tovelCreateProcessor", create);
    RESOLVE(DeleteFn, "tovelDeleteProcessor", destroy);
    RESOLVE(AddFn, "tovelAddAudio", addAudio);
    RESOLVE(AddInterleavedFn, "tovelAddAudioInterleaved", addInterleaved);
    RESOLVE(PendingFn, "tovelGetNumOfPendingSamples", pending);
    RESOLVE(GetFn, "tovelGetAudio", getAudio);
    RESOLVE(GetInterleavedFn, "tovelGetAudioInterleaved", getInterleaved);
    RESOLVE(ResetFn, "tovelResetProcessorState", reset);
    RESOLVE(InfoFn, "tovelGetProcessorInfo", info);

    CHECK(create(NULL, CHANNELS, 48000.0) == NULL);
    CHECK(create(argv[2], 0, 48000.0) == NULL);
    CHECK(pending(NULL) == 0);

    ProcessorHandle* handle = create(argv[2], CHANNELS, 48000.0);
    if (handle == NULL)
    {
        fprintf(stderr, "tovelCreateProcessor refused the model\n");
        return 1;
    }

    ProcessorInfo record;
    info(handle, &record);
    CHECK(record.sampleRate == 48000.0);
    CHECK(record.numOfChannels == CHANNELS);
    CHECK(record.latencyInSamples == 3 * 256);
    const int latency = record.latencyInSamples;

    static float input[CHANNELS][TOTAL + 3 * 256];
    static float output[CHANNELS][TOTAL + 3 * 256];
    static float interleaved[CHANNELS * (TOTAL + 3 * 256)];
    for (int c = 0; c < CHANNELS; ++c)
        for (int i = 0; i < TOTAL + latency; ++i)
            input[c][i] = i < TOTAL ? testSignal(c, i) : 0.0f;

    /* Planar pushes of BLOCK samples, alternating with interleaved ones, and pulls of
       whatever is pending, alternating planar and interleaved. */
    int pushed = 0;
    int pulled = 0;
    int step = 0;
    while (pushed < TOTAL + latency)
    {
        const int count = TOTAL + latency - pushed < BLOCK ? TOTAL + latency - pushed : BLOCK;
        if (step % 2 == 0)
        {
            const float* channels[CHANNELS];
            for (int c = 0; c < CHANNELS; ++c)
                channels[c] = input[c] + pushed;
            addAudio(handle, channels, count);
        }
        else
        {
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < CHANNELS; ++c)
                    interleaved[i * CHANNELS + c] = input[c][pushed + i];
            addInterleaved(handle, interleaved, count);
        }
        pushed += count;

        const int ready = pushed >= latency ? 256 * ((pushed - latency) / 256 + 1) : 0;
        const int waiting = pending(handle);
        CHECK(pulled + waiting == ready);
        CHECK(!getAudio(handle, NULL, waiting + 1));
        if (step % 2 == 0)
        {
            float* channels[CHANNELS];
            for (int c = 0; c < CHANNELS; ++c)
                channels[c] = output[c] + pulled;
            CHECK(getAudio(handle, channels, waiting));
        }
        else
        {
            CHECK(getInterleaved(handle, interleaved, waiting));
            for (int i = 0; i < waiting; ++i)
                for (int c = 0; c < CHANNELS; ++c)
                    output[c][pulled + i] = interleaved[i * CHANNELS + c];
        }
        pulled += waiting;
        ++step;
    }

    CHECK(pulled >= TOTAL);
    /* Float FFT round trip of 512 points with two window products and a polar
       conversion, on samples below 0.55. */
    const float tolerance = 1e-5f;
    int reported = 0;
    for (int c = 0; c < CHANNELS; ++c)
        for (int i = 0; i < TOTAL && i < pulled; ++i)
            if (!(fabsf(output[c][i] - input[c][i]) <= tolerance) && reported++ < 5)
            {
                fprintf(stderr, "channel %d sample %d: %.9g instead of %.9g\n", c, i, output[c][i], input[c][i]);
                ++failures;
            }

    reset(handle);
    CHECK(pending(handle) == 0);
    destroy(handle);
    destroy(NULL);
    dlclose(library);

    if (failures != 0)
    {
        fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    return 0;
}

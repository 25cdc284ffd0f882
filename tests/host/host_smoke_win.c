/*
 * A Windows host in plain C that loads tovel.dll at run time, as a host application
 * would: LoadLibraryW, then GetProcAddress for each of the nine functions.
 *
 *     host_smoke_win <path of tovel.dll>
 *
 * It checks that
 *   - loading the DLL switches flush-to-zero and denormals-are-zero on for the loading
 *     thread (the library's load-time set-up ran inside LoadLibraryW);
 *   - all nine functions are exported under their plain C names;
 *   - a model file whose name holds accented, CJK and above-U+FFFF characters opens
 *     through its UTF-8 path;
 *   - a model that passes the spectrum through unchanged gives back the pushed audio,
 *     sample for sample, after the reported latency, and the pending count follows the
 *     whole-hop rule;
 *   - bad paths give a null handle and never reach the host as an exception.
 *
 * The model file is written here: a header, no layer records, and the input layer named
 * as the output. Magnitude coding of every bin and the magnitude output mode make each
 * gain the spectrum's own magnitude, which, under the spectrum's phase, is the spectrum.
 *
 * Prints one line per failed check and a closing count; the exit code is 0 only when
 * every check passed.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <xmmintrin.h>

#include <math.h>
#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tovel.h"

/* The host's own view of the nine entry points. Each is checked against the declaration
   in tovel.h at compile time below, so a changed signature fails the build here instead
   of corrupting the stack at run time. */
typedef ProcessorHandle* (*CreateProcessorFn)(const char*, int32_t, double);
typedef void (*DeleteProcessorFn)(ProcessorHandle*);
typedef void (*AddAudioFn)(ProcessorHandle*, const float* const*, int32_t);
typedef void (*AddAudioInterleavedFn)(ProcessorHandle*, const float*, int32_t);
typedef int32_t (*GetNumOfPendingSamplesFn)(ProcessorHandle*);
typedef bool (*GetAudioFn)(ProcessorHandle*, float* const*, int32_t);
typedef bool (*GetAudioInterleavedFn)(ProcessorHandle*, float*, int32_t);
typedef void (*ResetProcessorStateFn)(ProcessorHandle*);
typedef void (*GetProcessorInfoFn)(ProcessorHandle*, ProcessorInfo*);

#define TOVEL_SAME_SIGNATURE(fnType, function) \
    _Static_assert(__builtin_types_compatible_p(fnType, __typeof__(&function)), #function " changed its signature")
TOVEL_SAME_SIGNATURE(CreateProcessorFn, tovelCreateProcessor);
TOVEL_SAME_SIGNATURE(DeleteProcessorFn, tovelDeleteProcessor);
TOVEL_SAME_SIGNATURE(AddAudioFn, tovelAddAudio);
TOVEL_SAME_SIGNATURE(AddAudioInterleavedFn, tovelAddAudioInterleaved);
TOVEL_SAME_SIGNATURE(GetNumOfPendingSamplesFn, tovelGetNumOfPendingSamples);
TOVEL_SAME_SIGNATURE(GetAudioFn, tovelGetAudio);
TOVEL_SAME_SIGNATURE(GetAudioInterleavedFn, tovelGetAudioInterleaved);
TOVEL_SAME_SIGNATURE(ResetProcessorStateFn, tovelResetProcessorState);
TOVEL_SAME_SIGNATURE(GetProcessorInfoFn, tovelGetProcessorInfo);

/* The record crosses the boundary: its layout is fixed. */
_Static_assert(sizeof(ProcessorInfo) == 16, "ProcessorInfo is 16 bytes");
_Static_assert(offsetof(ProcessorInfo, numOfChannels) == 8, "numOfChannels follows the rate");
_Static_assert(offsetof(ProcessorInfo, latencyInSamples) == 12, "latency follows the channels");

typedef struct Api
{
    CreateProcessorFn createProcessor;
    DeleteProcessorFn deleteProcessor;
    AddAudioFn addAudio;
    AddAudioInterleavedFn addAudioInterleaved;
    GetNumOfPendingSamplesFn getNumOfPendingSamples;
    GetAudioFn getAudio;
    GetAudioInterleavedFn getAudioInterleaved;
    ResetProcessorStateFn resetProcessorState;
    GetProcessorInfoFn getProcessorInfo;
} Api;

static int passed = 0;
static int failed = 0;

static void check(bool ok, const char* what)
{
    if (ok)
    {
        ++passed;
        return;
    }
    ++failed;
    fprintf(stderr, "FAILED: %s\n", what);
}

/* The model written by writeModel. */
enum
{
    kModelFrameSize = 512,
    kModelHopSize = 256,
    kModelBins = kModelFrameSize / 2 + 1,
    kModelChannels = 1
};
static const double kModelSampleRate = 48000.0;

/* Little-endian writer over a fixed buffer; the model needs far less than its size. */
typedef struct Bytes
{
    unsigned char data[256];
    size_t size;
} Bytes;

static void put(Bytes* b, const void* value, size_t n)
{
    /* x86-64 is little-endian: the bytes of a value are its file encoding. */
    if (b->size + n > sizeof b->data)
        abort();
    memcpy(b->data + b->size, value, n);
    b->size += n;
}
static void putI8(Bytes* b, int8_t v) { put(b, &v, sizeof v); }
static void putI16(Bytes* b, int16_t v) { put(b, &v, sizeof v); }
static void putI32(Bytes* b, int32_t v) { put(b, &v, sizeof v); }
static void putF64(Bytes* b, double v) { put(b, &v, sizeof v); }
static void putString(Bytes* b, const char* text)
{
    const size_t n = strlen(text);
    putI32(b, (int32_t)n);
    put(b, text, n);
}

static bool writeModel(const wchar_t* path)
{
    Bytes b = {.size = 0};
    putString(&b, "TOVEL.model");
    putI32(&b, 4100);                  /* version */
    putI16(&b, 1);                     /* model identifier */
    putF64(&b, kModelSampleRate);
    putI8(&b, kModelChannels);         /* input channels */
    putI8(&b, 0);                      /* input coding: magnitudes */
    putI16(&b, kModelBins);            /* every bin coded */
    putI8(&b, 1);                      /* output mode: magnitude under the input's phase */
    putI8(&b, kModelChannels);         /* output channels */
    putI8(&b, 0);                      /* output coding */
    putI16(&b, kModelBins);            /* output bins (read and ignored) */
    putI16(&b, kModelFrameSize);
    putI16(&b, kModelHopSize);
    putI32(&b, 0);                     /* no layer records */
    putString(&b, "input");            /* the output is the input layer's */

    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, b.data, (DWORD)b.size, &written, NULL);
    CloseHandle(file);
    return ok && written == b.size;
}

/* UTF-16 to UTF-8 for the create call; NULL when the conversion fails. The caller frees. */
static char* toUtf8(const wchar_t* wide)
{
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, NULL, 0, NULL, NULL);
    if (bytes <= 0)
        return NULL;
    char* utf8 = malloc((size_t)bytes);
    if (utf8 != NULL && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8, bytes, NULL, NULL) != bytes)
    {
        free(utf8);
        return NULL;
    }
    return utf8;
}

static wchar_t* toWide(const char* utf8)
{
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, NULL, 0);
    if (units <= 0)
        return NULL;
    wchar_t* wide = malloc((size_t)units * sizeof(wchar_t));
    if (wide != NULL && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, units) != units)
    {
        free(wide);
        return NULL;
    }
    return wide;
}

static FARPROC resolve(HMODULE dll, const char* name)
{
    FARPROC address = GetProcAddress(dll, name);
    char what[128];
    snprintf(what, sizeof what, "GetProcAddress(\"%s\") finds the export", name);
    check(address != NULL, what);
    return address;
}

/* Function pointers come back from GetProcAddress as FARPROC; the cast goes through a
   union so that no warning about incompatible function types is needed. */
#define TOVEL_RESOLVE(dll, name, fnType, out)          \
    do                                                 \
    {                                                  \
        union                                          \
        {                                              \
            FARPROC any;                               \
            fnType typed;                              \
        } entry = {.any = resolve((dll), (name))};     \
        (out) = entry.typed;                           \
    } while (0)

static bool loadApi(HMODULE dll, Api* api)
{
    TOVEL_RESOLVE(dll, "tovelCreateProcessor", CreateProcessorFn, api->createProcessor);
    TOVEL_RESOLVE(dll, "tovelDeleteProcessor", DeleteProcessorFn, api->deleteProcessor);
    TOVEL_RESOLVE(dll, "tovelAddAudio", AddAudioFn, api->addAudio);
    TOVEL_RESOLVE(dll, "tovelAddAudioInterleaved", AddAudioInterleavedFn, api->addAudioInterleaved);
    TOVEL_RESOLVE(dll, "tovelGetNumOfPendingSamples", GetNumOfPendingSamplesFn, api->getNumOfPendingSamples);
    TOVEL_RESOLVE(dll, "tovelGetAudio", GetAudioFn, api->getAudio);
    TOVEL_RESOLVE(dll, "tovelGetAudioInterleaved", GetAudioInterleavedFn, api->getAudioInterleaved);
    TOVEL_RESOLVE(dll, "tovelResetProcessorState", ResetProcessorStateFn, api->resetProcessorState);
    TOVEL_RESOLVE(dll, "tovelGetProcessorInfo", GetProcessorInfoFn, api->getProcessorInfo);
    return api->createProcessor && api->deleteProcessor && api->addAudio && api->addAudioInterleaved &&
           api->getNumOfPendingSamples && api->getAudio && api->getAudioInterleaved && api->resetProcessorState &&
           api->getProcessorInfo;
}

/* A test signal with content in every bin: a fixed-seed pseudo-random sequence in
   [-0.5, 0.5). */
static float testSample(int64_t n)
{
    uint32_t x = (uint32_t)n * 2654435761u + 12345u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return (float)(x & 0xFFFFu) / 65536.0f - 0.5f;
}

/* Pushes `total` samples in blocks of the given sizes, alternating planar and
   interleaved pushes, and checks the pending count against the whole-hop rule after each
   push. Returns the pending count at the end. */
static int32_t pushStream(const Api* api, ProcessorHandle* p, int64_t* pushed, int32_t total, int32_t latency,
                          int32_t hop)
{
    static const int32_t blockSizes[] = {1, 7, 256, 300, 1000, 3};
    float block[1000];
    bool pendingFollowsHops = true;
    int round = 0;
    int32_t done = 0;
    while (done < total)
    {
        int32_t n = blockSizes[round % (int)(sizeof blockSizes / sizeof blockSizes[0])];
        if (n > total - done)
            n = total - done;
        for (int32_t i = 0; i < n; ++i)
            block[i] = testSample(*pushed + i);
        if (round % 2 == 0)
        {
            const float* channels[1] = {block};
            api->addAudio(p, channels, n);
        }
        else
        {
            api->addAudioInterleaved(p, block, n);
        }
        *pushed += n;
        done += n;
        ++round;
        /* Nothing has been pulled yet: once T samples are in, hop * (floor((T - latency) /
           hop) + 1) are out, and none before T reaches the latency. */
        const int64_t expected = *pushed < latency ? 0 : hop * ((*pushed - latency) / hop + 1);
        if (api->getNumOfPendingSamples(p) != expected)
            pendingFollowsHops = false;
    }
    check(pendingFollowsHops, "the pending count grows in whole hops once the latency is reached");
    return api->getNumOfPendingSamples(p);
}

/* Largest |out[i] - testSample(first + i)| over the block. */
static double worstError(const float* out, int32_t n, int64_t first)
{
    double worst = 0.0;
    for (int32_t i = 0; i < n; ++i)
    {
        const double e = fabs((double)out[i] - (double)testSample(first + i));
        if (!(e <= worst))
            worst = e; /* a NaN makes the error NaN, which no bound accepts */
    }
    return worst;
}

static void runProcessor(const Api* api, const char* modelUtf8)
{
    /* One channel at the model's own rate: the processor keeps the model's frame and hop,
       and the round trip is exact up to rounding. */
    ProcessorHandle* p = api->createProcessor(modelUtf8, 1, kModelSampleRate);
    check(p != NULL, "a processor is created from the model with the non-ASCII name");
    if (p == NULL)
        return;

    ProcessorInfo info;
    memset(&info, 0x5A, sizeof info);
    api->getProcessorInfo(p, &info);
    check(info.sampleRate == kModelSampleRate, "info reports the model's sample rate");
    check(info.numOfChannels == kModelChannels, "info reports the model's input channel count");
    check(info.latencyInSamples > 0 && info.latencyInSamples % kModelHopSize == 0,
          "the latency is a positive whole number of hops");

    check(api->getNumOfPendingSamples(p) == 0, "nothing is pending right after creation");
    float none = 0.0f;
    float* noneChannels[1] = {&none};
    check(api->getAudio(p, noneChannels, 0), "a pull of 0 samples succeeds");

    const int32_t latency = info.latencyInSamples;
    int64_t pushed = 0;
    const int32_t pending = pushStream(api, p, &pushed, latency + 5 * kModelHopSize + 77, latency, kModelHopSize);
    check(pending > 0, "output is pending after more than the latency was pushed");

    float* out = calloc((size_t)pending + 1, sizeof(float));
    if (out == NULL)
        abort();
    float* outChannels[1] = {out};
    check(!api->getAudio(p, outChannels, pending + 1), "a pull of one more than pending is refused");
    check(api->getNumOfPendingSamples(p) == pending, "a refused pull consumes nothing");

    /* Half planar, half interleaved: both read the same queue in order. 1e-5: float FFT
       round trip of 512 points on samples below 0.5 in magnitude, plus the polar
       round trip of every bin. */
    const int32_t half = pending / 2;
    check(api->getAudio(p, outChannels, half), "a planar pull of what is pending succeeds");
    check(api->getAudioInterleaved(p, out + half, pending - half), "an interleaved pull of the rest succeeds");
    check(api->getNumOfPendingSamples(p) == 0, "the pulls emptied the queue");
    const double error = worstError(out, pending, 0);
    if (!(error <= 1e-5))
        fprintf(stderr, "largest difference from the input: %g\n", error);
    check(error <= 1e-5, "the pass-through model returns the input sample for sample");

    /* A reset drops pending output and starts again as after creation. */
    for (int32_t i = 0; i < pending; ++i)
        out[i] = testSample(pushed + i);
    const float* inChannels[1] = {out};
    api->addAudio(p, inChannels, pending);
    check(api->getNumOfPendingSamples(p) > 0, "more output is pending before the reset");
    api->resetProcessorState(p);
    check(api->getNumOfPendingSamples(p) == 0, "a reset drops the pending output");
    int64_t pushedAfterReset = 0;
    const int32_t again = pushStream(api, p, &pushedAfterReset, latency + kModelHopSize, latency, kModelHopSize);
    check(again == 2 * kModelHopSize, "after a reset the stream restarts from the first sample");
    if (again > 0 && again <= pending + 1)
    {
        check(api->getAudio(p, outChannels, again), "the pull after the reset succeeds");
        check(worstError(out, again, 0) <= 1e-5, "after a reset output sample n is again input sample n");
    }

    free(out);
    api->deleteProcessor(p);
}

static void refusesBadPaths(const Api* api, const wchar_t* directory)
{
    wchar_t missing[MAX_PATH + 64];
    swprintf(missing, sizeof missing / sizeof missing[0], L"%ls\\no-such.model", directory);
    char* missingUtf8 = toUtf8(missing);
    check(missingUtf8 != NULL && api->createProcessor(missingUtf8, 1, kModelSampleRate) == NULL,
          "a model path that names no file gives a null handle");
    free(missingUtf8);

    /* A lone lead byte followed by an ASCII letter is not UTF-8; the library refuses it
       and the host sees only the null handle. */
    check(api->createProcessor("\xC3" "A.model", 1, kModelSampleRate) == NULL,
          "a model path that is not UTF-8 gives a null handle");

    api->deleteProcessor(NULL);
    check(true, "deleting a null handle does nothing");
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: %s <path of tovel.dll>\n", argv[0]);
        return 2;
    }

    /* Flush-to-zero (bit 15) and denormals-are-zero (bit 6) of MXCSR. */
    const unsigned int ftzDaz = 0x8040u;
    const unsigned int savedControl = _mm_getcsr();
    _mm_setcsr(savedControl & ~ftzDaz);

    wchar_t* dllPath = toWide(argv[1]);
    HMODULE dll = dllPath != NULL ? LoadLibraryW(dllPath) : NULL;
    const unsigned int afterLoad = _mm_getcsr();
    _mm_setcsr(savedControl);
    free(dllPath);
    if (dll == NULL)
    {
        fprintf(stderr, "FAILED: LoadLibraryW could not load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    check((afterLoad & ftzDaz) == ftzDaz, "loading the DLL turns flush-to-zero and denormals-are-zero on");

    Api api;
    if (loadApi(dll, &api))
    {
        /* A directory of its own under the temp directory, holding the model under a
           name with an accented letter, two CJK characters and U+1F600. */
        wchar_t temp[MAX_PATH + 1];
        wchar_t directory[MAX_PATH + 64];
        wchar_t model[MAX_PATH + 128];
        const DWORD tempLength = GetTempPathW(MAX_PATH + 1, temp);
        swprintf(directory, sizeof directory / sizeof directory[0], L"%lstovel-host-%lu", temp,
                 (unsigned long)GetCurrentProcessId());
        swprintf(model, sizeof model / sizeof model[0], L"%ls\\mod\u00e8le-\u6a21\u578b-\U0001F600.model", directory);
        const bool made = tempLength > 0 && CreateDirectoryW(directory, NULL) && writeModel(model);
        check(made, "the model file with the non-ASCII name is written");
        char* modelUtf8 = made ? toUtf8(model) : NULL;
        if (modelUtf8 != NULL)
        {
            runProcessor(&api, modelUtf8);
            refusesBadPaths(&api, directory);
        }
        free(modelUtf8);
        DeleteFileW(model);
        RemoveDirectoryW(directory);
    }

    check(FreeLibrary(dll) != 0, "the DLL unloads");
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

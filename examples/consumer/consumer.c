/*
 * A host built against an installed Tovel (or one added with add_subdirectory): runs one
 * second of a 1 kHz tone through the model named on the command line, in blocks of 480
 * samples, pulling whatever is ready after each push.
 *
 *   consumer MODEL
 *
 * Prints the model's rate, channel count and latency, and exits 0 when the processed audio
 * came out in full (a second's worth once the latency has been pushed through), finite and
 * not silent; 1 otherwise.
 */
#include <tovel.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define RATE 48000
#define SECOND RATE
#define BLOCK 480

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: consumer MODEL\n");
        return 2;
    }
    ProcessorHandle* processor = tovelCreateProcessor(argv[1], 1, RATE);
    if (processor == NULL)
    {
        fprintf(stderr, "consumer: cannot create a processor from %s\n", argv[1]);
        return 1;
    }
    ProcessorInfo info;
    tovelGetProcessorInfo(processor, &info);
    printf("model: %g Hz, %d channel(s), latency %d samples\n", info.sampleRate, (int)info.numOfChannels,
           (int)info.latencyInSamples);

    /* The tone, then the latency's worth of silence that pushes its end through. */
    const int32_t total = SECOND + info.latencyInSamples;
    float* output = malloc(sizeof(float) * (size_t)(total + BLOCK));
    if (output == NULL)
    {
        tovelDeleteProcessor(processor);
        return 1;
    }
    const double pi = 3.14159265358979323846;
    double inputEnergy = 0.0;
    int32_t pushed = 0;
    int32_t pulled = 0;
    while (pushed < total)
    {
        float block[BLOCK];
        const int32_t count = total - pushed < BLOCK ? total - pushed : BLOCK;
        for (int32_t i = 0; i < count; ++i)
        {
            const int32_t n = pushed + i;
            block[i] = n < SECOND ? (float)(0.1 * sin(2.0 * pi * 1000.0 * n / RATE)) : 0.0f;
            inputEnergy += (double)block[i] * block[i];
        }
        tovelAddAudioInterleaved(processor, block, count);
        pushed += count;
        int32_t ready = tovelGetNumOfPendingSamples(processor);
        if (ready > total - pulled)
            ready = total - pulled;
        if (!tovelGetAudioInterleaved(processor, output + pulled, ready))
        {
            fprintf(stderr, "consumer: %d pending samples could not be pulled\n", (int)ready);
            break;
        }
        pulled += ready;
    }
    tovelDeleteProcessor(processor);

    int failed = 0;
    if (pulled < SECOND)
    {
        fprintf(stderr, "consumer: %d samples came out of %d pushed; expected at least %d\n", (int)pulled,
                (int)pushed, SECOND);
        failed = 1;
    }
    double outputEnergy = 0.0;
    for (int32_t i = 0; i < pulled; ++i)
    {
        if (!isfinite(output[i]))
        {
            fprintf(stderr, "consumer: output sample %d is not finite\n", (int)i);
            failed = 1;
            break;
        }
        outputEnergy += (double)output[i] * output[i];
    }
    /* The tone passes a noise gate; a library that silenced it would fail here. */
    if (outputEnergy < 0.5 * inputEnergy)
    {
        fprintf(stderr, "consumer: output energy %g is below half the input's %g\n", outputEnergy, inputEnergy);
        failed = 1;
    }
    printf("pushed %d samples, pulled %d; output energy %.6g, input %.6g\n", (int)pushed, (int)pulled, outputEnergy,
           inputEnergy);
    free(output);
    return failed;
}

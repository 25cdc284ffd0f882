#include "RatePlan.h"

#include "Failure.h"

#include <cmath>
#include <cstdio>

namespace tovel::tools
{
namespace
{

// Powers of two tried around the file's rate to find one the model's sizes suit.
constexpr int kMaxRateOctaves = 40;

// True when `fileRate` is `modelRate` times 2^k for an integer k: the processor then
// scales its frames by 2^k and needs no resampling.
bool isPowerOfTwoMultiple(double fileRate, double modelRate)
{
    for (int k = -30; k <= 30; ++k)
        if (std::ldexp(modelRate, k) == fileRate)
            return true;
    return false;
}

Processor createProcessor(const std::string& modelPath, int32_t channels, double rate, ProcessorInfo& info)
{
    Processor processor(tovelCreateProcessor(modelPath.c_str(), channels, rate));
    if (processor)
        tovelGetProcessorInfo(processor.get(), &info);
    return processor;
}

// The model's rate, through a processor at some rate its sizes suit: the processor scales
// its frames by the power of two that brings the model's rate up to the host's, so one of
// the rates an octave apart around the file's runs the model at its own sizes, which suit
// every usable model. 0 when the model is not usable at any of them.
double modelRateNear(const std::string& modelPath, int32_t channels, double fileRate)
{
    ProcessorInfo info{};
    for (int octave = 1; octave <= kMaxRateOctaves; ++octave)
        for (const int k : {-octave, octave})
            if (createProcessor(modelPath, channels, std::ldexp(fileRate, k), info))
                return info.sampleRate;
    return 0.0;
}

} // namespace

std::string plural(int32_t n, const char* word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string formatRate(double rate)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.10g Hz", rate);
    return text;
}

RatePlan planRate(const std::string& modelPath, const std::string& inputName, int32_t channels, double fileRate)
{
    RatePlan plan;
    plan.processor = createProcessor(modelPath, channels, fileRate, plan.info);
    double modelRate = plan.info.sampleRate;
    if (plan.processor)
    {
        if (isPowerOfTwoMultiple(fileRate, modelRate))
        {
            plan.processRate = fileRate;
            return plan;
        }
        plan.processor.reset();
    }
    else
    {
        // The file's rate did not suit the model's sizes, or the model is unusable: a
        // processor at another rate tells which.
        modelRate = modelRateNear(modelPath, channels, fileRate);
        if (!(modelRate > 0.0))
            throw Failure{kExitModel, "cannot load model " + modelPath + ": not a usable model file"};
    }

    if (!(fileRate >= kMinResampledRate && fileRate <= kMaxResampledRate))
        throw Failure{kExitInput, inputName + ": sample rate " + formatRate(fileRate) + " cannot be processed: the model runs at "
                                      + formatRate(modelRate) + " and other rates are resampled only from "
                                      + formatRate(kMinResampledRate) + " to " + formatRate(kMaxResampledRate)};
    plan.resampling = true;
    plan.processRate = modelRate;
    plan.processor = createProcessor(modelPath, channels, modelRate, plan.info);
    if (!plan.processor)
        throw Failure{kExitModel, "cannot load model " + modelPath + ": not a usable model file (its sizes do not suit its own "
                                      + formatRate(modelRate) + ")"};
    return plan;
}

} // namespace tovel::tools

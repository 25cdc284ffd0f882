#include "RatePlan.h"

#include "Failure.h"

#include <cmath>
#include <cstdio>

namespace tovel::tools
{
namespace
{

// The octaves between the file's rate and the model's across which the processor's own
// scaling is tried. A model frame holds at most 32767 samples and the processor runs
// frames of 2 to 2^20, so no scale beyond 2^20 either way can serve any model.
constexpr int kMaxRateOctaves = 20;

// True when `fileRate` is `modelRate` times 2^k for an integer k within kMaxRateOctaves:
// the processor then scales its frames by 2^k and needs no resampling.
bool isOctaveMultiple(double fileRate, double modelRate)
{
    const int k = std::ilogb(fileRate) - std::ilogb(modelRate);
    return k >= -kMaxRateOctaves && k <= kMaxRateOctaves && std::ldexp(modelRate, k) == fileRate;
}

// tovelCreateProcessor returns NULL both for a model it refuses and when memory runs out
// while it loads one; a second attempt tells a passing shortage from a refusal.
Processor createProcessor(const std::string& modelPath, int32_t channels, double rate, ProcessorInfo& info)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        Processor processor(tovelCreateProcessor(modelPath.c_str(), channels, rate));
        if (processor)
        {
            tovelGetProcessorInfo(processor.get(), &info);
            return processor;
        }
    }
    return nullptr;
}

// Why the library refused the model at the rates tried, as far as the header tells.
Failure modelRefusal(const std::string& modelPath, const ModelFileHeader& model, double fileRate)
{
    if (!sizesSuitOwnRate(model))
        return Failure{kExitModel, "cannot load model " + modelPath + ": its frame of " + std::to_string(model.frameSize)
                                       + " samples and hop of " + std::to_string(model.hopSize)
                                       + " suit no rate near " + formatRate(fileRate)
                                       + " (a frame must be a power of two, 2 or 4 hops long)"};
    return Failure{kExitModel, "cannot load model " + modelPath
                                   + ": not a usable model file (the library refused its layers, or what they would "
                                     "hold or spend)"};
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

RatePlan planRate(const std::string& modelPath, const ModelFileHeader& model, const std::string& inputName,
                  int32_t channels, double fileRate)
{
    RatePlan plan;
    const double modelRate = model.sampleRate;
    if (isOctaveMultiple(fileRate, modelRate))
    {
        plan.processor = createProcessor(modelPath, channels, fileRate, plan.info);
        if (plan.processor)
        {
            plan.processRate = fileRate;
            return plan;
        }
        if (fileRate == modelRate)
            throw modelRefusal(modelPath, model, fileRate);
    }

    // Made before the file's rate is judged, so that a model refused at every rate is
    // reported as the model's fault rather than the file's.
    plan.processor = createProcessor(modelPath, channels, modelRate, plan.info);
    if (!plan.processor)
        throw modelRefusal(modelPath, model, fileRate);
    if (!(fileRate >= kMinResampledRate && fileRate <= kMaxResampledRate))
        throw Failure{kExitInput, inputName + ": sample rate " + formatRate(fileRate) + " cannot be processed: the model runs at "
                                      + formatRate(modelRate) + " and other rates are resampled only from "
                                      + formatRate(kMinResampledRate) + " to " + formatRate(kMaxResampledRate)};
    plan.resampling = true;
    plan.processRate = modelRate;
    return plan;
}

} // namespace tovel::tools

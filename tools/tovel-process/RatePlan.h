#pragma once

#include "ModelFileHeader.h"

#include <tovel.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tovel::tools
{

// Rates the tool resamples, when the processor cannot take the file's rate itself. The
// converter's filter is 1.5 ms long at the input rate, so at low rates it has few taps:
// measured round trips through the identity model err by -57 dB (a tone at 5 % of the
// rate) and -28 dB (at 20 %) at 8 kHz, but by -16 and -11 dB at 4 kHz and -5 dB at 2 kHz;
// below 334 Hz it has no taps at all and gives silence. Above the range its filter bank
// and queue grow with the rate (0.8 MB of taps per MHz) far beyond any audio interface's
// rates (768 kHz is the highest in common use).
constexpr double kMinResampledRate = 8000.0;
constexpr double kMaxResampledRate = 1536000.0;

struct ProcessorDeleter
{
    void operator()(ProcessorHandle* handle) const { tovelDeleteProcessor(handle); }
};
using Processor = std::unique_ptr<ProcessorHandle, ProcessorDeleter>;

// How a file's rate is served: by the processor itself, which scales its frames when the
// file's rate is the model's rate times a power of two, or by resampling to the model's
// rate and back.
struct RatePlan
{
    Processor processor;
    ProcessorInfo info{};
    bool resampling = false;
    // The rate the processor runs at: the file's, or the model's when resampling.
    double processRate = 0.0;
};

// Decides between the processor's own scaling and resampling, and creates the processor
// that will run, so that an unservable rate is reported as the input's fault (Failure with
// kExitInput) and an unusable model as the model's (kExitModel), with the reason where
// the header tells it. `model` is the file's header (readModelFileHeader). The file is
// opened at most twice for each of two rates: the file's, when it is the model's times a
// power of two, and the model's own.
RatePlan planRate(const std::string& modelPath, const ModelFileHeader& model, const std::string& inputName,
                  int32_t channels, double fileRate);

// "48000 Hz"
std::string formatRate(double rate);
// "1 channel", "2 channels"
std::string plural(int32_t n, const char* word);

} // namespace tovel::tools

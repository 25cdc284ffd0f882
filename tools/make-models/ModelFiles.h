#pragma once

// The model files the project ships, built from their settings: the same bytes every time,
// so that a shipped file can be compared with a fresh build of it.
//
// Both models work on magnitude-coded spectra of one channel at 48 kHz, with a frame of
// 1024 samples and a hop of 256 (every one of the 513 bins coded), and deliver a mask in
// complex-mask mode: each decoded gain is real, so each bin is multiplied by it.

#include <cstdint>
#include <string>
#include <vector>

namespace tovel::tools
{

struct ModelGeometry
{
    double sampleRate = 48000.0;
    int16_t frameSize = 1024;
    int16_t hopSize = 256;

    int16_t numBins() const { return static_cast<int16_t>(frameSize / 2 + 1); }
};

// A spectral noise gate. Per bin, with m = |X| / T the bin's magnitude over the threshold
// magnitude T:
//
//   gate  = m^s / (1 + m^s)          (log, a per-bin scale s and shift -s ln T, a sigmoid)
//   gain  = mean of the gate over the current and the previous smoothingFrames - 1 frames
//
// so a bin at the threshold is halved, one 20 dB above passes at 0.99 and one 20 dB below
// is cut to 0.01 (s = 2). T is the magnitude that a steady sine of thresholdDb dBFS gives in
// its bin: with the processor's unscaled transform and its Hann analysis window, whose
// samples sum to frameSize / 2, that is amplitude x frameSize / 4.
struct NoiseGateSettings
{
    ModelGeometry geometry;
    float thresholdDb = -50.0f;
    float steepness = 2.0f;
    int32_t smoothingFrames = 3;
};

// The header identifiers of the shipped models.
inline constexpr int16_t kNoiseGateModelId = 1;
inline constexpr int16_t kIdentityModelId = 2;

// The bin magnitude at the gate's threshold.
float thresholdMagnitude(const NoiseGateSettings& settings);

std::vector<uint8_t> makeNoiseGateModel(const NoiseGateSettings& settings = {});
// A model whose every gain is 1: the processor then returns its input.
std::vector<uint8_t> makeIdentityModel(const ModelGeometry& geometry = {});

// The shipped file name of the noise gate, under models/.
inline const std::string kNoiseGateFileName = "noise-gate.tovel";

} // namespace tovel::tools

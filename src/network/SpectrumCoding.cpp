// The coding between complex spectra and network frames, and one network step.
//
// Per frame and channel, with N = numComplexBins and M = numBins (F = 3N + M features):
//
//   features  0 .. 4N-1     bin k < N as four clipped parts: Re+, Im+, (-Re)+, (-Im)+
//   features  4N .. F-1     bins N .. M-1 as magnitudes
//   (not coded)             bins M and up; the decoder fills them with a running value
//
// Element (i, f, c) of a frame tensor lies at (i x F + f) x C + c.

#include "network/NeuralModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tovel
{

namespace
{

// Weights of the running gain magnitude that fills the bins the network does not code.
// Single precision on purpose: the smoothing is defined on floats.
constexpr float kSmoothingNew = 0.02f;
constexpr float kSmoothingOld = 0.98f;

// max(x, 0) as "x unless below 0": a NaN and a negative zero pass unchanged.
float clipBelowZero(float x)
{
    return x < 0.0f ? 0.0f : x;
}

// Re+, Im+, (-Re)+, (-Im)+ of bin k; four zeros for a bin the spectrum lacks.
std::array<float, 4> complexParts(const std::complex<float>* x, int32_t k, int32_t bins)
{
    if (k >= bins)
        return {0.0f, 0.0f, 0.0f, 0.0f};
    return {clipBelowZero(x[k].real()), clipBelowZero(x[k].imag()), clipBelowZero(-x[k].real()),
            clipBelowZero(-x[k].imag())};
}

} // namespace

std::vector<NeuralModel::ComplexSignal> NeuralModel::process(const ComplexSignal& spectrum)
{
    const Tensor collected = processTensor(encodeInput({spectrum}));
    return decodeOutput(collected, spectrum.getNumSamples());
}

void NeuralModel::processInto(const ComplexSignal& spectrum, std::vector<ComplexSignal>& gains)
{
    encodeInto(&spectrum, 1, codedInput);
    runGraph(codedInput, collectedOutput);
    decodeInto(collectedOutput, spectrum.getNumSamples(), gains, &gainPool);
}

Tensor NeuralModel::encodeInput(const std::vector<ComplexSignal>& spectra)
{
    if (spectra.empty())
        return Tensor();
    Tensor coded;
    encodeInto(spectra.data(), spectra.size(), coded);
    return coded;
}

void NeuralModel::encodeInto(const ComplexSignal* spectra, size_t count, Tensor& coded)
{
    const int32_t channels = spectra[0].getNumChannels();
    const int32_t bins = spectra[0].getNumSamples();
    for (size_t i = 0; i < count; ++i)
        if (spectra[i].getNumChannels() != channels || spectra[i].getNumSamples() != bins)
            throw std::invalid_argument("spectra to code differ in channel or bin count");

    const int32_t features = getNumFeatures();
    // Only the header of a refused load can give this.
    if (features < 0)
        throw std::invalid_argument("the model's bin counts give no feature layout");
    const auto frames = static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
    if (static_cast<size_t>(frames) != count)
        throw std::length_error("too many spectra to code");
    coded.resize({frames, features, channels});
    coded.makeUnique();
    float* out = coded.values();

    // A loaded model's counts nest (0 <= N <= M), so the complex bins fill features 0 ..
    // 4N-1 in whole quadruples; the header of a refused load need not, and its features
    // end wherever F does, also inside a quadruple.
    const int32_t complexFeatures = std::min(4 * std::max(numComplexBins, 0), features);
    const int32_t wholeQuads = complexFeatures / 4;
    const int32_t partialQuad = complexFeatures % 4;
    const int32_t firstMagnitudeBin = std::max(numComplexBins, 0);

    const size_t stride = static_cast<size_t>(channels);
    for (int32_t i = 0; i < frames; ++i)
    {
        const ComplexSignal& spectrum = spectra[static_cast<size_t>(i)];
        for (int32_t c = 0; c < channels; ++c)
        {
            const std::complex<float>* x = bins > 0 ? spectrum.getReadPointer(c) : nullptr;
            // Feature f of this frame and channel lies at row[f * stride].
            float* row = out + static_cast<size_t>(i) * static_cast<size_t>(features) * stride + static_cast<size_t>(c);

            // Complex bins: four clipped parts each, from feature 0 on.
            for (int32_t k = 0; k < wholeQuads; ++k)
            {
                const std::array<float, 4> parts = complexParts(x, k, bins);
                for (size_t part = 0; part < 4; ++part)
                    row[(static_cast<size_t>(4 * k) + part) * stride] = parts[part];
            }
            if (partialQuad > 0)
            {
                const std::array<float, 4> parts = complexParts(x, wholeQuads, bins);
                for (size_t part = 0; part < static_cast<size_t>(partialQuad); ++part)
                    row[(static_cast<size_t>(4 * wholeQuads) + part) * stride] = parts[part];
            }

            // Magnitude bins: one feature each, from the first feature after the complex ones.
            int32_t k = firstMagnitudeBin;
            for (int32_t f = complexFeatures; f < features; ++f, ++k)
                row[static_cast<size_t>(f) * stride] = k < bins ? std::hypot(x[k].real(), x[k].imag()) : 0.0f;
        }
    }
}

std::vector<NeuralModel::ComplexSignal> NeuralModel::decodeOutput(const Tensor& output, int binCount)
{
    std::vector<ComplexSignal> gains;
    decodeInto(output, binCount, gains, nullptr);
    return gains;
}

void NeuralModel::decodeInto(const Tensor& output, int binCount, std::vector<ComplexSignal>& gains,
                             SignalPool<std::complex<float>>* pool)
{
    gains.clear();
    const std::vector<int32_t>& shape = output.getShape();
    if (shape.empty() || std::find(shape.begin(), shape.end(), 0) != shape.end())
        return;

    // The decoder reads F features per frame; a tensor of another layout would be read
    // past its end.
    const int32_t features = getNumFeatures();
    if (shape.size() != 3 || shape[0] < 0 || shape[1] != features || shape[2] < 0)
        throw std::invalid_argument("output tensor is not [frames, features, channels] of the model's features");
    if (binCount < 0)
        throw std::invalid_argument("negative bin count");

    const int32_t frames = shape[0];
    const int32_t channels = shape[2];
    const float* v = output.values();
    gains.reserve(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i)
    {
        ComplexSignal fresh;
        ComplexSignal& frame = pool != nullptr ? pool->acquire(channels, binCount) : (fresh = ComplexSignal(channels, binCount));
        for (int32_t c = 0; c < channels; ++c)
        {
            std::complex<float>* row = binCount > 0 ? frame.getWritePointer(c) : nullptr;
            auto feature = [&](int32_t p) { return v[(static_cast<int64_t>(i) * features + p) * channels + c]; };
            float running = 0.0f;
            int32_t p = 0;
            for (int32_t k = 0; k < binCount; ++k)
            {
                // The index tests only matter for the header of a refused load, whose
                // counts need not fit F; a loaded model's never stop a read.
                std::complex<float> g;
                if (k < numComplexBins && p + 4 <= features)
                {
                    g = {feature(p) - feature(p + 2), feature(p + 1) - feature(p + 3)};
                    p += 4;
                }
                else if (k < numBins && k >= numComplexBins && p < features)
                {
                    g = {feature(p), 0.0f};
                    p += 1;
                }
                else
                {
                    g = {running, 0.0f};
                }
                row[k] = g;
                running = std::hypot(g.real(), g.imag()) * kSmoothingNew + running * kSmoothingOld;
            }
        }
        // A pooled frame stays in the pool (shared) and is skipped until its holders let go.
        if (pool != nullptr)
            gains.push_back(frame);
        else
            gains.push_back(std::move(frame));
    }
}

Tensor NeuralModel::processTensor(const Tensor& input)
{
    checkInputShape(input);
    inputLayer->process(input, nullptr);
    return outputLayer->collect();
}

void NeuralModel::runGraph(const Tensor& input, Tensor& collected)
{
    checkInputShape(input);
    inputLayer->process(input, nullptr);
    outputLayer->collectInto(collected);
}

void NeuralModel::checkInputShape(const Tensor& input) const
{
    if (graphChecked)
    {
        const std::vector<int32_t>& shape = input.getShape();
        if (shape.size() != 3 || shape[0] < 0 || shape[1] != getNumFeatures() || shape[2] != inputChannels)
            throw std::invalid_argument("input tensor is not [frames, features, channels] of the model's input");
    }
}

} // namespace tovel

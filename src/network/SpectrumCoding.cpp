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

#include "network/SpectrumCodingKernels.h"

#include <algorithm>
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

} // namespace

std::vector<NeuralModel::ComplexSignal> NeuralModel::process(const ComplexSignal& spectrum)
{
    const Tensor collected = processTensor(encodeInput({spectrum}));
    return decodeOutput(collected, spectrum.getNumSamples());
}

void NeuralModel::processInto(const ComplexSignal& spectrum, ChargedVector<ComplexSignal>& gains)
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
    const int32_t magnitudeFeatures = features - complexFeatures;

    const size_t stride = static_cast<size_t>(channels);
    for (int32_t i = 0; i < frames; ++i)
    {
        const ComplexSignal& spectrum = spectra[static_cast<size_t>(i)];
        for (int32_t c = 0; c < channels; ++c)
        {
            const std::complex<float>* x = bins > 0 ? spectrum.getReadPointer(c) : nullptr;
            // Feature f of this frame and channel lies at row[f * stride].
            float* row = out + static_cast<size_t>(i) * static_cast<size_t>(features) * stride + static_cast<size_t>(c);

            // Complex bins: four clipped parts each, from feature 0 on; bins the spectrum
            // lacks as four zeros.
            const int32_t codedQuads = std::min(wholeQuads, bins);
            if (codedQuads > 0)
                codingKernels->encodeComplex(x, codedQuads, row, stride);
            for (size_t f = static_cast<size_t>(4 * codedQuads); f < static_cast<size_t>(4 * wholeQuads); ++f)
                row[f * stride] = 0.0f;
            if (partialQuad > 0)
            {
                // Only a refused load's header ends F inside a quadruple.
                float parts[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                if (wholeQuads < bins)
                    codingKernels->encodeComplex(x + wholeQuads, 1, parts, 1);
                for (size_t part = 0; part < static_cast<size_t>(partialQuad); ++part)
                    row[(static_cast<size_t>(4 * wholeQuads) + part) * stride] = parts[part];
            }

            // Magnitude bins: one feature each, from the first feature after the complex
            // ones; bins the spectrum lacks as 0.
            float* magnitudes = row + static_cast<size_t>(complexFeatures) * stride;
            const int32_t codedMagnitudes = std::clamp(bins - firstMagnitudeBin, 0, magnitudeFeatures);
            if (codedMagnitudes > 0)
                codingKernels->encodeMagnitudes(x + firstMagnitudeBin, codedMagnitudes, magnitudes, stride);
            for (size_t f = static_cast<size_t>(codedMagnitudes); f < static_cast<size_t>(magnitudeFeatures); ++f)
                magnitudes[f * stride] = 0.0f;
        }
    }
}

std::vector<NeuralModel::ComplexSignal> NeuralModel::decodeOutput(const Tensor& output, int binCount)
{
    std::vector<ComplexSignal> gains;
    decodeInto(output, binCount, gains, nullptr);
    return gains;
}

template <typename Gains>
void NeuralModel::decodeInto(const Tensor& output, int binCount, Gains& gains, SignalPool<std::complex<float>>* pool)
{
    gains.clear();
    const TensorShape& shape = output.getShape();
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
    const size_t stride = static_cast<size_t>(channels);

    // Bins 0 .. complexEnd-1 decode from quadruples and bins magnitudeStart .. magnitudeEnd-1
    // from single features; every other bin takes the running value. For a loaded model
    // (0 <= N <= M) these are the bins below N, the bins N .. M-1 and the bins from M up;
    // the limits by F only matter for the header of a refused load, whose counts need not
    // fit F, and keep every read inside the frame.
    const int32_t magnitudeStart = std::max(numComplexBins, 0);
    const int32_t complexEnd = std::min({magnitudeStart, features / 4, binCount});
    const int32_t magnitudeEnd =
        std::max(magnitudeStart, std::min({numBins, binCount, magnitudeStart + (features - 4 * complexEnd)}));
    const bool hasRunningBins = complexEnd < std::min(magnitudeStart, binCount) || magnitudeEnd < binCount;

    const float* v = output.values();
    gains.reserve(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i)
    {
        ComplexSignal fresh;
        ComplexSignal& frame = pool != nullptr ? pool->acquire(channels, binCount) : (fresh = ComplexSignal(channels, binCount));
        for (int32_t c = 0; c < channels; ++c)
        {
            std::complex<float>* row = binCount > 0 ? frame.getWritePointer(c) : nullptr;
            // Feature p of this frame and channel lies at features[p * stride].
            const float* frameFeatures =
                v + static_cast<size_t>(i) * static_cast<size_t>(features) * stride + static_cast<size_t>(c);
            if (complexEnd > 0)
                codingKernels->decodeComplex(frameFeatures, stride, complexEnd, row);
            if (magnitudeEnd > magnitudeStart)
                codingKernels->decodeMagnitudes(frameFeatures + static_cast<size_t>(4 * complexEnd) * stride, stride,
                                                magnitudeEnd - magnitudeStart, row + magnitudeStart);
            if (!hasRunningBins)
                continue;

            // The running value: one chain over the bins in order, each step rounding the C
            // runtime's hypotenuse, so it stays scalar. It starts at 0 for every channel of
            // every frame; a bin outside the coded ranges receives it before the step.
            float running = 0.0f;
            int32_t k = 0;
            for (; k < complexEnd; ++k)
                running = std::hypot(row[k].real(), row[k].imag()) * kSmoothingNew + running * kSmoothingOld;
            // Every later gain is real, and the hypotenuse of x and 0 is |x| exactly; only a
            // NaN, whose sign the runtime's hypot may keep where |x| clears it, still takes
            // the call (with the stored zero: a constant one lets the compiler fold it away).
            for (; k < binCount; ++k)
            {
                if (k < magnitudeStart || k >= magnitudeEnd)
                    row[k] = {running, 0.0f};
                const float gain = row[k].real();
                const float magnitude = std::isnan(gain) ? std::hypot(gain, row[k].imag()) : std::fabs(gain);
                running = magnitude * kSmoothingNew + running * kSmoothingOld;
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
        const TensorShape& shape = input.getShape();
        if (shape.size() != 3 || shape[0] < 0 || shape[1] != getNumFeatures() || shape[2] != inputChannels)
            throw std::invalid_argument("input tensor is not [frames, features, channels] of the model's input");
    }
}

} // namespace tovel

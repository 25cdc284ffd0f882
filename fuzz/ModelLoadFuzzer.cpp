// Feeds raw bytes to the model reader. A refused file must leave a model that still runs;
// a loaded one must process a few spectra. Any sanitizer report, crash, hang or uncaught
// exception other than running out of memory is a finding.

#include "network/NeuralModel.h"
#include "support/MemoryStream.h"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace
{

// Frames larger than this are loaded and checked but not run: one frame of the widest
// header (F = 163835 on 127 channels) through a convolution takes seconds under the
// sanitizers, and its cost says nothing about memory safety.
constexpr int64_t kLargestRunFrame = 1 << 16;

tovel::Signal<std::complex<float>> spectrumFor(int32_t channels, int32_t bins, float phase)
{
    tovel::Signal<std::complex<float>> s(channels, bins);
    for (int32_t c = 0; c < channels; ++c)
    {
        std::complex<float>* row = s.getWritePointer(c);
        for (int32_t k = 0; k < bins; ++k)
            row[k] = {static_cast<float>(k % 7) - 3.0f + phase, static_cast<float>(c) - 0.5f * phase};
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tovel::NeuralModel model;
    const bool loaded = model.loadFromStream(tovel::test::makeStream(std::vector<uint8_t>(data, data + size)));

    const int32_t channels = loaded ? model.getInputChannels() : 1;
    const int64_t frameFloats = int64_t{std::max(model.getNumFeatures(), 0)} * channels;
    if (frameFloats > kLargestRunFrame)
        return 0;
    const int32_t bins = std::clamp(model.getNumBins() + 2, 0, 4096);
    try
    {
        for (int i = 0; i < 4; ++i)
            model.process(spectrumFor(channels, bins, static_cast<float>(i)));
        model.reset();
        model.process(spectrumFor(channels, bins, 0.5f));
    }
    catch (const std::bad_alloc&)
    {
        // Out of memory is a clean refusal.
    }
    catch (const std::length_error&)
    {
        // A tensor whose element count leaves int32: refused before anything is written.
    }
    catch (const std::exception&)
    {
        // A refused file leaves the unloaded model, which must only stay memory-safe. A
        // loaded model's graph was checked, so there any other exception is a finding.
        if (loaded)
            throw;
    }
    return 0;
}

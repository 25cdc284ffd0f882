#pragma once

#include <cstdint>
#include <string>

namespace tovel::tools
{

// What the tool reads of a model file before the library loads it: enough to pick the
// rate the processor runs at and to say why a refused model is refused, which
// tovelCreateProcessor cannot (it returns NULL for every reason). The library stays the
// judge of whether a model loads; this only tells apart the refusals the tool can see.
struct ModelFileHeader
{
    double sampleRate = 0.0;
    int32_t frameSize = 0;
    int32_t hopSize = 0;
};

// Opens the file once and reads its header (the layout of NeuralModel::readHeader: the tag
// "TOVEL.model" or "Wixa.model" as int32 length and bytes, int32 version, int16 model id,
// double sample rate, int8 input channels, int8 input coding, its int16 bin count (two for
// coding 2), int8 output mode, channels and coding, the output bin counts likewise, int16
// frame and hop sizes). Failure with kExitModel, naming the path and the reason, for a
// directory or another file that is not regular, a file that cannot be opened or read, one
// that does not begin with a model tag, one older than the library reads, one that ends
// inside its header and one whose sample rate is not a positive number.
ModelFileHeader readModelFileHeader(const std::string& path);

// True when the processor can run the model at its own rate: a frame that is a power of
// two from 2 to 2^20 samples and exactly 2 or 4 hops long (the frame-to-hop ratios that
// reconstruct the input; include/tovel.h). At other rates the sizes are scaled by a power
// of two, which keeps a ratio unless rounding at a few samples changes it.
bool sizesSuitOwnRate(const ModelFileHeader& header);

} // namespace tovel::tools

#pragma once

// The record both streaming convolution layers read after their source name: weights,
// bias, then five int8 values (stride in time and in features, dilation in time and in
// features, start offset), with the refusals both share.
//
// Used only while a layer is constructed; allocates the two tensors it reads.

#include "network/BaseLayer.h"

#include <cstdint>
#include <memory>

namespace tovel
{

struct ConvRecord
{
    Tensor weights; // rank 4, no dimension below 1
    Tensor bias;    // no elements, or one per output channel
    int32_t strideTime = 1;
    int32_t strideFeature = 1;
    int32_t dilationTime = 1; // left at 1 for a layer that does not dilate
    int32_t dilationFeature = 1;
    int32_t startOffset = 0;
};

// How a layer reads the record.
struct ConvRecordLayout
{
    const char* layerName;    // starts every message
    int32_t outputChannelDim; // the weights dimension that counts the output channels
    // A layer that never dilates its kernel still reads the two dilation bytes, but
    // neither checks nor keeps them.
    bool dilates;
};

// Reads the record after the source name (which BaseLayer reads) and refuses, with
// std::invalid_argument in this order: weights not of rank 4, an empty kernel dimension, a
// stride below 1, a dilation below 1 (only for a layer that dilates), a bias that is
// neither empty nor one value per output channel. A record cut short raises
// std::runtime_error.
ConvRecord readConvRecord(const std::shared_ptr<BinaryInputStream>& stream, const ConvRecordLayout& layout);

// Latencies are int32 frame counts: a chain of strided layers whose scale or start-offset
// term leaves int32 is refused (std::invalid_argument) instead of wrapping.
int32_t checkedLatency(const char* layerName, int64_t value);

// value x factor for a frame-rate fraction, refused (std::invalid_argument) on overflow.
int64_t multiplyRate(const char* layerName, int64_t value, int64_t factor);

// Sets shape's frame rate to numerator / denominator in lowest terms; a pair whose
// greatest common divisor is 0 (both zero) is kept as given.
void setReducedRate(FrameShape& shape, int64_t numerator, int64_t denominator);

} // namespace tovel

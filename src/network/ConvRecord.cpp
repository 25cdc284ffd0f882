/*
 * Turns the bytes after a convolution layer's source name into a ConvRecord and refuses any size
 * or step that a layer would divide by, loop over or size a buffer with. It also guards the int32
 * latency and int64 frame-rate arithmetic that strided layers do while a graph is checked.
 * readConvRecord reads every field before it checks any of them, so a refused record has still
 * taken its full length from the stream.
 */
#include "network/ConvRecord.h"

#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace tovel
{

ConvRecord readConvRecord(const std::shared_ptr<BinaryInputStream>& stream, const ConvRecordLayout& layout)
{
    const auto refuse = [&layout](const char* why) {
        throw std::invalid_argument(std::string(layout.layerName) + ": " + why);
    };

    ConvRecord record;
    record.weights = readTensor(stream);
    record.bias = readTensor(stream);
    // Each int8 widens to int32 with its sign, so a byte above 127 arrives negative and the checks
    // below refuse it as below 1.
    record.strideTime = stream->readValue<int8_t>();
    record.strideFeature = stream->readValue<int8_t>();
    const int8_t dilationTime = stream->readValue<int8_t>();
    const int8_t dilationFeature = stream->readValue<int8_t>();
    record.startOffset = stream->readValue<int8_t>();
    // A layer that does not dilate keeps the default 1, so the dilation check below always passes
    // for it.
    if (layout.dilates)
    {
        record.dilationTime = dilationTime;
        record.dilationFeature = dilationFeature;
    }

    // A model file is outside input: every size a layer takes from here is a divisor, a
    // loop bound or a buffer length, so a record outside these limits is refused rather
    // than run.
    const Tensor& weights = record.weights;
    if (weights.rank() != 4)
        refuse("weights must have rank 4");
    for (int32_t i = 0; i < 4; ++i)
        if (weights.dim(i) < 1)
            refuse("empty kernel");
    if (record.strideTime < 1 || record.strideFeature < 1)
        refuse("stride below 1");
    if (record.dilationTime < 1 || record.dilationFeature < 1)
        refuse("dilation below 1");
    const int32_t biasCount = record.bias.elementCount();
    // Example: weights [3, 3, 4, 8] with outputChannelDim 3 accept a bias of 8 values or none.
    if (biasCount != 0 && biasCount != weights.dim(layout.outputChannelDim))
        refuse("bias does not match the output channels");
    return record;
}

int32_t checkedLatency(const char* layerName, int64_t value)
{
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        throw std::invalid_argument(std::string(layerName) + ": latency out of range");
    return static_cast<int32_t>(value);
}

int64_t multiplyRate(const char* layerName, int64_t value, int64_t factor)
{
    int64_t product = 0;
    // The builtin forms the product in full and reports whether it fits int64.
    if (__builtin_mul_overflow(value, factor, &product))
        throw std::invalid_argument(std::string(layerName) + ": frame rate out of range");
    return product;
}

void setReducedRate(FrameShape& shape, int64_t numerator, int64_t denominator)
{
    // std::gcd works on absolute values, so the divisor is 0 only when both terms are 0. Example:
    // 6 / 4 gives divisor 2 and rate 3 / 2.
    const int64_t divisor = std::gcd(numerator, denominator);
    shape.rateNumerator = divisor > 0 ? numerator / divisor : numerator;
    shape.rateDenominator = divisor > 0 ? denominator / divisor : denominator;
}

} // namespace tovel

/*
 * Each of the three layers reads its weight tensors from the stream when constructed and refuses
 * tensors that could serve no frame. It checks the input shape twice: in outputShape, for the
 * load's graph check, and again in process at run time. It writes its result into its own output
 * tensor and passes it on with forwardToConsumers. Norm scales and shifts per channel, Fixation
 * scales and shifts each element of a whole frame, and PreNorm divides each frame by a weighted
 * sum of recent frame RMS values held in a ring that reset clears.
 */
#include "network/NormalisationLayers.h"

#include "signal/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tovel
{

namespace
{

// Throws std::invalid_argument with `what` as its message unless exactly one input shape is given.
const FrameShape& singleInput(const std::vector<FrameShape>& inputs, const char* what)
{
    if (inputs.size() != 1)
        throw std::invalid_argument(what);
    return inputs[0];
}

// Rank 3 with no negative dim: the only frames whose row offsets stay inside the input.
bool isFrameTensor(const Tensor& input)
{
    return input.rank() == 3 && input.dim(0) >= 0 && input.dim(1) >= 0 && input.dim(2) >= 0;
}

bool isFrameShape(const FrameShape& shape)
{
    return shape.features >= 0 && shape.channels >= 0;
}

} // namespace

// ---- NormLayer --------------------------------------------------------------------------

NormLayer::NormLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, stream)
{
    shift = readTensor(stream);
    scale = readTensor(stream);
    // The two counts may differ; maxChannels limits the frames to the shorter of them.
    if (shift.elementCount() <= 0 || scale.elementCount() <= 0)
        throw std::invalid_argument("NormLayer: shift and scale must hold values");
}

int32_t NormLayer::maxChannels() const
{
    // Only the first C values of each tensor are read, so C may not exceed the shorter one: with 4
    // shift and 3 scale values, frames may have at most 3 channels.
    return std::min(shift.elementCount(), scale.elementCount());
}

bool NormLayer::process(const Tensor& input, BaseLayer*)
{
    if (!isFrameTensor(input) || input.dim(2) > maxChannels())
        throw std::invalid_argument("NormLayer: input frames must be [n, F, C] with C within shift and scale");
    const int32_t channels = input.dim(2);
    // Each of the n*F rows holds C contiguous values, channel fastest; the product is taken in 64
    // bits.
    const int64_t rows = static_cast<int64_t>(input.dim(0)) * input.dim(1);

    output.resize(input.getShape());
    output.makeUnique();

    for (int64_t row = 0; row < rows; ++row)
    {
        const float* in = input.values() + row * channels;
        float* out = output.values() + row * channels;
        // The result is x*scale + shift: x = 2, scale 3 and shift 1 give 7.
        guardedCall(channels, [&] { return vectorMultiply(in, scale.values(), out, channels); });
        checkedVectorAdd(shift.values(), out, out, channels);
    }
    return forwardToConsumers(output);
}

FrameShape NormLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    const FrameShape& shape = singleInput(inputs, "NormLayer: expects exactly one input");
    if (!isFrameShape(shape) || shape.channels > maxChannels())
        throw std::invalid_argument("NormLayer: input frames must be [n, F, C] with C within shift and scale");
    return shape;
}

// ---- FixationLayer ----------------------------------------------------------------------

FixationLayer::FixationLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, stream)
{
    scale = readTensor(stream);
    shift = readTensor(stream);
    // Unlike Norm, one shift is needed for each scale value, because a frame is matched against
    // the scale whole.
    if (scale.elementCount() <= 0 || shift.elementCount() != scale.elementCount())
        throw std::invalid_argument("FixationLayer: scale and shift must hold the same, non-zero number of values");
}

bool FixationLayer::fits(int32_t features, int32_t channels) const
{
    if (features < 0 || channels < 0)
        return false;
    // F*C, in 64 bits, must equal the scale's count. A rank-2 scale must also match F and C
    // exactly; any other rank accepts every factorisation, so 12 values take [3, 4] as well as [6,
    // 2].
    if (static_cast<int64_t>(features) * channels != scale.elementCount())
        return false;
    return scale.rank() != 2 || (features == scale.dim(0) && channels == scale.dim(1));
}

bool FixationLayer::process(const Tensor& input, BaseLayer*)
{
    if (input.rank() != 3 || !fits(input.dim(1), input.dim(2)))
        throw std::invalid_argument("FixationLayer: input frames must be [n, F, C] for the scale's F and C");
    const int32_t frames = input.dim(0);
    // Equal to F*C, which fits has checked against the input.
    const int32_t frameSize = scale.elementCount();

    output.resize(input.getShape());
    output.makeUnique();

    // Element-wise, so one call per frame gives the same floats as one per feature row.
    for (int32_t t = 0; t < frames; ++t)
    {
        const float* in = input.values() + static_cast<int64_t>(t) * frameSize;
        float* out = output.values() + static_cast<int64_t>(t) * frameSize;
        guardedCall(frameSize, [&] { return vectorMultiply(in, scale.values(), out, frameSize); });
        checkedVectorAdd(shift.values(), out, out, frameSize);
    }
    return forwardToConsumers(output);
}

FrameShape FixationLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    const FrameShape& shape = singleInput(inputs, "FixationLayer: expects exactly one input");
    if (!fits(shape.features, shape.channels))
        throw std::invalid_argument("FixationLayer: input frames must be [n, F, C] for the scale's F and C");
    return shape;
}

// ---- PreNormLayer -----------------------------------------------------------------------

PreNormLayer::PreNormLayer(LayerMap& layers, std::shared_ptr<BinaryInputStream> stream)
    : BaseLayer(layers, stream)
{
    weights = readTensor(stream);
    // N is the weights' first dim, and the weights must hold at least N values, since the dot
    // products read weights 0 to N-1.
    historyLength = weights.dim(0);
    if (historyLength < 1 || weights.elementCount() < historyLength)
        throw std::invalid_argument("PreNormLayer: weights must hold N >= 1 values");
    // One RMS value per slot, zeroed. A frameCounter of 0 makes the next frame fill every slot.
    rmsHistory = Tensor({historyLength});
    rmsHistory.zero();
    frameCounter = 0;
}

void PreNormLayer::reset()
{
    // With the counter back at 0, the next frame refills the whole ring instead of mixing with RMS
    // values from before the reset.
    frameCounter = 0;
    rmsHistory.zero();
}

bool PreNormLayer::process(const Tensor& input, BaseLayer*)
{
    if (!isFrameTensor(input))
        throw std::invalid_argument("PreNormLayer: input frames must be [n, F, C]");
    const int32_t frames = input.dim(0);
    const int32_t frameSize = input.dim(1) * input.dim(2);
    const int32_t n = historyLength;

    output.resize(input.getShape());
    output.makeUnique();
    rmsHistory.makeUnique();
    float* ring = rmsHistory.values();
    const float* w = weights.values();

    for (int32_t t = 0; t < frames; ++t)
    {
        const float* in = input.values() + static_cast<int64_t>(t) * frameSize;
        float* out = output.values() + static_cast<int64_t>(t) * frameSize;

        // 1. Ring slot of this frame.
        const int32_t d = frameCounter % n;

        // 2. RMS: L2 norm over sqrt(e), one float division.
        float rms = 0.0f;
        // An empty frame keeps rms at 0 rather than dividing by sqrt(0).
        if (frameSize > 0)
        {
            float norm = 0.0f;
            guardedCall(frameSize, [&] { return normL2(in, frameSize, &norm); });
            // A frame [3, 4] gives a norm of 5 and an rms of 5/sqrt(2), about 3.54.
            rms = norm / std::sqrt(static_cast<float>(frameSize));
        }

        // 3. The first frame since construction or reset stands in for all earlier ones.
        if (frameCounter == 0)
            guardedCall(n, [&] { return vectorFill(rms, ring, n); });
        else
            ring[d] = rms;

        // 4. weights[0] meets the current slot d; the ring wraps at N.
        //
        //    ring:     [0 ........ d-1][d ............ N-1]
        //    weights:  [N-d ...... N-1][0 .......... N-d-1]
        //              \____ s2 _____/ \______ s1 _______/
        float s1 = 0.0f;
        float s2 = 0.0f;
        // With N = 4 and d = 1: s1 = w0*ring1 + w1*ring2 + w2*ring3 and s2 = w3*ring0. Since ring0
        // holds the previous frame and ring3 the one before it, weights[N-1] meets the previous
        // frame and weights[0] the current one.
        guardedCall(n - d, [&] { return dotProduct(w, ring + d, n - d, &s1); });
        if (d >= 1)
            guardedCall(d, [&] { return dotProduct(w + (n - d), ring, d, &s2); });

        // 5./6. Multiply by the reciprocal rather than divide per element.
        const float gain = 1.0f / ((s2 + s1) + kGainEpsilon);
        guardedCall(frameSize, [&] { return vectorMultiplyConst(in, gain, out, frameSize); });

        // 7. Past 2^31 - 1 frames the count restarts at N + (its residue), which keeps the
        //    ring position and stays clear of 0 (0 would refill the ring).
        if (frameCounter == std::numeric_limits<int32_t>::max())
            frameCounter = n + (frameCounter % n + 1) % n;
        else
            ++frameCounter;
    }
    return forwardToConsumers(output);
}

FrameShape PreNormLayer::outputShape(const std::vector<FrameShape>& inputs) const
{
    const FrameShape& shape = singleInput(inputs, "PreNormLayer: expects exactly one input");
    if (!isFrameShape(shape))
        throw std::invalid_argument("PreNormLayer: input frames must be [n, F, C]");
    return shape;
}

// The RMS ring and the output frame; the norm and the scaling touch every value, and the
// weighted sum takes one product per ring slot.
LayerBudget PreNormLayer::budget(const std::vector<FrameShape>&, const FrameShape& emitted) const
{
    // State counts N ring floats plus the output frame; the work counts two operations per frame
    // value plus N for the weighted sum.
    return {(static_cast<double>(historyLength) + frameValues(emitted)) * sizeof(float),
            2.0 * frameValues(emitted) + historyLength};
}

} // namespace tovel

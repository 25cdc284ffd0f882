#include "network/Tensor.h"

#include "signal/VectorOps.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <stdexcept>

namespace tovel
{

namespace
{

// The largest block the aligned allocator serves, in floats. Larger counts are refused
// here as out of memory instead of leaving a block with a positive capacity and no floats.
constexpr int32_t kMaxBlockFloats = kMaxAlignedBytes / static_cast<int32_t>(sizeof(float));

static_assert(std::endian::native == std::endian::little, "model records are read as little-endian");

} // namespace

TensorData<float>::TensorData(int32_t floats) : capacity(floats)
{
    if (floats > kMaxBlockFloats)
        throw std::bad_alloc();
    if (floats > 0)
        values = static_cast<float*>(alignedMalloc(floats * static_cast<int32_t>(sizeof(float))));
}

TensorData<float>::~TensorData()
{
    alignedFree(values);
}

namespace
{

template <typename Dims>
int32_t productOf(const Dims& shape)
{
    if (shape.size() == 0 || std::find(shape.begin(), shape.end(), 0) != shape.end())
        return 0;
    // Formed in 64 bits: each step multiplies a value below 2^31 by a dim below 2^31 in
    // magnitude, so the product cannot overflow before it is checked.
    int64_t product = 1;
    for (int32_t d : shape)
    {
        product *= d;
        if (product > std::numeric_limits<int32_t>::max() || product < std::numeric_limits<int32_t>::min())
            throw std::length_error("tensor element count out of range");
    }
    return static_cast<int32_t>(product);
}

} // namespace

int32_t elementCountOf(std::span<const int32_t> shape)
{
    return productOf(shape);
}

int32_t elementCountOf(std::initializer_list<int32_t> shape)
{
    return productOf(shape);
}

Tensor::Tensor(const std::vector<int32_t>& newShape)
    : data(makeChargedShared<TensorData<float>>(elementCountOf(newShape))), shape(newShape.begin(), newShape.end())
{
}

void Tensor::reserveFor(int32_t count)
{
    if (!data || count > data->capacity)
        data = makeChargedShared<TensorData<float>>(count);
}

// Count, room for the dims and block come first in every resize, so a refused shape or a
// failed allocation leaves the tensor as it was.
void Tensor::resize(const std::vector<int32_t>& newShape)
{
    const int32_t count = elementCountOf(newShape);
    shape.reserve(newShape.size());
    reserveFor(count);
    shape.assign(newShape.begin(), newShape.end());
}

void Tensor::resize(const TensorShape& newShape)
{
    const int32_t count = elementCountOf(newShape);
    shape.reserve(newShape.size());
    reserveFor(count);
    shape = newShape;
}

void Tensor::resize(std::initializer_list<int32_t> newShape)
{
    const int32_t count = elementCountOf(newShape);
    shape.reserve(newShape.size());
    reserveFor(count);
    shape.assign(newShape);
}

void Tensor::makeUnique()
{
    if (!data || data.use_count() <= 1)
        return;
    auto own = makeChargedShared<TensorData<float>>(data->capacity);
    copySamples(data->values, own->values, data->capacity);
    data = std::move(own);
}

void Tensor::zero()
{
    makeUnique();
    if (data)
        checkedVectorZero(data->values, elementCount());
}

int32_t Tensor::elementCount() const
{
    return elementCountOf(shape);
}

float* Tensor::values()
{
    return data ? data->values : nullptr;
}

const float* Tensor::values() const
{
    return data ? data->values : nullptr;
}

Tensor readTensor(std::shared_ptr<BinaryInputStream> stream)
{
    const auto rank = stream->readValue<int8_t>();
    if (rank < 0)
        throw std::length_error("vector too long");

    std::vector<int32_t> shape(static_cast<size_t>(rank));
    for (int32_t& d : shape)
    {
        d = stream->readValue<int32_t>();
        if (d < 0)
            throw std::runtime_error("tensor record has a negative dim");
    }

    const int32_t count = elementCountOf(shape);
    Tensor tensor;
    if (count > 0)
    {
        // Values the stream cannot deliver would fail the read anyway; refusing first
        // keeps a few bytes of record from reserving gigabytes.
        if (static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(float)) > stream->remainingLength())
            throw std::runtime_error("model data ends early");
        tensor = Tensor(shape);
        // count is at most kMaxBlockFloats here, so the byte count fits int32.
        stream->readExact(tensor.values(), count * static_cast<int32_t>(sizeof(float)));
    }
    else
    {
        // A zero dim is a legal empty weight: the shape is kept without storage.
        tensor.shape.assign(shape.begin(), shape.end());
    }
    return tensor;
}

} // namespace tovel

#pragma once

// Float arrays with an int32 shape, shared copy-on-write.
//
// Frames travel between layers as [frames, features, channels] with the channel index
// fastest: element (t, f, c) of [T, F, C] lies at (t * F + f) * C + c. A block may be
// larger than the shape needs (`resize` keeps a block that is big enough); the elements
// are its first elementCount() floats. A holder that writes calls makeUnique() first,
// so copies kept by consumers never change.

#include "signal/ChargedAllocator.h"
#include "signal/Streams.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace tovel
{

template <typename T>
class TensorData;

// A tensor's dims. Charged (ChargedAllocator): every frame a layer queues carries one, so
// it is part of what a frame costs.
using TensorShape = ChargedVector<int32_t>;

// Shapes compare by their dims, whichever allocator holds them (found through the
// allocator's namespace).
inline bool operator==(const TensorShape& a, const std::vector<int32_t>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// One 64-byte aligned block of `capacity` floats; never copied. No floats (null) for a
// capacity of 0 or less; more than kMaxAlignedBytes / 4 floats raise std::bad_alloc.
template <>
class TensorData<float>
{
public:
    explicit TensorData(int32_t floats);
    ~TensorData();
    TensorData(const TensorData&) = delete;
    TensorData& operator=(const TensorData&) = delete;

    int32_t capacity = 0;
    float* values = nullptr;
};

class Tensor
{
public:
    Tensor() = default;
    // Always a new block with capacity = element count; contents uninitialised.
    explicit Tensor(const std::vector<int32_t>& shape);

    // Takes the new shape; replaces the block only when it is too small.
    void resize(const std::vector<int32_t>& newShape);
    void resize(const TensorShape& newShape);
    // The same for a shape written in place, e.g. resize({1, features, channels}): the
    // dims go straight into the kept shape vector, so a per-frame call builds no
    // temporary vector and allocates nothing while the block and the rank stay.
    void resize(std::initializer_list<int32_t> newShape);
    // Gives the tensor a block of its own when the block is shared (whole capacity copied).
    void makeUnique();
    // makeUnique, then the first elementCount() floats set to 0.
    void zero();

    // Product of the dims; 0 for an empty shape.
    int32_t elementCount() const;
    float* values();
    const float* values() const;

    const TensorShape& getShape() const { return shape; }
    int32_t rank() const { return static_cast<int32_t>(shape.size()); }
    // Dim i, or 0 when the shape has fewer dims.
    int32_t dim(int32_t i) const { return i < rank() ? shape[static_cast<size_t>(i)] : 0; }
    bool hasStorage() const { return data != nullptr; }
    int32_t capacity() const { return data ? data->capacity : 0; }
    long useCount() const { return data.use_count(); }
    // Lets go of the block and keeps the shape (and its vector's capacity): a tensor
    // parked for reuse then no longer makes its producer's next write copy.
    void releaseStorage() { data.reset(); }

private:
    // readTensor keeps the shape of a record that holds no values without giving it storage.
    friend Tensor readTensor(std::shared_ptr<BinaryInputStream> stream);

    // The block comes with the new shape's count, or is kept when it holds that many.
    void reserveFor(int32_t count);

    // Its control block is charged with it (makeChargedShared).
    std::shared_ptr<TensorData<float>> data;
    TensorShape shape;
};

// Product of dims in int32 (0 for an empty shape). A product outside int32 raises
// std::length_error, so every shape a tensor takes has a representable count.
int32_t elementCountOf(std::span<const int32_t> shape);
int32_t elementCountOf(std::initializer_list<int32_t> shape);

// Reads one tensor record: int8 rank, rank int32 dims, then the float values. Raises on a
// negative rank ("vector too long"), negative dims, an element count beyond int32, and a
// record cut short; values the stream can no longer deliver are refused before any
// storage is allocated for them.
Tensor readTensor(std::shared_ptr<BinaryInputStream> stream);

} // namespace tovel

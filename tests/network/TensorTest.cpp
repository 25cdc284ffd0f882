/*
 * Tests for Tensor and readTensor. A Tensor holds a shape and a block of floats that copies share;
 * useCount reports how many copies share it. resize, makeUnique and zero decide whether that block
 * is kept, replaced or copied. elementCountOf multiplies the dims and throws once the product
 * leaves int32. readTensor parses a record from a stream: a rank byte, one int32 per dim, then the
 * floats. The helpers fill a tensor's whole capacity with a ramp of floats and read back a prefix
 * of it, so the tests can see floats beyond the current element count.
 */
#include "network/Tensor.h"
#include "signal/VectorOps.h"

#include "support/ModelBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tovel
{
namespace
{

using test::ByteWriter;
using testing::ElementsAre;
using testing::ElementsAreArray;

using Shape = std::vector<int32_t>;

// The first float count whose block the aligned allocator no longer serves.
constexpr int32_t kFloatsBeyondTheAllocator = kMaxAlignedBytes / static_cast<int32_t>(sizeof(float)) + 1;

// Reads straight from values() without a bounds check, so count may go past elementCount but must
// stay within capacity(). The resize tests use this to look at floats left over from before a
// shrink.
std::vector<float> firstFloats(const Tensor& t, int32_t count)
{
    return std::vector<float>(t.values(), t.values() + count);
}

// Writes 0, 1, 2, ... plus `offset` over the whole capacity.
void fillRamp(Tensor& t, float offset = 0.0f)
{
    // Fills up to capacity(), not elementCount(), so floats beyond a later, smaller shape are
    // known values when the tensor grows back.
    for (int32_t i = 0; i < t.capacity(); ++i)
        t.values()[i] = offset + static_cast<float>(i);
}

// Gives the values fillRamp writes; for example, ramp(3, 100) is 100, 101, 102.
std::vector<float> ramp(int32_t count, float offset = 0.0f)
{
    std::vector<float> out(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        out[static_cast<size_t>(i)] = offset + static_cast<float>(i);
    return out;
}

// ---- construction and element count -----------------------------------------------------

TEST(Tensor, DefaultHasNoStorageAndEmptyShapeHasAZeroBlock)
{
    // A default tensor has no storage at all. Shape{} does get storage, with capacity 0 and a null
    // values(), so hasStorage() is not the same as values() being non-null.
    const Tensor none;
    EXPECT_FALSE(none.hasStorage());
    EXPECT_EQ(none.values(), nullptr);
    EXPECT_EQ(none.elementCount(), 0);
    EXPECT_EQ(none.rank(), 0);

    const Tensor empty(Shape{});
    EXPECT_TRUE(empty.hasStorage());
    EXPECT_EQ(empty.capacity(), 0);
    EXPECT_EQ(empty.values(), nullptr);
    EXPECT_EQ(empty.elementCount(), 0);
}

TEST(Tensor, ShapeConstructorMakesAnAlignedBlockOfExactlyTheCount)
{
    // 2 * 3 * 4 = 24 floats, with no spare capacity, starting on a 64-byte boundary.
    const Tensor t(Shape{2, 3, 4});
    EXPECT_EQ(t.capacity(), 24);
    EXPECT_EQ(t.elementCount(), 24);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.values()) % 64, 0u);
    EXPECT_EQ(t.dim(1), 3);
    EXPECT_EQ(t.dim(5), 0) << "dims past the rank read as 0";
}

TEST(Tensor, ElementCountIsTheProductOrRaisesOutsideInt32)
{
    struct Row
    {
        Shape shape;
        std::optional<int32_t> count; // nullopt: refused
    };
    // Worked limits: 46340^2 = 2147395600 fits below INT32_MAX, while 46341^2 = 2147488281 does
    // not. -65536 * 32768 = -2^31 is exactly INT32_MIN, but one more in the second dim is refused.
    // Negative dims are multiplied through, as in {4, -1} giving -4. In {2^20, 2^20, 0} the first
    // two dims alone make 2^40, yet the row expects 0.
    const std::vector<Row> rows{
        {{}, 0},
        {{5}, 5},
        {{2, 3, 4}, 24},
        {{4, -1}, -4},
        {{2, 0, 3}, 0},
        {{46340, 46340}, 2147395600},
        {{-65536, 32768}, INT32_MIN},
        {{1 << 20, 1 << 20, 0}, 0},
        {{46341, 46341}, std::nullopt},
        {{65536, 32768}, std::nullopt},
        {{65536, 65536, 1}, std::nullopt},
        {{-65536, 32769}, std::nullopt},
        {{INT32_MAX, INT32_MAX, INT32_MAX}, std::nullopt},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::PrintToString(row.shape));
        if (row.count)
            EXPECT_EQ(elementCountOf(row.shape), *row.count);
        else
            EXPECT_THROW(elementCountOf(row.shape), std::length_error);
    }
}

TEST(Tensor, ShapesBeyondInt32OrTheAllocatorAreRefused)
{
    // An int32 overflow gives length_error. A count that fits int32 but needs more than
    // kMaxAlignedBytes gives bad_alloc from the allocator.
    EXPECT_THROW(Tensor(Shape{65536, 65536}), std::length_error);
    EXPECT_THROW(Tensor(Shape{kFloatsBeyondTheAllocator}), std::bad_alloc);

    Tensor t(Shape{2, 2});
    fillRamp(t);
    const float* block = t.values();
    // Both refusals leave the shape, the block and its floats as they were, so a failed resize
    // changes nothing.
    EXPECT_THROW(t.resize({65536, 65536}), std::length_error);
    EXPECT_THROW(t.resize({kFloatsBeyondTheAllocator, 1}), std::bad_alloc);
    EXPECT_EQ(t.getShape(), (Shape{2, 2})) << "a refused resize leaves the tensor as it was";
    EXPECT_EQ(t.values(), block);
    EXPECT_THAT(firstFloats(t, 4), ElementsAre(0.0f, 1.0f, 2.0f, 3.0f));
}

// ---- resize -------------------------------------------------------------------------------

TEST(Tensor, ShrinkingKeepsTheBlockAndGrowingBackShowsTheOldFloats)
{
    Tensor t(Shape{4, 8, 2});
    fillRamp(t);
    const float* block = t.values();

    // 4 * 8 * 2 = 64 floats of capacity; shrinking to 32 keeps the same block.
    t.resize({2, 8, 2});
    EXPECT_EQ(t.values(), block);
    EXPECT_EQ(t.capacity(), 64);
    EXPECT_EQ(t.elementCount(), 32);

    // resize does not clear anything, so all 64 ramp floats written before the shrink are visible
    // again.
    t.resize({4, 8, 2});
    EXPECT_EQ(t.values(), block) << "no new block for a count within the capacity";
    EXPECT_THAT(firstFloats(t, 64), ElementsAreArray(ramp(64)));

    t.resize(t.getShape());
    EXPECT_EQ(t.getShape(), (Shape{4, 8, 2}));
    EXPECT_EQ(t.values(), block);
}

TEST(Tensor, GrowingPastTheCapacityReplacesTheBlockAndCopiesKeepTheOld)
{
    Tensor t(Shape{1, 16, 1});
    fillRamp(t, 100.0f);
    // The copy shares t's block. When t grows from 16 to 20 floats it moves to a new block, and
    // the copy keeps the old one as its sole holder.
    const Tensor before = t;

    t.resize({1, 20, 1});
    // The new block's capacity is exactly the new count, 20, with no spare room.
    EXPECT_EQ(t.capacity(), 20);
    EXPECT_NE(t.values(), before.values());
    EXPECT_EQ(before.capacity(), 16);
    EXPECT_EQ(before.useCount(), 1);
    EXPECT_THAT(firstFloats(before, 16), ElementsAreArray(ramp(16, 100.0f)));
}

TEST(Tensor, ResizeKeepsABigEnoughBlockEvenWhenShared)
{
    Tensor a(Shape{2, 4});
    const Tensor b = a;
    // A smaller count fits the shared block, so a stays attached to b: useCount remains 2, and a
    // write through a would also be seen through b.
    a.resize({1, 4});
    EXPECT_EQ(a.values(), b.values());
    EXPECT_EQ(a.useCount(), 2);
}

TEST(Tensor, ResizeOfATensorWithoutStorageGivesItABlock)
{
    Tensor t;
    // Resizing a tensor without storage allocates a block. A count of 0 still gives storage, with
    // capacity 0.
    t.resize({3, 2});
    EXPECT_EQ(t.capacity(), 6);
    t = Tensor();
    t.resize({0, 2});
    EXPECT_TRUE(t.hasStorage());
    EXPECT_EQ(t.capacity(), 0);
}

// ---- copy on write --------------------------------------------------------------------------

TEST(Tensor, MakeUniqueDetachesASharedBlockOnly)
{
    Tensor a(Shape{2, 3});
    fillRamp(a);
    Tensor b = a;
    EXPECT_EQ(a.useCount(), 2);

    // b shares a's block, so makeUnique gives b a new block holding the same floats.
    b.makeUnique();
    EXPECT_NE(b.values(), a.values());
    EXPECT_THAT(firstFloats(b, 6), ElementsAreArray(ramp(6)));
    b.values()[0] = -1.0f;
    EXPECT_EQ(a.values()[0], 0.0f) << "writes through the detached copy leave the original";

    const float* aBlock = a.values();
    a.makeUnique();
    EXPECT_EQ(a.values(), aBlock) << "sole holder keeps its block";

    // makeUnique on a tensor without storage leaves it without storage.
    Tensor none;
    none.makeUnique();
    EXPECT_FALSE(none.hasStorage());
}

TEST(Tensor, MakeUniqueCopiesTheWholeCapacity)
{
    Tensor a(Shape{4, 8, 2});
    fillRamp(a, 7.0f);
    a.resize({1, 1, 2});
    Tensor b = a;
    // The detached copy takes all 64 floats of capacity, not just the 2 elements, as regrowing b
    // shows.
    b.makeUnique();
    EXPECT_EQ(b.capacity(), 64);
    b.resize({4, 8, 2});
    EXPECT_THAT(firstFloats(b, 64), ElementsAreArray(ramp(64, 7.0f)));
}

TEST(Tensor, ZeroDetachesAndClearsOnlyTheElements)
{
    Tensor a(Shape{4, 4});
    fillRamp(a, 1.0f);
    a.resize({2, 3});
    Tensor b = a;
    // zero detaches first, then clears only the 2 * 3 = 6 current elements. The other 10 floats of
    // the copied capacity keep the ramp, and a is untouched.
    b.zero();
    EXPECT_NE(b.values(), a.values());
    b.resize({4, 4});
    std::vector<float> expected = ramp(16, 1.0f);
    std::fill(expected.begin(), expected.begin() + 6, 0.0f);
    EXPECT_THAT(firstFloats(b, 16), ElementsAreArray(expected));
    EXPECT_THAT(firstFloats(a, 6), ElementsAreArray(ramp(6, 1.0f)));
}

TEST(Tensor, ZeroWithoutElementsStillDetaches)
{
    for (const Shape& shape : {Shape{3, 0, 2}, Shape{}})
    {
        SCOPED_TRACE(testing::PrintToString(shape));
        Tensor a(Shape{8});
        fillRamp(a);
        a.resize(shape);
        Tensor b = a;
        // Even with a count of 0, zero splits the shared block, leaving both tensors with useCount
        // 1, and writes nothing into a's block.
        b.zero();
        EXPECT_EQ(a.useCount(), 1);
        EXPECT_EQ(b.useCount(), 1);
        a.resize({8});
        EXPECT_THAT(firstFloats(a, 8), ElementsAreArray(ramp(8))) << "nothing written";
    }
}

// ---- tensor records -------------------------------------------------------------------------

TEST(ReadTensor, ReadsTheRecordOfTheExample)
{
    ByteWriter w;
    // Record layout: 1 rank byte + 3 * 4 dim bytes + 6 * 4 value bytes = 37. The marker byte after
    // it shows that the reader stops exactly at the record's end.
    w.tensor({1, 2, 3}, {1.5f, -2.0f, 3.25f, 0.0f, 1e-3f, -7.0f}).i8(42);
    EXPECT_EQ(w.bytes.size(), 38u) << "37 bytes of record, then a marker";
    auto stream = w.stream();
    const Tensor t = readTensor(stream);
    EXPECT_EQ(t.getShape(), (Shape{1, 2, 3}));
    EXPECT_THAT(firstFloats(t, 6), ElementsAre(1.5f, -2.0f, 3.25f, 0.0f, 1e-3f, -7.0f));
    EXPECT_EQ(stream->getPosition(), 37);
    EXPECT_EQ(stream->readValue<int8_t>(), 42);
}

TEST(ReadTensor, RecordsWithoutValuesKeepTheirShapeWithoutStorage)
{
    struct Row
    {
        Shape dims;
        int64_t recordBytes;
    };
    // Record lengths: rank 0 takes 1 byte; three dims take 1 + 12 = 13; one dim takes 5. No float
    // is read when the count is 0, and, unlike Tensor(Shape{}), the result has no storage.
    const std::vector<Row> rows{{{}, 1}, {{2, 0, 3}, 13}, {{0}, 5}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::PrintToString(row.dims));
        ByteWriter w;
        w.tensor(row.dims, {}).i8(42);
        auto stream = w.stream();
        const Tensor t = readTensor(stream);
        EXPECT_EQ(t.getShape(), row.dims);
        EXPECT_FALSE(t.hasStorage());
        EXPECT_EQ(t.elementCount(), 0);
        EXPECT_EQ(stream->getPosition(), row.recordBytes);
        EXPECT_EQ(stream->readValue<int8_t>(), 42);
    }
}

TEST(ReadTensor, MalformedRecordsAreRefused)
{
    // std::length_error derives from std::logic_error, not from std::runtime_error, so the two
    // catch clauses below never overlap.
    enum class Error
    {
        length,
        runtime,
        badAlloc
    };
    struct Row
    {
        const char* name;
        std::vector<uint8_t> bytes;
        Error error;
        const char* message; // checked when set
    };
    auto bytes = [](const ByteWriter& w) { return w.bytes; };
    // The "rank -128" row has no bytes after the rank byte, yet expects length_error, not "ends
    // early", so the negative rank is refused before any dim is read.
    const std::vector<Row> rows{
        {"rank -1", bytes(ByteWriter().i8(-1).i32(1)), Error::length, "vector too long"},
        {"rank -128", bytes(ByteWriter().i8(-128)), Error::length, "vector too long"},
        {"negative dim", bytes(ByteWriter().i8(2).i32(4).i32(-1)), Error::runtime, nullptr},
        {"negative dims with a positive product", bytes(ByteWriter().i8(2).i32(-2).i32(-3).f32(1).f32(2)),
         Error::runtime, nullptr},
        {"count overflows int32", bytes(ByteWriter().i8(2).i32(65536).i32(65536)), Error::length, nullptr},
        // The stream cannot deliver these values, so the record is refused before the
        // allocator is asked (the allocator's own limit is tested with the shapes above).
        {"count beyond the allocator", bytes(ByteWriter().i8(1).i32(kFloatsBeyondTheAllocator)), Error::runtime,
         "model data ends early"},
        {"empty stream", {}, Error::runtime, "model data ends early"},
        {"cut inside the dims", bytes(ByteWriter().i8(3).i32(1).i16(2)), Error::runtime, "model data ends early"},
        {"cut inside the values", bytes(ByteWriter().i8(2).i32(2).i32(2).f32(1).f32(2).f32(3)), Error::runtime,
         "model data ends early"},
        {"cut inside the last value", bytes(ByteWriter().i8(1).i32(1).i16(7)), Error::runtime,
         "model data ends early"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        auto stream = test::makeStream(row.bytes);
        try
        {
            readTensor(stream);
            // Reached only if readTensor returned normally.
            ADD_FAILURE() << "expected an exception";
        }
        catch (const std::length_error& e)
        {
            EXPECT_EQ(row.error, Error::length) << e.what();
            if (row.message)
            {
                EXPECT_STREQ(e.what(), row.message);
            }
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(row.error, Error::runtime) << e.what();
            if (row.message)
            {
                EXPECT_STREQ(e.what(), row.message);
            }
        }
        catch (const std::bad_alloc&)
        {
            EXPECT_EQ(row.error, Error::badAlloc);
        }
    }
}

// A record that declares more values than its stream still holds is refused before
// anything is allocated or read for them: the stream stays just behind the dims.
TEST(ReadTensor, ValuesBeyondTheStreamAreRefusedBeforeTheyAreRead)
{
    struct Row
    {
        const char* name;
        Shape dims;
        int32_t valuesPresent;
    };
    const std::vector<Row> rows{
        {"two gigabytes declared in a few bytes", {1, 1, 23170, 23170}, 0},
        {"one value missing", {2, 3}, 5},
        {"one value of many missing", {4, 64}, 255},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ByteWriter w;
        // afterDims is where the stream must still be after the refusal, which shows that the
        // stream length is checked before any value is read.
        w.i8(static_cast<int8_t>(row.dims.size()));
        for (int32_t d : row.dims)
            w.i32(d);
        const int64_t afterDims = static_cast<int64_t>(w.bytes.size());
        for (int32_t i = 0; i < row.valuesPresent; ++i)
            w.f32(static_cast<float>(i));
        auto stream = test::makeStream(w.bytes);
        EXPECT_THROW(readTensor(stream), std::runtime_error);
        EXPECT_EQ(stream->getPosition(), afterDims);
    }
}

TEST(ReadTensor, ARecordEndingExactlyAtTheStreamEndIsRead)
{
    ByteWriter w;
    // 1 + 8 + 16 = 25 bytes in all, so the length check must accept values that end exactly at the
    // stream's end.
    w.i8(2).i32(2).i32(2).f32(1).f32(2).f32(3).f32(4);
    auto stream = test::makeStream(w.bytes);
    const Tensor t = readTensor(stream);
    EXPECT_EQ(t.getShape(), (Shape{2, 2}));
    EXPECT_THAT(firstFloats(t, 4), ElementsAre(1.0f, 2.0f, 3.0f, 4.0f));
    EXPECT_EQ(stream->remainingLength(), 0);
}

TEST(ReadTensor, NaNAndInfinityBitPatternsPassUnchanged)
{
    const std::vector<uint32_t> patterns{
        0x7FC00000u, // quiet NaN
        0x7FC00001u, // quiet NaN with payload
        0xFF800001u, // signalling NaN, sign set
        0x7F800000u, // +inf
        0xFF800000u, // -inf
        0x80000000u, // -0
        0x00000001u, // smallest denormal
        0x3F800000u, // 1
    };
    ByteWriter w;
    w.i8(1).i32(static_cast<int32_t>(patterns.size()));
    // raw writes the 32-bit patterns as they are, so readTensor must pass bits through without
    // converting or normalising them.
    for (uint32_t p : patterns)
        w.raw(p);
    const Tensor t = readTensor(w.stream());
    ASSERT_EQ(t.elementCount(), static_cast<int32_t>(patterns.size()));
    std::vector<uint32_t> read(patterns.size());
    // The comparison is made on the bits, because NaN never compares equal as a float.
    std::memcpy(read.data(), t.values(), patterns.size() * sizeof(uint32_t));
    EXPECT_THAT(read, ElementsAreArray(patterns));
}

} // namespace
} // namespace tovel

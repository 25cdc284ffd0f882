#include "signal/VectorOps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

TEST(StatusRule, CountOfZeroOrLessMakesNoCallEvenWithNullPointers)
{
    for (int32_t count : {0, -5})
    {
        SCOPED_TRACE(count);
        EXPECT_NO_THROW(checkedVectorAdd(nullptr, nullptr, nullptr, count));
        EXPECT_NO_THROW(copySamples(static_cast<const float*>(nullptr), nullptr, count));
        EXPECT_NO_THROW(clampBelow(nullptr, nullptr, 0.0f, count));
    }
}

TEST(StatusRule, NullBufferWithPositiveCountRaisesTheKitMessage)
{
    try
    {
        checkedVectorZero(nullptr, 4);
        FAIL() << "expected an exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "IPP exception: ippStsNullPtrErr: Null pointer error");
    }
}

TEST(VectorOps, SubtractAndDivideTakeTheSubtrahendAndDivisorFirst)
{
    const std::vector<float> a{1.0f, 2.0f, 4.0f};
    const std::vector<float> b{8.0f, 8.0f, 8.0f};
    std::vector<float> d(3);
    ASSERT_EQ(vectorSubtract(a.data(), b.data(), d.data(), 3), 0);
    EXPECT_THAT(d, testing::ElementsAre(7.0f, 6.0f, 4.0f));
    ASSERT_EQ(vectorDivide(a.data(), b.data(), d.data(), 3), 0);
    EXPECT_THAT(d, testing::ElementsAre(8.0f, 4.0f, 2.0f));
}

} // namespace
} // namespace tovel

#pragma once

// One comparison for numeric results against a reference: it walks the elements in order
// and fails at the first one that is further from its reference value than its bound,
// naming the element with both values and the bound. A NaN on either side never passes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <string>

namespace tovel::test
{

inline double distance(double actual, double expected)
{
    return std::abs(actual - expected);
}

template <typename A, typename E>
double distance(const std::complex<A>& actual, const std::complex<E>& expected)
{
    return std::abs(std::complex<double>(actual) - std::complex<double>(expected));
}

// Elements 0 .. count - 1 of `actual` and `expected` (anything indexable), element i
// allowed a distance of bound(i). The failure reads "<label> i: got a, expected e
// (tolerance b)".
template <typename Actual, typename Expected, typename Bound>
::testing::AssertionResult elementsNear(std::size_t count, const Actual& actual, const Expected& expected,
                                        Bound bound, const std::string& label = "element")
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const double limit = bound(i);
        if (!(distance(actual[i], expected[i]) <= limit))
            return ::testing::AssertionFailure() << label << " " << i << ": got " << actual[i] << ", expected "
                                                 << expected[i] << " (tolerance " << limit << ")";
    }
    return ::testing::AssertionSuccess();
}

// The same bound for every element.
inline auto absoluteBound(double tolerance)
{
    return [tolerance](std::size_t) { return tolerance; };
}

// tolerance * max(1, |expected[i]|): absolute near zero, relative for large values.
template <typename Expected>
auto relativeBound(const Expected& expected, double tolerance)
{
    return [&expected, tolerance](std::size_t i) { return tolerance * std::max(1.0, std::abs(expected[i])); };
}

} // namespace tovel::test

#pragma once

// Rounding to the nearest integer with halves to the even neighbour, the same whatever
// rounding mode the calling thread has set (a host may have changed it). For values
// computed once at set-up (filter lengths, scaled frame sizes); per-sample loops that run
// under the default mode round with cheaper means of their own.

#include <cmath>

namespace tovel
{

// The nearest integer to v as a double, halves to even: 2.5 -> 2, 3.5 -> 4, -2.5 -> -2.
// Exact for every finite double (the floor, the difference and the final step are all
// exact, so the rounding mode plays no part); infinities and NaN come back as they are.
inline double roundHalfEven(double v)
{
    const double lower = std::floor(v);
    const double fraction = v - lower;
    if (fraction > 0.5)
        return lower + 1.0;
    if (fraction < 0.5)
        return lower;
    return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

} // namespace tovel

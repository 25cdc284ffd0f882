#pragma once

// Limits on the sizes a layer derives from a model file. Tensor counts and offsets are
// int32, so every element count a layer sizes itself is checked against int32 before it
// is used as a buffer length, refused rather than wrapped.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace tovel
{

inline constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// a x b x c for non-negative factors, refused with std::invalid_argument
// ("<layerName>: <what> too large") when the product or a partial product leaves int32.
inline int32_t checkedCount(const char* layerName, int64_t a, int64_t b, int64_t c, const char* what)
{
    if (a > kInt32Max || b > kInt32Max || (b != 0 && a > kInt32Max / b))
        throw std::invalid_argument(std::string(layerName) + ": " + what + " too large");
    const int64_t ab = a * b;
    if (c > kInt32Max || (c != 0 && ab > kInt32Max / c))
        throw std::invalid_argument(std::string(layerName) + ": " + what + " too large");
    return static_cast<int32_t>(ab * c);
}

} // namespace tovel

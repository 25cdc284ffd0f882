#pragma once

// Seeded uniform random values for tests and benches: the same numbers on every run.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tovel::test
{

// Uniform values in [low, high) from `rng`, which the caller seeds.
inline std::vector<float> randomValues(size_t count, std::mt19937& rng, float low = -1.0f, float high = 1.0f)
{
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> values(count);
    for (float& v : values)
        v = dist(rng);
    return values;
}

inline std::vector<float> randomValues(size_t count, float low, float high, uint32_t seed)
{
    std::mt19937 rng(seed);
    return randomValues(count, rng, low, high);
}

inline std::vector<float> randomValues(size_t count, uint32_t seed) { return randomValues(count, -1.0f, 1.0f, seed); }

} // namespace tovel::test

#pragma once

// What a host does with the C interface, for the interface's tests: a handle owned by a
// smart pointer, pushes and pulls of planar audio held as one vector per channel.

#include "tovel.h"

#include "support/ElementsNear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tovel::test
{

using Audio = std::vector<std::vector<float>>; // one row per channel

struct HandleDeleter
{
    void operator()(ProcessorHandle* handle) const { tovelDeleteProcessor(handle); }
};
using Handle = std::unique_ptr<ProcessorHandle, HandleDeleter>;

inline Handle create(const std::string& path, int32_t channels, double rate)
{
    return Handle(tovelCreateProcessor(path.c_str(), channels, rate));
}

inline Audio noise(int32_t channels, int32_t samples, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    Audio audio(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(samples)));
    for (auto& row : audio)
        for (float& v : row)
            v = value(rng);
    return audio;
}

inline Audio silence(int32_t channels, int32_t samples)
{
    return Audio(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(samples), 0.0f));
}

// Samples [start, start + count) of every channel.
inline Audio slice(const Audio& audio, int32_t start, int32_t count)
{
    Audio out;
    for (const auto& row : audio)
        out.emplace_back(row.begin() + start, row.begin() + start + count);
    return out;
}

inline void append(Audio& to, const Audio& more)
{
    if (to.empty())
        to.resize(more.size());
    for (size_t c = 0; c < more.size(); ++c)
        to[c].insert(to[c].end(), more[c].begin(), more[c].end());
}

inline std::vector<float> interleave(const Audio& audio)
{
    std::vector<float> out;
    const size_t samples = audio.empty() ? 0 : audio[0].size();
    for (size_t i = 0; i < samples; ++i)
        for (const auto& row : audio)
            out.push_back(row[i]);
    return out;
}

inline void push(ProcessorHandle* handle, const Audio& audio)
{
    std::vector<const float*> pointers;
    for (const auto& row : audio)
        pointers.push_back(row.data());
    tovelAddAudio(handle, pointers.data(), static_cast<int32_t>(audio[0].size()));
}

inline void pushInterleaved(ProcessorHandle* handle, const Audio& audio)
{
    const std::vector<float> buffer = interleave(audio);
    tovelAddAudioInterleaved(handle, buffer.data(), static_cast<int32_t>(audio[0].size()));
}

// Pulls `count` samples per channel; fails the test when the pull is refused.
inline Audio pull(ProcessorHandle* handle, int32_t channels, int32_t count)
{
    Audio audio(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(count)));
    std::vector<float*> pointers;
    for (auto& row : audio)
        pointers.push_back(row.data());
    EXPECT_TRUE(tovelGetAudio(handle, pointers.data(), count)) << "pull of " << count << " samples refused";
    return audio;
}

inline Audio pullAll(ProcessorHandle* handle, int32_t channels)
{
    return pull(handle, channels, tovelGetNumOfPendingSamples(handle));
}

// Index and values of the first sample (over all channels) that differs by more than tol.
inline ::testing::AssertionResult audioNear(const Audio& actual, const Audio& expected, float tol)
{
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " channels instead of " << expected.size();
    for (size_t c = 0; c < actual.size(); ++c)
    {
        if (actual[c].size() != expected[c].size())
            return ::testing::AssertionFailure()
                   << "channel " << c << ": " << actual[c].size() << " samples instead of " << expected[c].size();
        auto channel = elementsNear(actual[c].size(), actual[c], expected[c], absoluteBound(tol),
                                    "channel " + std::to_string(c) + " sample");
        if (!channel)
            return channel;
    }
    return ::testing::AssertionSuccess();
}

} // namespace tovel::test

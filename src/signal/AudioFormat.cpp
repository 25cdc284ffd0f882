#include "signal/AudioFormat.h"

#include <array>
#include <stdexcept>

namespace tovel
{

namespace
{

struct SpeakerEntry
{
    const char* shortName;
    const char* name;
    float x;
    float y;
    float z;
};

// Indexed by speaker type code; entry 0 is the description of every unknown code.
constexpr std::array<SpeakerEntry, 22> kSpeakerTable{{
    {"N/A", "Undefined", 0.0f, 0.0f, 0.0f},
    {"M", "Mono", 0.0f, 1.0f, 0.0f},
    {"L", "Left", -1.0f, 1.0f, 0.0f},
    {"R", "Right", 1.0f, 1.0f, 0.0f},
    {"C", "Center", 0.0f, 1.0f, 0.0f},
    {"LFE", "Low frequency effects", 0.0f, -1.0f, 0.0f},
    {"LS", "Left surround", -1.0f, -1.0f, 0.0f},
    {"RS", "Right surround", 1.0f, -1.0f, 0.0f},
    {"LC", "Left of center", -0.5f, 1.0f, 0.0f},
    {"RC", "Right of center", 0.5f, 1.0f, 0.0f},
    {"S", "Surround", 0.0f, -1.0f, 0.0f},
    {"SL", "Side left", -1.0f, 0.0f, 0.0f},
    {"SR", "Side right", 1.0f, 0.0f, 0.0f},
    {"TM", "Top middle", 0.0f, 0.0f, 1.0f},
    {"TFL", "Top front left", -1.0f, 1.0f, 1.0f},
    {"TFC", "Top front center", 0.0f, 1.0f, 1.0f},
    {"TFR", "Top front right", 1.0f, 1.0f, 1.0f},
    {"TRL", "Top rear left", -1.0f, -1.0f, 1.0f},
    {"TRC", "Top rear center", 0.0f, -1.0f, 1.0f},
    {"TRR", "Top rear right", 1.0f, -1.0f, 1.0f},
    {"TSL", "Top side left", -1.0f, 0.0f, 1.0f},
    {"TSR", "Top side right", 1.0f, 0.0f, 1.0f},
}};

constexpr float kLowFrequencyEffectsLimit = 120.0f;
constexpr float kNoFrequencyLimit = -1.0f;

using namespace SpeakerType;

// Standard layouts by channel count (index 0 unused). The 6, 8 and 10 channel layouts
// are the 5, 7 and 9 channel ones with the LFE speaker inserted as fourth channel.
constexpr int32_t kLayout1[] = {Mono};
constexpr int32_t kLayout2[] = {Left, Right};
constexpr int32_t kLayout3[] = {Left, Right, Center};
constexpr int32_t kLayout4[] = {Left, Right, LeftSurround, RightSurround};
constexpr int32_t kLayout5[] = {Left, Right, Center, LeftSurround, RightSurround};
constexpr int32_t kLayout6[] = {Left, Right, Center, LowFrequencyEffects, LeftSurround, RightSurround};
constexpr int32_t kLayout7[] = {Left, Right, Center, LeftSurround, RightSurround, SideLeft, SideRight};
constexpr int32_t kLayout8[] = {Left,         Right,         Center,   LowFrequencyEffects,
                                LeftSurround, RightSurround, SideLeft, SideRight};
constexpr int32_t kLayout9[] = {Left,     Right,     Center,      LeftSurround, RightSurround,
                                SideLeft, SideRight, TopSideLeft, TopSideRight};
constexpr int32_t kLayout10[] = {Left,          Right,    Center,    LowFrequencyEffects, LeftSurround,
                                 RightSurround, SideLeft, SideRight, TopSideLeft,         TopSideRight};

constexpr const int32_t* kLayouts[] = {nullptr,  kLayout1, kLayout2, kLayout3, kLayout4, kLayout5,
                                       kLayout6, kLayout7, kLayout8, kLayout9, kLayout10};
constexpr int32_t kLargestStandardLayout = 10;

} // namespace

SpeakerDescription::SpeakerDescription(int32_t speakerType) : type(speakerType)
{
    const bool known = speakerType >= SpeakerType::Mono && speakerType <= SpeakerType::TopSideRight;
    const SpeakerEntry& entry = kSpeakerTable[known ? static_cast<size_t>(speakerType) : 0];
    x = entry.x;
    y = entry.y;
    z = entry.z;
    frequencyLimit =
        speakerType == SpeakerType::LowFrequencyEffects ? kLowFrequencyEffectsLimit : kNoFrequencyLimit;
    shortName = entry.shortName;
    name = entry.name;
}

void AudioFormat::setChannelCount(int32_t count)
{
    // Thrown here, before anything changes, with the text callers may rely on; the
    // standard library's own resize message differs between implementations.
    if (count < 0)
        throw std::length_error("vector too long");

    speakerTypes.resize(static_cast<size_t>(count), SpeakerType::Undefined);
    if (count >= 1 && count <= kLargestStandardLayout)
    {
        const int32_t* layout = kLayouts[count];
        for (int32_t i = 0; i < count; ++i)
            speakerTypes[static_cast<size_t>(i)] = layout[i];
    }
    rebuildSpeakers();
}

void AudioFormat::rebuildSpeakers()
{
    const size_t n = speakerTypes.size();
    speakers.resize(n);
    // Every entry is rebuilt, also those whose type did not change: a copy of this format
    // keeps the descriptions it shares, and this one gets fresh ones.
    for (size_t i = 0; i < n; ++i)
        speakers[i] = std::make_shared<SpeakerDescription>(speakerTypes[i]);
}

bool AudioFormat::differs(const AudioFormat& other) const
{
    // The floating-point comparison: a NaN rate differs from everything, itself included,
    // and 0.0 equals -0.0.
    if (!(sampleRate == other.sampleRate))
        return true;
    return speakerTypes != other.speakerTypes;
}

} // namespace tovel

#pragma once

// Channel layouts and sample rates of one side of an audio processor.
//
// An AudioFormat is a small value type held by processors (one per side) and by callers
// that build them: copying it copies the type list and the rate and shares the speaker
// descriptions, which are never changed after construction and so may be read from any
// thread. setChannelCount and rebuildSpeakers allocate (one description per channel);
// nothing here runs on a per-sample path. Formats are compared and counted by their
// speaker types and rate only; the descriptions are the readable form of a layout.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovel
{

// Speaker type codes; every code outside 1..21 is treated as Undefined.
namespace SpeakerType
{
inline constexpr int32_t Undefined = 0;
inline constexpr int32_t Mono = 1;
inline constexpr int32_t Left = 2;
inline constexpr int32_t Right = 3;
inline constexpr int32_t Center = 4;
inline constexpr int32_t LowFrequencyEffects = 5;
inline constexpr int32_t LeftSurround = 6;
inline constexpr int32_t RightSurround = 7;
inline constexpr int32_t LeftOfCenter = 8;
inline constexpr int32_t RightOfCenter = 9;
inline constexpr int32_t Surround = 10;
inline constexpr int32_t SideLeft = 11;
inline constexpr int32_t SideRight = 12;
inline constexpr int32_t TopMiddle = 13;
inline constexpr int32_t TopFrontLeft = 14;
inline constexpr int32_t TopFrontCenter = 15;
inline constexpr int32_t TopFrontRight = 16;
inline constexpr int32_t TopRearLeft = 17;
inline constexpr int32_t TopRearCenter = 18;
inline constexpr int32_t TopRearRight = 19;
inline constexpr int32_t TopSideLeft = 20;
inline constexpr int32_t TopSideRight = 21;
} // namespace SpeakerType

// Readable description of one speaker; never changed after construction, so formats
// share them freely.
struct SpeakerDescription
{
    explicit SpeakerDescription(int32_t speakerType);

    int32_t type;
    float x = 0.0f; // left -1 .. right +1
    float y = 0.0f; // rear -1 .. front +1
    float z = 0.0f; // ear level 0 .. top 1
    float frequencyLimit = -1.0f;
    std::string shortName;
    std::string name;
};

// A value type: copies share the description objects. Code that writes speakerTypes
// directly calls rebuildSpeakers to bring `speakers` back in step.
struct AudioFormat
{
    // Resizes the type list (a negative count raises std::length_error "vector too long"
    // and changes nothing; new entries are Undefined), writes the standard layout for 1 to
    // 10 channels, rebuilds the speakers. For 0 or 11 and more channels the entries kept
    // from before stay as they were.
    void setChannelCount(int32_t count);
    // A fresh description for every entry of speakerTypes, unchanged ones included.
    void rebuildSpeakers();
    // True when the two are not interchangeable: rates not equal (NaN never is) or
    // different speaker-type lists.
    bool differs(const AudioFormat& other) const;

    int32_t getChannelCount() const { return static_cast<int32_t>(speakerTypes.size()); }

    std::vector<int32_t> speakerTypes;
    std::vector<std::shared_ptr<SpeakerDescription>> speakers;
    double sampleRate = 0.0;
};

} // namespace tovel

/*
 * Tests AudioFormat and SpeakerDescription: the fixed description for each speaker type, the
 * layouts setChannelCount writes, Undefined padding for other counts, refusal of negative counts,
 * rebuildSpeakers after speakerTypes is written directly, pointer sharing between copies, and the
 * differs comparison. speakers and speakerTypes are parallel vectors, and most tests check them
 * together through expectSpeakersMatchTypes. shortNames turns a format into plain strings so that
 * gmock matchers can print a readable list on failure.
 */
#include "signal/AudioFormat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovel
{
namespace
{

using testing::ElementsAre;
using testing::ElementsAreArray;

// Maps each speaker pointer to its shortName, giving "<null>" for a null entry so that a missing
// description shows up in the matcher output instead of being dereferenced.
std::vector<std::string> shortNames(const AudioFormat& format)
{
    std::vector<std::string> names;
    for (const auto& speaker : format.speakers)
        names.push_back(speaker ? speaker->shortName : "<null>");
    return names;
}

// Every speaker description matches its type entry.
void expectSpeakersMatchTypes(const AudioFormat& format)
{
    // An ASSERT here stops the helper when the lengths differ, so the loop below never indexes
    // speakerTypes out of range.
    ASSERT_EQ(format.speakers.size(), format.speakerTypes.size());
    for (size_t i = 0; i < format.speakers.size(); ++i)
    {
        // Streaming the index makes a failure name the position that broke.
        ASSERT_NE(format.speakers[i], nullptr) << i;
        EXPECT_EQ(format.speakers[i]->type, format.speakerTypes[i]) << i;
    }
}

TEST(SpeakerDescription, FullTable)
{
    struct Row
    {
        int32_t type;
        const char* shortName;
        const char* name;
        float x, y, z, frequencyLimit;
    };
    // Types 1 to 21 each have their own entry, with x running from left (-1) to right (1), y from
    // front (1) to rear (-1), and z equal to 1 for the top rows. Any other type, including 0, 22,
    // negatives and the int32_t minimum, gets the same N/A / Undefined entry at the origin. Only
    // LFE (type 5) carries a frequency limit (120); every other row has -1.
    const Row rows[] = {
        {1, "M", "Mono", 0.0f, 1.0f, 0.0f, -1.0f},
        {2, "L", "Left", -1.0f, 1.0f, 0.0f, -1.0f},
        {3, "R", "Right", 1.0f, 1.0f, 0.0f, -1.0f},
        {4, "C", "Center", 0.0f, 1.0f, 0.0f, -1.0f},
        {5, "LFE", "Low frequency effects", 0.0f, -1.0f, 0.0f, 120.0f},
        {6, "LS", "Left surround", -1.0f, -1.0f, 0.0f, -1.0f},
        {7, "RS", "Right surround", 1.0f, -1.0f, 0.0f, -1.0f},
        {8, "LC", "Left of center", -0.5f, 1.0f, 0.0f, -1.0f},
        {9, "RC", "Right of center", 0.5f, 1.0f, 0.0f, -1.0f},
        {10, "S", "Surround", 0.0f, -1.0f, 0.0f, -1.0f},
        {11, "SL", "Side left", -1.0f, 0.0f, 0.0f, -1.0f},
        {12, "SR", "Side right", 1.0f, 0.0f, 0.0f, -1.0f},
        {13, "TM", "Top middle", 0.0f, 0.0f, 1.0f, -1.0f},
        {14, "TFL", "Top front left", -1.0f, 1.0f, 1.0f, -1.0f},
        {15, "TFC", "Top front center", 0.0f, 1.0f, 1.0f, -1.0f},
        {16, "TFR", "Top front right", 1.0f, 1.0f, 1.0f, -1.0f},
        {17, "TRL", "Top rear left", -1.0f, -1.0f, 1.0f, -1.0f},
        {18, "TRC", "Top rear center", 0.0f, -1.0f, 1.0f, -1.0f},
        {19, "TRR", "Top rear right", 1.0f, -1.0f, 1.0f, -1.0f},
        {20, "TSL", "Top side left", -1.0f, 0.0f, 1.0f, -1.0f},
        {21, "TSR", "Top side right", 1.0f, 0.0f, 1.0f, -1.0f},
        {0, "N/A", "Undefined", 0.0f, 0.0f, 0.0f, -1.0f},
        {22, "N/A", "Undefined", 0.0f, 0.0f, 0.0f, -1.0f},
        {-5, "N/A", "Undefined", 0.0f, 0.0f, 0.0f, -1.0f},
        {std::numeric_limits<int32_t>::min(), "N/A", "Undefined", 0.0f, 0.0f, 0.0f, -1.0f},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.type);
        const SpeakerDescription speaker(r.type);
        EXPECT_EQ(speaker.type, r.type);
        EXPECT_EQ(speaker.shortName, r.shortName);
        EXPECT_EQ(speaker.name, r.name);
        // Exact float comparison holds because every expected value here (0, ±0.5, ±1, 120) is
        // exactly representable.
        EXPECT_EQ(speaker.x, r.x);
        EXPECT_EQ(speaker.y, r.y);
        EXPECT_EQ(speaker.z, r.z);
        EXPECT_EQ(speaker.frequencyLimit, r.frequencyLimit);
    }
}

TEST(AudioFormat, DefaultFormatIsEmpty)
{
    const AudioFormat format;
    EXPECT_TRUE(format.speakerTypes.empty());
    EXPECT_TRUE(format.speakers.empty());
    EXPECT_EQ(format.sampleRate, 0.0);
    EXPECT_EQ(format.getChannelCount(), 0);
}

TEST(AudioFormat, StandardLayouts)
{
    // layouts[i] is the layout for i + 1 channels. For example, 6 channels gives {2,3,4,5,6,7},
    // which is L R C LFE LS RS. 7 drops LFE and adds SL and SR, and 9 and 10 add TSL and TSR on
    // top of 7 and 8.
    const std::vector<std::vector<int32_t>> layouts = {
        {1},
        {2, 3},
        {2, 3, 4},
        {2, 3, 6, 7},
        {2, 3, 4, 6, 7},
        {2, 3, 4, 5, 6, 7},
        {2, 3, 4, 6, 7, 11, 12},
        {2, 3, 4, 5, 6, 7, 11, 12},
        {2, 3, 4, 6, 7, 11, 12, 20, 21},
        {2, 3, 4, 5, 6, 7, 11, 12, 20, 21},
    };
    for (size_t i = 0; i < layouts.size(); ++i)
    {
        // count starts at 1, so index 0 checks mono.
        const int32_t count = static_cast<int32_t>(i + 1);
        SCOPED_TRACE(count);
        AudioFormat format;
        format.setChannelCount(count);
        EXPECT_THAT(format.speakerTypes, ElementsAreArray(layouts[i]));
        EXPECT_EQ(format.getChannelCount(), count);
        expectSpeakersMatchTypes(format);
    }
}

TEST(AudioFormat, StereoDescriptions)
{
    AudioFormat format;
    format.setChannelCount(2);
    ASSERT_EQ(format.speakers.size(), 2u);
    const auto& left = *format.speakers[0];
    const auto& right = *format.speakers[1];
    EXPECT_EQ(left.shortName, "L");
    EXPECT_EQ(left.name, "Left");
    EXPECT_EQ(left.x, -1.0f);
    EXPECT_EQ(left.y, 1.0f);
    EXPECT_EQ(left.z, 0.0f);
    EXPECT_EQ(right.shortName, "R");
    EXPECT_EQ(right.name, "Right");
    EXPECT_EQ(right.x, 1.0f);
    EXPECT_EQ(right.y, 1.0f);
    EXPECT_EQ(right.z, 0.0f);
}

TEST(AudioFormat, SixChannelsCarryTheLowFrequencySpeakerFourth)
{
    AudioFormat format;
    format.setChannelCount(6);
    EXPECT_THAT(shortNames(format), ElementsAre("L", "R", "C", "LFE", "LS", "RS"));
    // Index 3 is LFE in the 6-channel layout, the only position with the 120 limit.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(format.speakers[i]->frequencyLimit, i == 3 ? 120.0f : -1.0f) << i;
}

TEST(AudioFormat, CountsWithoutAStandardLayout)
{
    AudioFormat eleven;
    eleven.setChannelCount(11);
    // 11 has no standard layout, so every entry becomes type 0, which describes as Undefined.
    EXPECT_EQ(eleven.speakerTypes, std::vector<int32_t>(11, 0));
    expectSpeakersMatchTypes(eleven);
    for (const auto& speaker : eleven.speakers)
    {
        EXPECT_EQ(speaker->shortName, "N/A");
        EXPECT_EQ(speaker->name, "Undefined");
        EXPECT_EQ(speaker->x, 0.0f);
        EXPECT_EQ(speaker->y, 0.0f);
        EXPECT_EQ(speaker->z, 0.0f);
    }

    // Growing past 10 keeps the entries that were there and appends Undefined ones;
    // a standard count afterwards writes its layout again.
    AudioFormat format;
    format.setChannelCount(10);
    // Going from 10 to 12 keeps the ten standard types and appends two 0 entries.
    format.setChannelCount(12);
    EXPECT_THAT(format.speakerTypes, ElementsAre(2, 3, 4, 5, 6, 7, 11, 12, 20, 21, 0, 0));
    expectSpeakersMatchTypes(format);
    format.setChannelCount(3);
    EXPECT_THAT(format.speakerTypes, ElementsAre(2, 3, 4));
    expectSpeakersMatchTypes(format);

    // A count of 0 empties both vectors.
    format.setChannelCount(0);
    EXPECT_TRUE(format.speakerTypes.empty());
    EXPECT_TRUE(format.speakers.empty());
}

TEST(AudioFormat, NegativeCountIsRefusedAndChangesNothing)
{
    // Both -1 and the int32_t minimum must throw std::length_error and leave types, descriptions
    // and sample rate untouched.
    for (int32_t count : {-1, std::numeric_limits<int32_t>::min()})
    {
        SCOPED_TRACE(count);
        AudioFormat format;
        format.setChannelCount(2);
        format.sampleRate = 44100.0;
        // Copies the pointers so that the check below can prove the very same descriptions remain,
        // not merely equal ones.
        const auto speakersBefore = format.speakers;
        try
        {
            format.setChannelCount(count);
            ADD_FAILURE() << "expected an exception";
        }
        catch (const std::length_error& e)
        {
            EXPECT_STREQ(e.what(), "vector too long");
        }
        EXPECT_THAT(format.speakerTypes, ElementsAre(2, 3));
        EXPECT_EQ(format.speakers, speakersBefore); // not even rebuilt
        EXPECT_EQ(format.sampleRate, 44100.0);
    }
}

TEST(AudioFormat, RebuildSpeakersFollowsDirectlyWrittenTypes)
{
    AudioFormat format;
    format.setChannelCount(2);
    // Types written straight into speakerTypes get descriptions from rebuildSpeakers. 99 is
    // outside 1 to 21, so it yields N/A.
    format.speakerTypes = {13, 99, 5};
    format.rebuildSpeakers();
    EXPECT_THAT(shortNames(format), ElementsAre("TM", "N/A", "LFE"));
    expectSpeakersMatchTypes(format);
    // Shrinking speakerTypes and rebuilding drops the trailing description as well.
    format.speakerTypes.pop_back();
    format.rebuildSpeakers();
    EXPECT_THAT(shortNames(format), ElementsAre("TM", "N/A"));
}

TEST(AudioFormat, CopiesShareDescriptionsUntilRebuilt)
{
    AudioFormat first;
    first.setChannelCount(2);
    first.sampleRate = 48000.0;
    AudioFormat copy = first;
    EXPECT_EQ(copy.speakers, first.speakers); // the same pointers
    EXPECT_EQ(copy.sampleRate, 48000.0);

    // This snapshot shows that rebuilding the copy leaves the original's pointers in place.
    const auto firstSpeakers = first.speakers;
    copy.rebuildSpeakers();
    EXPECT_EQ(first.speakers, firstSpeakers);
    for (size_t i = 0; i < 2; ++i)
    {
        // After rebuilding, the copy holds new pointers whose contents still match.
        EXPECT_NE(copy.speakers[i], first.speakers[i]) << i;
        EXPECT_EQ(copy.speakers[i]->shortName, first.speakers[i]->shortName) << i;
    }

    AudioFormat assigned;
    assigned = first;
    EXPECT_EQ(assigned.speakers, first.speakers);
}

TEST(AudioFormat, Differs)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Builds a format directly from types and a rate, bypassing setChannelCount, so that any order
    // such as {3, 2} can be compared.
    auto make = [](std::vector<int32_t> types, double rate) {
        AudioFormat format;
        format.speakerTypes = std::move(types);
        format.rebuildSpeakers();
        format.sampleRate = rate;
        return format;
    };
    struct Row
    {
        const char* name;
        AudioFormat a;
        AudioFormat b;
        bool differs;
    };
    // differs compares the type lists in order plus the sample rate. The rate behaves like IEEE
    // inequality: any NaN differs, even from another NaN, while 0.0 and -0.0 compare equal.
    const Row rows[] = {
        {"equal", make({2, 3}, 48000.0), make({2, 3}, 48000.0), false},
        {"order of types", make({2, 3}, 48000.0), make({3, 2}, 48000.0), true},
        {"count of types", make({2, 3}, 48000.0), make({2, 3, 4}, 48000.0), true},
        {"rate", make({2, 3}, 48000.0), make({2, 3}, 44100.0), true},
        {"NaN left", make({2}, nan), make({2}, 48000.0), true},
        {"NaN right", make({2}, 48000.0), make({2}, nan), true},
        {"NaN both", make({2}, nan), make({2}, nan), true},
        {"signed zeros", make({1}, 0.0), make({1}, -0.0), false},
        {"two defaults", AudioFormat(), AudioFormat(), false},
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.a.differs(r.b), r.differs);
        // Both directions are checked, so differs is shown to be symmetric for every row.
        EXPECT_EQ(r.b.differs(r.a), r.differs);
    }

    // A NaN rate differs even from itself.
    const AudioFormat nanFormat = make({2, 3}, nan);
    EXPECT_TRUE(nanFormat.differs(nanFormat));

    // Descriptions play no part: rebuilt ones compare equal.
    AudioFormat rebuilt = make({2, 3}, 48000.0);
    // original shares rebuilt's description pointers. After the rebuild the pointers differ, yet
    // differs still returns false.
    const AudioFormat original = rebuilt;
    rebuilt.rebuildSpeakers();
    EXPECT_FALSE(rebuilt.differs(original));
}

} // namespace
} // namespace tovel

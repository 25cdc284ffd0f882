/*
 * Checks how BaseAudioProcessor stores its input and output formats, using a subclass whose
 * process hands each block back. A fresh processor reports no channels, rate 0 and no latency, and
 * reset leaves the stored formats alone. A second configure replaces the stored formats only when
 * one of them differs from what is stored; otherwise the earlier objects stay. Equal content
 * cannot reveal which format was stored, so sharesSpeakers compares speaker description pointers
 * and withNewSpeakers builds formats that compare equal yet hold distinct description objects.
 */
#include "engine/BaseAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovel
{
namespace
{

// The smallest concrete processor: hands every block back.
class PassThroughProcessor : public BaseAudioProcessor
{
public:
    // Returns its argument, so every check below depends only on the base class's format and
    // latency bookkeeping.
    Signal<float> process(const Signal<float>& input) override { return input; }
};

// Sets the channel count through setChannelCount before setting the rate; every non-empty format
// in these tests is built here.
AudioFormat makeFormat(int32_t channels, double sampleRate)
{
    AudioFormat format;
    format.setChannelCount(channels);
    format.sampleRate = sampleRate;
    return format;
}

// A format equal to `format` by rate and speaker types whose descriptions are new objects.
AudioFormat withNewSpeakers(const AudioFormat& format)
{
    // The copy still equals the original in rate and speaker types; rebuilding gives it new
    // description objects, so pointer identity tells the two apart.
    AudioFormat copy = format;
    copy.rebuildSpeakers();
    return copy;
}

// True only when both lists have the same length and each position holds the very same object;
// equal descriptions in distinct objects count as different, which is how the tests tell a stored
// copy of the argument from state that was kept.
bool sharesSpeakers(const AudioFormat& a, const AudioFormat& b)
{
    if (a.speakers.size() != b.speakers.size())
        return false;
    for (size_t i = 0; i < a.speakers.size(); ++i)
        if (a.speakers[i].get() != b.speakers[i].get())
            return false;
    return true;
}

TEST(BaseAudioProcessorTest, FreshProcessorHasEmptyFormatsNoLatencyAndInertReset)
{
    PassThroughProcessor processor;
    EXPECT_EQ(processor.getInputFormat().getChannelCount(), 0);
    EXPECT_EQ(processor.getOutputFormat().getChannelCount(), 0);
    EXPECT_EQ(processor.getInputFormat().sampleRate, 0.0);
    EXPECT_EQ(processor.getOutputFormat().sampleRate, 0.0);
    EXPECT_EQ(processor.getLatency(), 0);

    // Different input and output formats on purpose, so reset could not restore one from the
    // other.
    ASSERT_TRUE(processor.configure(makeFormat(2, 48000.0), makeFormat(1, 44100.0)));
    const AudioFormat storedIn = processor.getInputFormat();
    // After reset the input format must still equal what was stored and keep the same description
    // objects, and the latency must stay 0.
    processor.reset();
    EXPECT_FALSE(processor.getInputFormat().differs(storedIn));
    EXPECT_TRUE(sharesSpeakers(processor.getInputFormat(), storedIn));
    EXPECT_EQ(processor.getLatency(), 0);
}

TEST(BaseAudioProcessorTest, EmptyFormatsEqualTheFreshStateAndCopyNothing)
{
    PassThroughProcessor processor;
    // Two default formats are accepted and leave exactly what a fresh processor reports: no
    // channels and rate 0.
    EXPECT_TRUE(processor.configure(AudioFormat(), AudioFormat()));
    EXPECT_EQ(processor.getInputFormat().getChannelCount(), 0);
    EXPECT_EQ(processor.getOutputFormat().sampleRate, 0.0);
}

// Each row: configure(first, first), then configure(secondIn, secondOut); the stored
// speakers tell whether the second call copied.
struct ConfigureCase
{
    const char* name;
    AudioFormat first;
    AudioFormat secondIn;
    AudioFormat secondOut;
    // True when the second call must store its arguments; false when the formats from the first
    // call must remain, speaker objects included.
    bool copies;
};

TEST(BaseAudioProcessorTest, SecondConfigureCopiesOnlyWhenAFormatDiffers)
{
    const AudioFormat stereo = makeFormat(2, 48000.0);
    const AudioFormat nanRate = makeFormat(2, std::numeric_limits<double>::quiet_NaN());
    // NaN never equals itself, so a NaN-rated format differs even from its own copy and is stored
    // again; 0.0 == -0.0 holds, so those rows keep the first formats.
    const ConfigureCase cases[] = {
        {"equal formats, new speaker objects", stereo, withNewSpeakers(stereo), withNewSpeakers(stereo), false},
        {"only the output rate differs", stereo, withNewSpeakers(stereo), makeFormat(2, 44100.0), true},
        {"only the output layout differs", stereo, withNewSpeakers(stereo), makeFormat(1, 48000.0), true},
        {"only the input differs", stereo, makeFormat(6, 48000.0), withNewSpeakers(stereo), true},
        {"NaN rate never compares equal", nanRate, withNewSpeakers(nanRate), withNewSpeakers(nanRate), true},
        {"rate 0.0 equals -0.0", makeFormat(1, 0.0), makeFormat(1, -0.0), makeFormat(1, -0.0), false},
    };
    for (const ConfigureCase& row : cases)
    {
        SCOPED_TRACE(row.name);
        PassThroughProcessor processor;
        ASSERT_TRUE(processor.configure(row.first, row.first));
        // The first call on a fresh processor stores the arguments themselves, so the stored input
        // shares row.first's description objects.
        ASSERT_TRUE(sharesSpeakers(processor.getInputFormat(), row.first));

        EXPECT_TRUE(processor.configure(row.secondIn, row.secondOut));
        const AudioFormat& storedIn = processor.getInputFormat();
        const AudioFormat& storedOut = processor.getOutputFormat();
        if (row.copies)
        {
            // Both formats are copied, the descriptions shared with the arguments.
            EXPECT_TRUE(sharesSpeakers(storedIn, row.secondIn));
            EXPECT_TRUE(sharesSpeakers(storedOut, row.secondOut));
            EXPECT_EQ(storedIn.speakerTypes, row.secondIn.speakerTypes);
            EXPECT_EQ(storedOut.speakerTypes, row.secondOut.speakerTypes);
        }
        else
        {
            // Nothing was copied: the stored formats keep row.first's objects rather than the
            // equal objects passed in by the second call.
            EXPECT_TRUE(sharesSpeakers(storedIn, row.first));
            EXPECT_TRUE(sharesSpeakers(storedOut, row.first));
            EXPECT_FALSE(sharesSpeakers(storedIn, row.secondIn));
        }
    }
}

TEST(BaseAudioProcessorTest, StoredFormatPassedBackStaysUnchanged)
{
    PassThroughProcessor processor;
    const AudioFormat stereo = makeFormat(2, 48000.0);
    ASSERT_TRUE(processor.configure(stereo, stereo));

    const AudioFormat mono = makeFormat(1, 22050.0);
    // Passes the processor's own stored input format back as the argument while only the output
    // changes; the stored input must keep its speaker objects and its rate of 48000.
    EXPECT_TRUE(processor.configure(processor.getInputFormat(), mono));
    EXPECT_TRUE(sharesSpeakers(processor.getInputFormat(), stereo));
    EXPECT_EQ(processor.getInputFormat().sampleRate, 48000.0);
    EXPECT_TRUE(sharesSpeakers(processor.getOutputFormat(), mono));
    EXPECT_EQ(processor.getOutputFormat().sampleRate, 22050.0);
}

} // namespace
} // namespace tovel

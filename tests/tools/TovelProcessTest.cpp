// Runs the tovel-process program on generated files, as a user would, and checks what it
// writes against the input: identity processing gives the input back, the shipped noise
// gate keeps loud tones and thins the noise under them, and bad input ends in a one-line
// error, a non-zero status and no output file.

#include "ToolTestFiles.h"

#include "network/NeuralModel.h"
#include "support/ModelBuilder.h"

#include "make-models/ModelFiles.h"
#include "make-sample/ToneSample.h"
#include "tovel-process/WavFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tovel::tools
{
namespace
{

using test::ScratchDirectory;
using ::testing::HasSubstr;

struct RunResult
{
    int status = -1;
    std::string out;
    std::string err;
};

// The program exists only where the shared library is built, and these tests run it
// through a POSIX shell; elsewhere there is nothing here to run. Where it is built,
// ToolUsage.VersionIsTheProjectsVersion is the plain check that it starts and answers.
#if defined(TOVEL_PROCESS_PATH) && !defined(_WIN32)

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}


RunResult runTool(const std::vector<std::string>& args, const ScratchDirectory& dir,
                  const std::string& program = TOVEL_PROCESS_PATH)
{
    // Every word single-quoted for the shell; the scratch paths hold no quotes.
    std::ostringstream command;
    command << '\'' << program << '\'';
    for (const std::string& arg : args)
        command << " '" << arg << '\'';
    const auto out = dir.path.parent_path() / (dir.path.filename().string() + ".out");
    const auto err = dir.path.parent_path() / (dir.path.filename().string() + ".err");
    command << " >'" << out.string() << "' 2>'" << err.string() << '\'';
    const int raw = std::system(command.str().c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
}

WavFormat formatOf(uint16_t coding, int32_t bits)
{
    WavFormat f;
    f.coding = coding;
    f.bitsPerSample = bits;
    f.validBitsPerSample = bits;
    return f;
}

// Amplitude of the sine of `frequency` in x[begin, end), by projection on sine and cosine.
// Over a whole number of periods (or many of them) other tones and noise add almost nothing.
double toneAmplitude(const std::vector<float>& x, size_t begin, size_t end, double frequency, double rate)
{
    double a = 0.0;
    double b = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
        a += x[i] * std::sin(phase);
        b += x[i] * std::cos(phase);
    }
    const double n = static_cast<double>(end - begin);
    a *= 2.0 / n;
    b *= 2.0 / n;
    return std::hypot(a, b);
}

double rms(const std::vector<double>& v)
{
    double sum = 0.0;
    for (double x : v)
        sum += x * x;
    return std::sqrt(sum / static_cast<double>(v.size()));
}

// Power of x in the bins of a direct Hann-windowed DFT of 8192 samples (below 20 kHz)
// whose distance to the nearest tone lies in [minDistance, maxDistance) Hz, summed over
// consecutive segments of [begin, end). The window's main lobe is 12 Hz wide, so from
// 100 Hz on the tones themselves add next to nothing to those bins.
double binPower(const std::vector<float>& x, size_t begin, size_t end, double rate, const std::vector<double>& tones,
                double minDistance, double maxDistance)
{
    constexpr size_t kLength = 8192;
    std::vector<double> cosTable(kLength);
    std::vector<double> sinTable(kLength);
    std::vector<double> window(kLength);
    for (size_t n = 0; n < kLength; ++n)
    {
        cosTable[n] = std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kLength);
        sinTable[n] = std::sin(2.0 * std::numbers::pi * static_cast<double>(n) / kLength);
        window[n] = 0.5 - 0.5 * cosTable[n];
    }
    std::vector<size_t> bins;
    for (size_t b = 1; b < kLength / 2; b += 3)
    {
        const double f = static_cast<double>(b) * rate / kLength;
        double distance = 1e9;
        for (double tone : tones)
            distance = std::min(distance, std::abs(f - tone));
        if (f < 20000.0 && distance >= minDistance && distance < maxDistance)
            bins.push_back(b);
    }
    double power = 0.0;
    for (size_t start = begin; start + kLength <= end; start += kLength)
        for (size_t b : bins)
        {
            double re = 0.0;
            double im = 0.0;
            for (size_t n = 0; n < kLength; ++n)
            {
                const double v = window[n] * x[start + n];
                const size_t k = (b * n) % kLength;
                re += v * cosTable[k];
                im -= v * sinTable[k];
            }
            power += re * re + im * im;
        }
    return power;
}

struct IdentityRow
{
    const char* name;
    uint16_t coding;
    int32_t bits;
    uint32_t rate;
    int32_t channels;

    friend void PrintTo(const IdentityRow& row, std::ostream* os) { *os << row.name; }
};

class ToolIdentity : public ::testing::TestWithParam<IdentityRow>
{
};

// With the identity model, and a file rate that is the model's rate times a power of two
// (no resampling), the output file is the input file up to the format's rounding.
TEST_P(ToolIdentity, ReturnsTheInputSampleForSample)
{
    const IdentityRow& row = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());

    ToneSampleSettings settings;
    settings.sampleRate = row.rate;
    settings.channels = row.channels;
    settings.seconds = 12345.0 / row.rate; // not a whole number of blocks or hops
    settings.toneAmplitude = 0.3;
    settings.noiseRms = 0.01;
    WavAudio input = makeToneSampleAudio(settings, formatOf(row.coding, row.bits));
    // Channels differ, so that a swap or a mix would show.
    for (int32_t c = 1; c < row.channels; ++c)
        for (float& v : input.channels[c])
            v *= -0.5f;
    writeWavFile(dir / "in.wav", input);
    // The file's own rounding is the reference: compare with what the file holds.
    const WavAudio stored = readWavFile(dir / "in.wav");

    const RunResult run = runTool({"--model", (dir / "identity.tovel").string(), (dir / "in.wav").string(),
                                   (dir / "out.wav").string()},
                                  dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("48000 Hz, 1 channel, latency"));
    EXPECT_THAT(run.out, HasSubstr("real-time factor"));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("resampled")));

    const WavAudio output = readWavFile(dir / "out.wav");
    EXPECT_EQ(output.format.coding, row.coding);
    EXPECT_EQ(output.format.bitsPerSample, row.bits);
    EXPECT_EQ(output.format.sampleRate, row.rate);
    ASSERT_EQ(output.channels.size(), stored.channels.size());
    // One step of the format for PCM (the float result may round to the neighbouring
    // step), and for every format the float FFT round trip: a few float ulps of the peak.
    const double step = row.coding == WavFormat::kPcm ? std::ldexp(1.0, -(row.bits - 1)) : 0.0;
    const double tolerance = step + 2e-6;
    for (size_t c = 0; c < stored.channels.size(); ++c)
    {
        SCOPED_TRACE(c);
        ASSERT_EQ(output.channels[c].size(), stored.channels[c].size());
        EXPECT_THAT(output.channels[c], ::testing::Pointwise(::testing::FloatNear(static_cast<float>(tolerance)),
                                                             stored.channels[c]));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolIdentity,
                         ::testing::Values(IdentityRow{"pcm16_48k_mono", WavFormat::kPcm, 16, 48000, 1},
                                           IdentityRow{"pcm24_96k_stereo", WavFormat::kPcm, 24, 96000, 2},
                                           IdentityRow{"float32_48k_stereo", WavFormat::kIeeeFloat, 32, 48000, 2},
                                           IdentityRow{"pcm8_24k_mono", WavFormat::kPcm, 8, 24000, 1},
                                           IdentityRow{"pcm32_48k_mono", WavFormat::kPcm, 32, 48000, 1},
                                           IdentityRow{"float64_12k_mono", WavFormat::kIeeeFloat, 64, 12000, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

// A 44.1 kHz file is resampled to the model's 48 kHz and back: tones well inside the
// band keep their level and their timing.
TEST(ToolResampling, KeepsLevelAndAlignmentOfInBandTones)
{
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    ToneSampleSettings settings;
    settings.sampleRate = 44100;
    settings.seconds = 1.0;
    settings.toneFrequencies = {300.0, 5000.0};
    settings.toneAmplitude = 0.25;
    settings.noiseRms = 0.0;
    writeWavFile(dir / "in.wav", makeToneSampleAudio(settings, formatOf(WavFormat::kIeeeFloat, 32)));

    const RunResult run = runTool({"--model", (dir / "identity.tovel").string(), (dir / "in.wav").string(),
                                   (dir / "out.wav").string()},
                                  dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("resampled to 48000 Hz"));
    const WavAudio in = readWavFile(dir / "in.wav");
    const WavAudio out = readWavFile(dir / "out.wav");
    EXPECT_EQ(out.format.sampleRate, 44100u);
    ASSERT_EQ(out.numFrames(), in.numFrames());

    // Away from the two ends, where the converters see the silence around the file.
    const size_t begin = 2000;
    const size_t end = in.channels[0].size() - 2000;
    std::vector<double> signal;
    std::vector<double> error;
    for (size_t i = begin; i < end; ++i)
    {
        signal.push_back(in.channels[0][i]);
        error.push_back(out.channels[0][i] - in.channels[0][i]);
    }
    const double errorDb = 20.0 * std::log10(rms(error) / rms(signal));
    RecordProperty("round_trip_error_db", std::to_string(errorDb));
    // Two passes through a short windowed-sinc converter: its pass-band ripple and the
    // linear interpolation between filter phases leave an error far below the signal.
    EXPECT_LT(errorDb, -80.0) << "difference relative to the signal";
}

// The shipped noise gate on tones in noise, measured as the README states it: the tones
// pass within 0.02 dB; the noise in the bins at least 300 Hz from every tone drops by
// about 40 dB; within 100 to 250 Hz of a tone it drops by only 4 to 5 dB, as the gate
// opens for the tone's own window spread in the model's short frames.
TEST(ToolNoiseGate, KeepsLoudTonesAndAttenuatesTheNoiseAwayFromThem)
{
    ScratchDirectory dir;
    ToneSampleSettings settings; // tones at -20 dBFS, noise at -50 dBFS RMS, 48 kHz
    settings.seconds = 3.0;
    writeWavFile(dir / "in.wav", makeToneSampleAudio(settings, formatOf(WavFormat::kIeeeFloat, 32)));

    const RunResult run = runTool({(dir / "in.wav").string(), (dir / "out.wav").string()}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("noise-gate.tovel")) << "the default model";
    const WavAudio in = readWavFile(dir / "in.wav");
    const WavAudio out = readWavFile(dir / "out.wav");
    ASSERT_EQ(out.numFrames(), in.numFrames());

    const double rate = settings.sampleRate;
    const size_t begin = static_cast<size_t>(0.5 * rate);
    const size_t end = static_cast<size_t>(2.5 * rate);
    for (double f : settings.toneFrequencies)
    {
        SCOPED_TRACE(f);
        const double before = toneAmplitude(in.channels[0], begin, end, f, rate);
        const double after = toneAmplitude(out.channels[0], begin, end, f, rate);
        const double changeDb = 20.0 * std::log10(after / before);
        RecordProperty("tone_" + std::to_string(static_cast<int>(f)) + "_hz_change_db", std::to_string(changeDb));
        // The README's figure; measured at most 0.016 dB of change. The gain on a bin far
        // above the threshold is within a few thousandths of a dB of 1, and the noise
        // under the tone adds its share to the projection.
        EXPECT_NEAR(changeDb, 0.0, 0.02) << "tone level change in dB";
    }

    const auto attenuationDb = [&](double minDistance, double maxDistance) {
        return 10.0
               * std::log10(binPower(out.channels[0], begin, end, rate, settings.toneFrequencies, minDistance, maxDistance)
                            / binPower(in.channels[0], begin, end, rate, settings.toneFrequencies, minDistance, maxDistance));
    };
    // Away from the tones the gate sees only noise, about 22 dB below its threshold, and
    // closes. A bin of Rayleigh-distributed noise at that level keeps on average about
    // 6 (mean |X|^2 / T^2)^2 of its power through a gain of m^2 / (1 + m^2): about -37 dB,
    // the bound; measured -40.1 dB.
    const double farDb = attenuationDb(300.0, 1e9);
    RecordProperty("far_bin_attenuation_db", std::to_string(farDb));
    EXPECT_LT(farDb, -37.0) << "noise power change at least 300 Hz from every tone, dB";
    // Near a tone the gate stays open with it; measured -4.1 dB (-4.6 dB on the README's
    // 16-bit sample). The same 3 dB either way
    // as the bound above separates "4 to 5 dB" from a gate that closes or one that
    // passes everything.
    const double nearDb = attenuationDb(100.0, 250.0);
    RecordProperty("near_bin_attenuation_db", std::to_string(nearDb));
    EXPECT_LT(nearDb, -2.0) << "noise power change 100 to 250 Hz from a tone, dB";
    EXPECT_GT(nearDb, -8.0) << "noise power change 100 to 250 Hz from a tone, dB";
}

struct ErrorRow
{
    const char* name;
    // Prepares the scratch directory and returns the program's arguments.
    std::function<std::vector<std::string>(const ScratchDirectory&)> setUp;
    int status;
    const char* message;

    // Names the row in test output instead of dumping its bytes.
    friend void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.name; }
};

std::vector<uint8_t> smallWav()
{
    WavAudio audio;
    audio.format = formatOf(WavFormat::kPcm, 16);
    audio.channels = {std::vector<float>(4800, 0.25f)};
    return encodeWav(audio);
}

std::vector<std::string> plainRun(const ScratchDirectory& dir)
{
    return {(dir / "in.wav").string(), (dir / "out.wav").string()};
}

// A short mono file at `rate` Hz as in.wav.
std::vector<std::string> rateRun(const ScratchDirectory& dir, uint32_t rate)
{
    const auto samples = std::vector<uint8_t>(2 * 64, 0);
    test::writeBytes(dir / "in.wav", test::riffWave(test::Bytes().append(test::fmtChunk(1, 1, rate, 16)).append(test::dataChunk(samples)).data));
    return plainRun(dir);
}

// in.wav into an output of the given name in the scratch directory.
std::vector<std::string> namedOutputRun(const ScratchDirectory& dir, const std::string& name)
{
    return {(dir / "in.wav").string(), (dir / name).string()};
}

class ToolErrors : public ::testing::TestWithParam<ErrorRow>
{
};

TEST_P(ToolErrors, ReportOneLineAndLeaveNoOutput)
{
    const ErrorRow& row = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "in.wav", smallWav());
    const std::vector<std::string> args = row.setUp(dir);
    const std::vector<uint8_t> inputBytes = test::readBytes(dir / "in.wav");
    const auto before = dir.entries();

    const RunResult run = runTool(args, dir);
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(row.message));
    EXPECT_THAT(run.err, ::testing::StartsWith("tovel-process: error: "));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(dir.entries(), before) << "nothing written, nothing left behind";
    EXPECT_EQ(test::readBytes(dir / "in.wav"), inputBytes) << "the input untouched";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolErrors,
    ::testing::Values(
        ErrorRow{"missing_input",
                 [](const ScratchDirectory& d) {
                     return std::vector<std::string>{(d / "nothing.wav").string(), (d / "out.wav").string()};
                 },
                 1, "cannot open file"},
        ErrorRow{"not_riff",
                 [](const ScratchDirectory& d) {
                     test::writeBytes(d / "in.wav", test::Bytes().tag("ID3\x03").tag("abcd").tag("efgh").data);
                     return plainRun(d);
                 },
                 1, "not a RIFF/WAVE file"},
        ErrorRow{"cut_short",
                 [](const ScratchDirectory& d) {
                     auto bytes = smallWav();
                     bytes.resize(bytes.size() / 2);
                     test::writeBytes(d / "in.wav", bytes);
                     return plainRun(d);
                 },
                 1, "cut short"},
        ErrorRow{"unsupported_format",
                 [](const ScratchDirectory& d) {
                     auto bytes = smallWav();
                     bytes[20] = 2; // ADPCM
                     test::writeBytes(d / "in.wav", bytes);
                     return plainRun(d);
                 },
                 1, "unsupported sample format"},
        ErrorRow{"missing_model",
                 [](const ScratchDirectory& d) {
                     return std::vector<std::string>{"--model", (d / "none.tovel").string(), (d / "in.wav").string(),
                                                     (d / "out.wav").string()};
                 },
                 3, "none.tovel: No such file or directory"},
        ErrorRow{"invalid_model",
                 [](const ScratchDirectory& d) {
                     auto bytes = makeIdentityModel();
                     bytes.resize(bytes.size() - 3); // the output record cut short
                     test::writeBytes(d / "bad.tovel", bytes);
                     return std::vector<std::string>{"--model", (d / "bad.tovel").string(), (d / "in.wav").string(),
                                                     (d / "out.wav").string()};
                 },
                 3, "not a usable model file"},
        ErrorRow{"output_directory_missing",
                 [](const ScratchDirectory& d) {
                     return std::vector<std::string>{(d / "in.wav").string(), (d / "no" / "out.wav").string()};
                 },
                 4, "cannot write"},
        ErrorRow{"output_is_a_directory",
                 [](const ScratchDirectory& d) {
                     std::filesystem::create_directory(d / "out.wav");
                     return plainRun(d);
                 },
                 4, "is a directory"},
        ErrorRow{"no_arguments", [](const ScratchDirectory&) { return std::vector<std::string>{}; }, 2, "usage:"},
        ErrorRow{"unknown_option",
                 [](const ScratchDirectory& d) {
                     auto args = plainRun(d);
                     args.push_back("--fast");
                     return args;
                 },
                 2, "unknown option --fast"},
        ErrorRow{"model_option_without_file",
                 [](const ScratchDirectory& d) {
                     auto args = plainRun(d);
                     args.push_back("--model");
                     return args;
                 },
                 2, "--model needs a model file"},
        ErrorRow{"three_files",
                 [](const ScratchDirectory& d) {
                     auto args = plainRun(d);
                     args.push_back((d / "more.wav").string());
                     return args;
                 },
                 2, "got 3 files"},
        ErrorRow{"output_is_the_input", [](const ScratchDirectory& d) { return std::vector<std::string>{(d / "in.wav").string(), (d / "in.wav").string()}; },
                 2, "is the same file as"},
        ErrorRow{"output_is_the_input_spelled_otherwise",
                 [](const ScratchDirectory& d) {
                     const std::string other = (d.path / ".." / d.path.filename() / "." / "in.wav").string();
                     return std::vector<std::string>{(d / "in.wav").string(), other};
                 },
                 2, "is the same file as"},
        ErrorRow{"output_is_a_link_to_the_input",
                 [](const ScratchDirectory& d) {
                     std::filesystem::create_symlink("in.wav", d / "link.wav");
                     return std::vector<std::string>{(d / "in.wav").string(), (d / "link.wav").string()};
                 },
                 2, "is the same file as"},
        ErrorRow{"output_is_a_hard_link_to_the_input",
                 [](const ScratchDirectory& d) {
                     std::filesystem::create_hard_link(d / "in.wav", d / "other.wav");
                     return std::vector<std::string>{(d / "in.wav").string(), (d / "other.wav").string()};
                 },
                 2, "is the same file as"},
        ErrorRow{"model_is_a_directory",
                 [](const ScratchDirectory& d) {
                     std::filesystem::create_directory(d / "model");
                     return std::vector<std::string>{"--model", (d / "model").string(), (d / "in.wav").string(),
                                                     (d / "out.wav").string()};
                 },
                 3, "is a directory"},
        ErrorRow{"model_is_a_device",
                 [](const ScratchDirectory& d) {
                     return std::vector<std::string>{"--model", "/dev/zero", (d / "in.wav").string(), (d / "out.wav").string()};
                 },
                 3, "not a regular file"},
        ErrorRow{"input_is_a_device",
                 [](const ScratchDirectory& d) {
                     return std::vector<std::string>{"/dev/zero", (d / "out.wav").string()};
                 },
                 1, "not a RIFF/WAVE file"},
        ErrorRow{"odd_chunk_without_pad",
                 [](const ScratchDirectory& d) {
                     auto bytes = smallWav();
                     const auto chunk = test::Bytes().tag("LIST").u32(3).u8('a').u8('b').u8('c').data;
                     bytes.insert(bytes.begin() + 12, chunk.begin(), chunk.end());
                     test::writeBytes(d / "in.wav", bytes);
                     return plainRun(d);
                 },
                 1, "odd size"},
        ErrorRow{"rate_1_hz", [](const ScratchDirectory& d) { return rateRun(d, 1); }, 1, "sample rate 1 Hz cannot be processed"},
        ErrorRow{"rate_7_hz", [](const ScratchDirectory& d) { return rateRun(d, 7); }, 1, "sample rate 7 Hz cannot be processed"},
        ErrorRow{"rate_50_mhz", [](const ScratchDirectory& d) { return rateRun(d, 50000000); }, 1,
                 "sample rate 50000000 Hz cannot be processed"},
        ErrorRow{"rate_largest", [](const ScratchDirectory& d) { return rateRun(d, 4294967295u); }, 1,
                 "sample rate 4294967295 Hz cannot be processed"},
        ErrorRow{"output_named_flac", [](const ScratchDirectory& d) { return namedOutputRun(d, "out.flac"); }, 2,
                 "out.flac names another format than WAV"},
        ErrorRow{"output_named_mp3_in_capitals", [](const ScratchDirectory& d) { return namedOutputRun(d, "OUT.MP3"); }, 2,
                 "OUT.MP3 names another format than WAV"},
        ErrorRow{"output_named_aif", [](const ScratchDirectory& d) { return namedOutputRun(d, "take.2.Aif"); }, 2,
                 "take.2.Aif names another format than WAV"},
        ErrorRow{"output_named_ogg", [](const ScratchDirectory& d) { return namedOutputRun(d, "out.ogg"); }, 2,
                 "out.ogg names another format than WAV"},
        ErrorRow{"output_named_opus", [](const ScratchDirectory& d) { return namedOutputRun(d, "out.opus"); }, 2,
                 "out.opus names another format than WAV"},
        ErrorRow{"output_named_m4a", [](const ScratchDirectory& d) { return namedOutputRun(d, "out.m4a"); }, 2,
                 "out.m4a names another format than WAV"},
        ErrorRow{"model_path_through_a_file",
                 [](const ScratchDirectory& d) {
                     return std::vector<std::string>{"--model", (d / "in.wav" / "model.tovel").string(),
                                                     (d / "in.wav").string(), (d / "out.wav").string()};
                 },
                 3, "in.wav/model.tovel: Not a directory"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ToolErrors, ExistingOutputIsUnchangedWhenTheRunFails)
{
    ScratchDirectory dir;
    test::writeBytes(dir / "in.wav", {'R', 'I', 'F', 'F'});
    test::writeBytes(dir / "out.wav", {1, 2, 3});
    const RunResult run = runTool(plainRun(dir), dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(test::readBytes(dir / "out.wav"), (std::vector<uint8_t>{1, 2, 3}));
}

// Model files the library refuses, each for a reason the tool can tell from the file's
// header or from the sizes in it, and how often the file is opened to tell: once for the
// header and at most twice at each of two rates (the file's and the model's own).
struct ModelRefusalRow
{
    const char* name;
    std::function<std::vector<uint8_t>()> model;
    uint32_t fileRate;
    const char* reason;

    friend void PrintTo(const ModelRefusalRow& row, std::ostream* os) { *os << row.name; }
};

// Byte offsets in a model file whose tag is "TOVEL.model" (makeIdentityModel).
constexpr size_t kModelTagLastByteAt = 14;
constexpr size_t kModelVersionAt = 15;
constexpr size_t kModelRateAt = 21;

std::vector<uint8_t> identityModelWith(size_t at, const std::vector<uint8_t>& replacement)
{
    std::vector<uint8_t> bytes = makeIdentityModel();
    std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

#if defined(__linux__)
// Runs `run` and returns how often the file at `path` was opened meanwhile. Closings are
// watched too: inotify merges an event with an identical one still unread, and an open
// followed by its close never is.
int countOpens(const std::filesystem::path& path, const std::function<void()>& run)
{
    const int watcher = inotify_init1(IN_NONBLOCK);
    EXPECT_GE(watcher, 0);
    EXPECT_GE(inotify_add_watch(watcher, path.c_str(), IN_OPEN | IN_CLOSE), 0) << path;
    run();
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n = 0; (n = read(watcher, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    close(watcher);
    return opens;
}
#endif

class ToolModelRefusals : public ::testing::TestWithParam<ModelRefusalRow>
{
};

TEST_P(ToolModelRefusals, SayWhyAndOpenTheFileAFewTimesAtMost)
{
    const ModelRefusalRow& row = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "model.tovel", row.model());
    const std::vector<std::string> args = {"--model", (dir / "model.tovel").string(), rateRun(dir, row.fileRate)[0],
                                           (dir / "out.wav").string()};
    const auto before = dir.entries();

    RunResult run;
    const auto runIt = [&] { run = runTool(args, dir); };
#if defined(__linux__)
    const int opens = countOpens(dir / "model.tovel", runIt);
    EXPECT_GE(opens, 1);
    EXPECT_LE(opens, 5) << "the header, then two attempts at each of two rates";
#else
    runIt();
#endif
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.err, "tovel-process: error: cannot load model " + (dir / "model.tovel").string() + ": " + row.reason + "\n");
    EXPECT_EQ(dir.entries(), before) << "nothing written, nothing left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ToolModelRefusals,
    ::testing::Values(
        ModelRefusalRow{"empty_file", [] { return std::vector<uint8_t>(); }, 48000,
                        "not a Tovel model file (it does not begin with a model tag)"},
        ModelRefusalRow{"wav_file", [] { return smallWav(); }, 48000,
                        "not a Tovel model file (it does not begin with a model tag)"},
        ModelRefusalRow{"wrong_tag", [] { return identityModelWith(kModelTagLastByteAt, {'X'}); }, 48000,
                        "not a Tovel model file (it does not begin with a model tag)"},
        ModelRefusalRow{"old_version", [] { return identityModelWith(kModelVersionAt, {0xA0, 0x0F, 0, 0}); }, 48000,
                        "model format version 4000 is older than 4100, the oldest the library reads"},
        ModelRefusalRow{"cut_inside_the_header",
                        [] {
                            std::vector<uint8_t> bytes = makeIdentityModel();
                            bytes.resize(30);
                            return bytes;
                        },
                        48000, "not a usable model file (it ends inside its header, after 30 bytes)"},
        ModelRefusalRow{"rate_zero", [] { return identityModelWith(kModelRateAt, std::vector<uint8_t>(8, 0)); }, 48000,
                        "not a usable model file (its header states no usable sample rate)"},
        ModelRefusalRow{"layers_cut_short",
                        [] {
                            std::vector<uint8_t> bytes = makeIdentityModel();
                            bytes.resize(bytes.size() - 3); // the output record
                            return bytes;
                        },
                        48000,
                        "not a usable model file (the library refused its layers, or what they would hold or spend)"},
        ModelRefusalRow{"frame_of_three_hops_at_its_own_rate", [] { return makeIdentityModel({48000.0, 24, 8}); }, 48000,
                        "its frame of 24 samples and hop of 8 suit no rate near 48000 Hz (a frame must be a power of "
                        "two, 2 or 4 hops long)"},
        ModelRefusalRow{"frame_of_three_hops_an_octave_up", [] { return makeIdentityModel({48000.0, 24, 8}); }, 96000,
                        "its frame of 24 samples and hop of 8 suit no rate near 96000 Hz (a frame must be a power of "
                        "two, 2 or 4 hops long)"},
        ModelRefusalRow{"frame_of_three_hops_resampled", [] { return makeIdentityModel({48000.0, 24, 8}); }, 44100,
                        "its frame of 24 samples and hop of 8 suit no rate near 44100 Hz (a frame must be a power of "
                        "two, 2 or 4 hops long)"},
        ModelRefusalRow{"frame_not_a_power_of_two", [] { return makeIdentityModel({48000.0, 1000, 500}); }, 48000,
                        "its frame of 1000 samples and hop of 500 suit no rate near 48000 Hz (a frame must be a power "
                        "of two, 2 or 4 hops long)"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ToolUsage, HelpGoesToStandardOutput)
{
    ScratchDirectory dir;
    const RunResult run = runTool({"--help"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, ::testing::StartsWith("usage: tovel-process [--model FILE] IN.wav OUT.wav\n"));
    EXPECT_THAT(run.out, HasSubstr("noise-gate.tovel"));
    EXPECT_THAT(run.out, HasSubstr("is refused as a command-line error"));
    EXPECT_THAT(run.out, HasSubstr("5 out of memory"));
    EXPECT_EQ(run.err, "");
}

// What the output path names decides how it is written; each row checks the file at the
// path the user gave and the input afterwards.
struct OutputRow
{
    const char* name;
    // Prepares the scratch directory and returns the output path.
    std::function<std::filesystem::path(const ScratchDirectory&)> setUp;
    // Checks the directory after the run.
    std::function<void(const ScratchDirectory&, const std::vector<uint8_t>& input)> check;

    friend void PrintTo(const OutputRow& row, std::ostream* os) { *os << row.name; }
};

class ToolOutputs : public ::testing::TestWithParam<OutputRow>
{
};

TEST_P(ToolOutputs, AreWrittenWhereTheUserMeantThem)
{
    const OutputRow& row = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    test::writeBytes(dir / "in.wav", smallWav());
    const std::vector<uint8_t> input = test::readBytes(dir / "in.wav");
    const std::filesystem::path out = row.setUp(dir);

    const RunResult run = runTool({"--model", (dir / "identity.tovel").string(), (dir / "in.wav").string(), out.string()}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::readBytes(dir / "in.wav"), input) << "the input untouched";
    row.check(dir, input);
    for (const std::string& name : dir.entries())
        EXPECT_THAT(name, ::testing::Not(::testing::StartsWith(".tovel-"))) << "a temporary file left behind";
}

// The identity model gives the 16-bit input back exactly.
void expectOutputFile(const std::filesystem::path& path, const std::vector<uint8_t>& input)
{
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << path;
    EXPECT_EQ(test::readBytes(path), input) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ToolOutputs,
    ::testing::Values(
        OutputRow{"new_file", [](const ScratchDirectory& d) { return d / "out.wav"; },
                  [](const ScratchDirectory& d, const std::vector<uint8_t>& in) { expectOutputFile(d / "out.wav", in); }},
        OutputRow{"existing_file_replaced",
                  [](const ScratchDirectory& d) {
                      test::writeBytes(d / "out.wav", {1, 2, 3});
                      return d / "out.wav";
                  },
                  [](const ScratchDirectory& d, const std::vector<uint8_t>& in) { expectOutputFile(d / "out.wav", in); }},
        OutputRow{"link_to_a_file_keeps_the_link",
                  [](const ScratchDirectory& d) {
                      std::filesystem::create_directory(d / "sub");
                      test::writeBytes(d / "sub" / "target.wav", {1, 2, 3});
                      std::filesystem::create_symlink("sub/target.wav", d / "link.wav");
                      return d / "link.wav";
                  },
                  [](const ScratchDirectory& d, const std::vector<uint8_t>& in) {
                      EXPECT_TRUE(std::filesystem::is_symlink(d / "link.wav"));
                      expectOutputFile(d / "sub" / "target.wav", in);
                      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d / "sub"), {}), 1) << "only the target";
                  }},
        OutputRow{"link_to_nothing_yet_creates_its_target",
                  [](const ScratchDirectory& d) {
                      std::filesystem::create_symlink("made.wav", d / "link.wav");
                      return d / "link.wav";
                  },
                  [](const ScratchDirectory& d, const std::vector<uint8_t>& in) {
                      EXPECT_TRUE(std::filesystem::is_symlink(d / "link.wav"));
                      expectOutputFile(d / "made.wav", in);
                  }},
        OutputRow{"device_written_straight",
                  [](const ScratchDirectory&) { return std::filesystem::path("/dev/null"); },
                  [](const ScratchDirectory&, const std::vector<uint8_t>&) {
                      EXPECT_EQ(std::filesystem::status("/dev/null").type(), std::filesystem::file_type::character);
                  }},
        OutputRow{"link_to_a_device_keeps_both",
                  [](const ScratchDirectory& d) {
                      std::filesystem::create_symlink("/dev/null", d / "null.wav");
                      return d / "null.wav";
                  },
                  [](const ScratchDirectory& d, const std::vector<uint8_t>&) {
                      EXPECT_TRUE(std::filesystem::is_symlink(d / "null.wav"));
                      EXPECT_EQ(std::filesystem::status("/dev/null").type(), std::filesystem::file_type::character);
                  }},
        OutputRow{"wav_name_in_capitals", [](const ScratchDirectory& d) { return d / "OUT.WAV"; },
                  [](const ScratchDirectory& d, const std::vector<uint8_t>& in) { expectOutputFile(d / "OUT.WAV", in); }},
        OutputRow{"longest_legal_name",
                  [](const ScratchDirectory& d) { return d / (std::string(251, 'n') + ".wav"); },
                  [](const ScratchDirectory& d, const std::vector<uint8_t>& in) {
                      expectOutputFile(d / (std::string(251, 'n') + ".wav"), in);
                  }}),
    [](const auto& param) { return std::string(param.param.name); });

// Installed as <prefix>/bin/tovel-process, the program takes its default model from
// <prefix>/share/tovel; the build tree lays its copy out alike (the other tests).
TEST(ToolDefaultModel, IsFoundBesideTheInstalledProgram)
{
    ScratchDirectory dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir.path / "share" / "tovel");
    std::filesystem::copy_file(TOVEL_PROCESS_PATH, dir / "bin" / "tovel-process");
    test::writeBytes(dir.path / "share" / "tovel" / "noise-gate.tovel", makeIdentityModel());
    test::writeBytes(dir / "in.wav", smallWav());
    const std::string installed = (dir.path / "share" / "tovel" / "noise-gate.tovel").string();

    const RunResult help = runTool({"--help"}, dir, (dir / "bin" / "tovel-process").string());
    EXPECT_THAT(help.out, HasSubstr(installed));
    const RunResult run = runTool(plainRun(dir), dir, (dir / "bin" / "tovel-process").string());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("model:  " + installed + "\n"));
    EXPECT_EQ(test::readBytes(dir / "out.wav"), test::readBytes(dir / "in.wav")) << "the identity model's output";
}

// Standard output as OUT.wav: the audio goes down the pipe and the report to stderr, so
// that the stream stays a WAV file.
TEST(ToolOutputs, StandardOutputCarriesOnlyTheAudio)
{
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    test::writeBytes(dir / "in.wav", smallWav());
    const std::string command = std::string("'") + TOVEL_PROCESS_PATH + "' --model '" + (dir / "identity.tovel").string()
                                + "' '" + (dir / "in.wav").string() + "' /dev/stdout 2>'" + (dir / "report.txt").string()
                                + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<uint8_t> received;
    uint8_t buffer[4096];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        received.insert(received.end(), buffer, buffer + n);
    const int raw = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << slurp(dir / "report.txt");
    EXPECT_EQ(received, test::readBytes(dir / "in.wav"));
    EXPECT_THAT(slurp(dir / "report.txt"), HasSubstr("real-time factor"));
}

// A model whose output starts later than its stated latency: a separable convolution's
// first frames yield nothing, a warm-up (here 500 hops of 4 samples, 2000 samples) that
// the stated latency leaves out and the processor's latency counts. The tool's check of
// every push holds, and the whole stream comes out.
TEST(ToolFlush, GivesTheWholeStreamWhenTheModelDeliversLate)
{
    ScratchDirectory dir;
    test::ByteWriter model;
    test::ModelHeader().write(model); // 5 magnitude bins, frames of 8, hops of 4
    std::vector<float> timeKernel(1001, 0.0f);
    timeKernel[0] = 1.0f;
    model.i32(1).layer("sep", static_cast<int16_t>(LayerType::SeparableChannelConv));
    model.str("input").tensor({static_cast<int32_t>(timeKernel.size())}, timeKernel).tensor({1}, {1.0f});
    model.str("sep");
    test::writeBytes(dir / "late.tovel", model.bytes);
    test::writeBytes(dir / "in.wav", smallWav());

    const RunResult run =
        runTool({"--model", (dir / "late.tovel").string(), (dir / "in.wav").string(), (dir / "out.wav").string()}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readWavFile(dir / "out.wav").numFrames(), readWavFile(dir / "in.wav").numFrames());
}

// Signals that end a run remove the temporary file, and a file-size limit is a failed
// write: reported, with nothing left behind. The input comes through a pipe that is kept
// open, so the run is certainly under way (its temporary file exists) when it is stopped.
struct InterruptRow
{
    const char* name;
    int signal;          // sent once the temporary file exists; 0: none
    rlim_t fileSizeLimit; // RLIMIT_FSIZE of the run; RLIM_INFINITY: none
    int status;          // the exit status; -1 when the run must end by `signal`

    friend void PrintTo(const InterruptRow& row, std::ostream* os) { *os << row.name; }
};

class ToolInterrupted : public ::testing::TestWithParam<InterruptRow>
{
};

TEST_P(ToolInterrupted, LeavesNoTemporaryFile)
{
    const InterruptRow& row = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    const auto fifo = dir / "in.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string model = (dir / "identity.tovel").string();
    const std::string out = (dir / "out.wav").string();
    const std::string err = (dir.path.parent_path() / (dir.path.filename().string() + ".err")).string();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Only async-signal-safe calls and exec in the child.
        const rlimit limit{row.fileSizeLimit, row.fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ})
            signal(s, SIG_DFL);
        const int devNull = open("/dev/null", O_WRONLY);
        const int errFile = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devNull, 1);
        dup2(errFile, 2);
        execl(TOVEL_PROCESS_PATH, TOVEL_PROCESS_PATH, "--model", model.c_str(), fifo.c_str(), out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }

    // Ten seconds of 48 kHz mono float: far more than the size limit, and far more than
    // is written before the signal.
    WavAudio audio;
    audio.format = formatOf(WavFormat::kIeeeFloat, 32);
    audio.channels = {std::vector<float>(480000, 0.125f)};
    const std::vector<uint8_t> bytes = encodeWav(audio);
    const int input = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(input, 0);
    std::signal(SIGPIPE, SIG_IGN); // a run that has ended closes the pipe
    const size_t firstPart = row.signal != 0 ? bytes.size() / 4 : bytes.size();
    for (size_t done = 0; done < firstPart;)
    {
        const ssize_t n = write(input, bytes.data() + done, firstPart - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (row.signal != 0)
    {
        // The temporary file appears once the header is read and the model loaded; the
        // pipe, still open, holds the run there.
        bool started = false;
        for (int poll = 0; poll < 100000 && !started; ++poll)
        {
            for (const std::string& name : dir.entries())
                started = started || name.rfind(".tovel-", 0) == 0;
            if (!started)
                usleep(100);
        }
        EXPECT_TRUE(started) << "no temporary file appeared";
        kill(child, row.signal);
    }
    close(input);
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    const std::vector<uint8_t> errBytes = test::readBytes(err);
    const std::string message(errBytes.begin(), errBytes.end());
    std::filesystem::remove(err);

    if (row.status < 0)
    {
        ASSERT_TRUE(WIFSIGNALED(raw)) << message;
        EXPECT_EQ(WTERMSIG(raw), row.signal);
    }
    else
    {
        ASSERT_TRUE(WIFEXITED(raw)) << message;
        EXPECT_EQ(WEXITSTATUS(raw), row.status) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    }
    EXPECT_THAT(dir.entries(), ::testing::UnorderedElementsAre("identity.tovel", "in.wav")) << "nothing left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolInterrupted,
                         ::testing::Values(InterruptRow{"sigint", SIGINT, RLIM_INFINITY, -1},
                                           InterruptRow{"sigterm", SIGTERM, RLIM_INFINITY, -1},
                                           InterruptRow{"sighup", SIGHUP, RLIM_INFINITY, -1},
                                           InterruptRow{"file_size_limit", 0, 64 * 1024, 4}),
                         [](const auto& param) { return std::string(param.param.name); });

// Streams as other programs write and read them. A pipe's WAV header may declare a size its
// writer could not know yet: sox declares 0x7FFFF000 bytes (less what does not fill a
// frame), others 0xFFFFFFFF in both sizes. Each route must give the same audio as the
// plain file-to-file run; the header states the true length wherever the output is a
// regular file, and on a pipe fed by a pipe the sizes the input declared.

uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8)
           | (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void putU32At(std::vector<uint8_t>& bytes, size_t at, uint32_t v)
{
    for (int b = 0; b < 4; ++b)
        bytes[at + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
}

// Offsets in the canonical 44-byte PCM header that encodeWav writes.
constexpr size_t kRiffSizeAt = 4;
constexpr size_t kDataSizeAt = 40;
constexpr size_t kPcmHeaderBytes = 44;

// The path single-quoted for the shell (scratch paths hold no quotes).
std::string shellQuoted(const std::filesystem::path& path)
{
    std::string text = "'";
    text += path.string();
    text += '\'';
    return text;
}

enum class InputRoute
{
    File,          // IN.wav is the file
    PipeExact,     // cat in.wav | ... - : a pipe whose header is exact
    PipeSox,       // a pipe whose header declares sox's guess
    PipeUnknown,   // a pipe whose header declares 0xFFFFFFFF twice
    StandardInFile // ... - < in.wav: standard input is the regular file
};

enum class OutputRoute
{
    File,           // OUT.wav is a file
    Pipe,           // ... - | cat > out.wav
    StandardOutFile // ... - > out.wav: standard output is the regular file
};

struct StreamRow
{
    const char* name;
    InputRoute input;
    OutputRoute output;

    friend void PrintTo(const StreamRow& row, std::ostream* os) { *os << row.name; }
};

class ToolStreams : public ::testing::TestWithParam<StreamRow>
{
};

TEST_P(ToolStreams, GiveTheWholeAudioWithTheSizesTheOutputCanState)
{
    const StreamRow& row = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    ToneSampleSettings settings;
    settings.seconds = 12345.0 / settings.sampleRate; // an odd data size: 12345 frames of 3 bytes
    settings.noiseRms = 0.05;
    writeWavFile(dir / "in.wav", makeToneSampleAudio(settings, formatOf(WavFormat::kPcm, 24)));
    std::vector<uint8_t> input = test::readBytes(dir / "in.wav");
    ASSERT_EQ(input.size(), kPcmHeaderBytes + 3 * 12345 + 1);
    const uint32_t dataBytes = 3 * 12345;

    // The reference: file to file, the route the other tests check sample by sample.
    const std::string model = (dir / "identity.tovel").string();
    const RunResult plain = runTool({"--model", model, (dir / "in.wav").string(), (dir / "plain.wav").string()}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<uint8_t> reference = test::readBytes(dir / "plain.wav");
    ASSERT_EQ(reference.size(), input.size());

    uint32_t declaredRiff = u32At(input, kRiffSizeAt);
    uint32_t declaredData = dataBytes;
    if (row.input == InputRoute::PipeSox)
    {
        declaredData = 0x7FFFF000 - 0x7FFFF000 % 3;
        declaredRiff = 36 + declaredData;
    }
    else if (row.input == InputRoute::PipeUnknown)
    {
        declaredData = 0xFFFFFFFF;
        declaredRiff = 0xFFFFFFFF;
    }
    if (row.input == InputRoute::PipeSox || row.input == InputRoute::PipeUnknown)
    {
        // Such a writer cannot go back for the pad byte either.
        input.pop_back();
        putU32At(input, kRiffSizeAt, declaredRiff);
        putU32At(input, kDataSizeAt, declaredData);
    }
    test::writeBytes(dir / "stream.wav", input);

    const std::string tool = shellQuoted(TOVEL_PROCESS_PATH) + " --model " + shellQuoted(model) + " ";
    const std::string in = shellQuoted(dir / "stream.wav");
    const std::string out = shellQuoted(dir / "out.wav");
    const std::string err = shellQuoted(dir / "err.txt");
    std::string command;
    switch (row.input)
    {
    case InputRoute::File:
        command = tool + in + " ";
        break;
    case InputRoute::StandardInFile:
        command = tool + "- ";
        break;
    default:
        command = "cat " + in + " | " + tool + "- ";
        break;
    }
    switch (row.output)
    {
    case OutputRoute::File:
        command += out + " >/dev/null";
        break;
    case OutputRoute::Pipe:
        command += "- ";
        break;
    case OutputRoute::StandardOutFile:
        command += "- >" + out;
        break;
    }
    if (row.input == InputRoute::StandardInFile)
        command += " <" + in;
    command += " 2>" + err;
    if (row.output == OutputRoute::Pipe)
        command = "set -o pipefail; " + command + " | cat >" + out;
    const int raw = std::system(("bash -c \"" + command + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command << "\n" << slurp(dir / "err.txt");

    const std::vector<uint8_t> output = test::readBytes(dir / "out.wav");
    ASSERT_GE(output.size(), kPcmHeaderBytes + dataBytes);
    EXPECT_TRUE(std::equal(reference.begin() + kPcmHeaderBytes, reference.begin() + kPcmHeaderBytes + dataBytes,
                           output.begin() + kPcmHeaderBytes))
        << "the same audio as file to file";
    const bool streamed = row.input == InputRoute::PipeExact || row.input == InputRoute::PipeSox
                          || row.input == InputRoute::PipeUnknown;
    if (streamed && row.output == OutputRoute::Pipe)
    {
        // Neither end knew the length: the input's sizes, and no pad byte after the samples.
        EXPECT_EQ(u32At(output, kDataSizeAt), declaredData);
        EXPECT_EQ(u32At(output, kRiffSizeAt), declaredRiff == 0xFFFFFFFF ? declaredRiff : 36 + declaredData + (declaredData & 1u));
        EXPECT_EQ(output.size(), kPcmHeaderBytes + dataBytes + (row.input == InputRoute::PipeExact ? 1 : 0));
    }
    else
    {
        EXPECT_EQ(output, reference) << "the true length, the pad byte, the same bytes";
    }
    if (row.output != OutputRoute::File)
    {
        EXPECT_THAT(slurp(dir / "err.txt"), HasSubstr("real-time factor")) << "the report beside the audio";
    }
    EXPECT_THAT(slurp(dir / "err.txt"), ::testing::Not(HasSubstr("warning")))
        << "a stream that ends where its writer could not know the length is no surprise";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ToolStreams,
    ::testing::Values(StreamRow{"file_to_standard_output_pipe", InputRoute::File, OutputRoute::Pipe},
                      StreamRow{"file_to_standard_output_file", InputRoute::File, OutputRoute::StandardOutFile},
                      StreamRow{"exact_pipe_to_file", InputRoute::PipeExact, OutputRoute::File},
                      StreamRow{"exact_pipe_to_pipe", InputRoute::PipeExact, OutputRoute::Pipe},
                      StreamRow{"sox_pipe_to_file", InputRoute::PipeSox, OutputRoute::File},
                      StreamRow{"sox_pipe_to_pipe", InputRoute::PipeSox, OutputRoute::Pipe},
                      StreamRow{"sox_pipe_to_standard_output_file", InputRoute::PipeSox, OutputRoute::StandardOutFile},
                      StreamRow{"unknown_size_pipe_to_file", InputRoute::PipeUnknown, OutputRoute::File},
                      StreamRow{"unknown_size_pipe_to_pipe", InputRoute::PipeUnknown, OutputRoute::Pipe},
                      StreamRow{"standard_input_file_to_file", InputRoute::StandardInFile, OutputRoute::File},
                      StreamRow{"standard_input_file_to_pipe", InputRoute::StandardInFile, OutputRoute::Pipe}),
    [](const auto& param) { return std::string(param.param.name); });

// A pipe whose header states its exact size and that ends at half of it, on a frame
// boundary: taken as far as it goes, as sox takes it, with one line saying how much came.
// The output holds the audio that came, as a run on a file of just that audio gives it.
class ToolShortStreams : public ::testing::TestWithParam<OutputRoute>
{
};

TEST_P(ToolShortStreams, GiveWhatCameAndSaySo)
{
    const OutputRoute route = GetParam();
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    ToneSampleSettings settings;
    settings.seconds = 9600.0 / settings.sampleRate;
    settings.noiseRms = 0.05;
    const WavAudio whole = makeToneSampleAudio(settings, formatOf(WavFormat::kPcm, 16));
    WavAudio half = whole;
    half.channels[0].resize(4800);
    writeWavFile(dir / "half.wav", half);
    std::vector<uint8_t> cut = encodeWav(whole);
    ASSERT_EQ(cut.size(), kPcmHeaderBytes + 2 * 9600);
    cut.resize(kPcmHeaderBytes + 2 * 4800);
    test::writeBytes(dir / "cut.wav", cut);

    const std::string model = (dir / "identity.tovel").string();
    const RunResult plain = runTool({"--model", model, (dir / "half.wav").string(), (dir / "reference.wav").string()}, dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<uint8_t> reference = test::readBytes(dir / "reference.wav");

    const std::string tool = shellQuoted(TOVEL_PROCESS_PATH) + " --model " + shellQuoted(model) + " - ";
    const std::string err = shellQuoted(dir / "err.txt");
    const std::string command =
        route == OutputRoute::File
            ? "cat " + shellQuoted(dir / "cut.wav") + " | " + tool + shellQuoted(dir / "out.wav") + " >/dev/null 2>" + err
            : "set -o pipefail; cat " + shellQuoted(dir / "cut.wav") + " | " + tool + "- 2>" + err + " | cat >"
                  + shellQuoted(dir / "out.wav");
    const int raw = std::system(("bash -c \"" + command + "\"").c_str());
    const std::string message = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command << "\n" << message;
    const std::string warning = "tovel-process: warning: standard input: the stream ended after 9600 of the 19200 data "
                                "bytes its header declares; the output holds what came\n";
    if (route == OutputRoute::File)
    {
        EXPECT_EQ(message, warning);
    }
    else
    {
        // The report goes to stderr too, beside the one line of the tool's own.
        EXPECT_THAT(message, HasSubstr(warning));
        size_t lines = 0;
        for (size_t at = message.find("tovel-process: "); at != std::string::npos; at = message.find("tovel-process: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << message;
    }

    const std::vector<uint8_t> output = test::readBytes(dir / "out.wav");
    if (route == OutputRoute::File)
    {
        EXPECT_EQ(output, reference) << "the true length in the header, and the audio that came";
    }
    else
    {
        // The header went out before the end was known: it keeps the input's sizes.
        ASSERT_EQ(output.size(), reference.size());
        EXPECT_EQ(u32At(output, kDataSizeAt), 2u * 9600);
        EXPECT_TRUE(std::equal(reference.begin() + kPcmHeaderBytes, reference.end(), output.begin() + kPcmHeaderBytes))
            << "the audio that came";
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ToolShortStreams, ::testing::Values(OutputRoute::File, OutputRoute::Pipe),
                         [](const auto& param) { return param.param == OutputRoute::File ? "file" : "pipe"; });

// What stays an error on a stream: one that ends inside a sample frame, and a regular file
// (also as standard input) whose data chunk declares more than it holds.
TEST(ToolStreams, RefuseAStreamCutInsideAFrameAndAShortRegularFile)
{
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    std::vector<uint8_t> bytes = smallWav();
    putU32At(bytes, kRiffSizeAt, 0xFFFFFFFF);
    putU32At(bytes, kDataSizeAt, 0xFFFFFFFF);
    test::writeBytes(dir / "unknown.wav", bytes);
    bytes.pop_back(); // the last frame's second byte
    test::writeBytes(dir / "cut.wav", bytes);
    const std::string tool = shellQuoted(TOVEL_PROCESS_PATH) + " --model " + shellQuoted(dir / "identity.tovel") + " ";
    const std::string err = shellQuoted(dir / "err.txt");

    const struct
    {
        std::string command;
        const char* message;
    } cases[] = {
        {"cat " + shellQuoted(dir / "cut.wav") + " | " + tool + "- " + shellQuoted(dir / "out.wav"),
         "standard input: file is cut short: the stream ends inside a sample frame"},
        {tool + shellQuoted(dir / "unknown.wav") + " " + shellQuoted(dir / "out.wav"),
         "unknown.wav: file is cut short: the data chunk declares 4294967295 bytes"},
        {tool + "- " + shellQuoted(dir / "out.wav") + " <" + shellQuoted(dir / "unknown.wav"),
         "standard input: file is cut short: the data chunk declares 4294967295 bytes"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.command);
        const int raw = std::system(("bash -c \"" + c.command + " >/dev/null 2>" + err + "\"").c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
        EXPECT_THAT(slurp(dir / "err.txt"), HasSubstr(c.message));
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
    }
}

// Replacing a file keeps its mode, owner and group; a new file gets the default mode.
TEST(ToolOutputs, ReplacedFileKeepsItsModeOwnerAndGroup)
{
    ScratchDirectory dir;
    test::writeBytes(dir / "identity.tovel", makeIdentityModel());
    test::writeBytes(dir / "in.wav", smallWav());
    test::writeBytes(dir / "out.wav", {1, 2, 3});
    ASSERT_EQ(chmod((dir / "out.wav").c_str(), 0640), 0);
    // Only a privileged run can give the file another owner and group to keep.
    const bool privileged = geteuid() == 0;
    if (privileged)
    {
        ASSERT_EQ(chown((dir / "out.wav").c_str(), 1, 1), 0);
    }
    struct stat before
    {
    };
    ASSERT_EQ(stat((dir / "out.wav").c_str(), &before), 0);

    const std::string model = (dir / "identity.tovel").string();
    const RunResult run = runTool({"--model", model, (dir / "in.wav").string(), (dir / "out.wav").string()}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const RunResult fresh = runTool({"--model", model, (dir / "in.wav").string(), (dir / "new.wav").string()}, dir);
    ASSERT_EQ(fresh.status, 0) << fresh.err;

    struct stat after
    {
    };
    ASSERT_EQ(stat((dir / "out.wav").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten in place";
    EXPECT_EQ(test::readBytes(dir / "out.wav"), test::readBytes(dir / "in.wav"));

    const mode_t mask = umask(0);
    umask(mask);
    struct stat created
    {
    };
    ASSERT_EQ(stat((dir / "new.wav").c_str(), &created), 0);
    EXPECT_EQ(created.st_mode & 07777, 0666u & ~mask);
}

TEST(ToolUsage, VersionIsTheProjectsVersion)
{
    ScratchDirectory dir;
    const RunResult run = runTool({"--version"}, dir);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string("tovel-process ") + TOVEL_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

#endif

} // namespace
} // namespace tovel::tools

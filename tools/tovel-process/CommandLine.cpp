/*
 * Turns the argument list into a CommandLine and supplies the help and version texts. The
 * arguments are walked once: --model takes the next argument, and -h, --help or --version return
 * at once without checking the rest. Any other argument longer than one character that begins with
 * '-' is an error, while everything else, "-" included, counts as a file. Exactly two files are
 * then required, and the second is refused when its extension names another audio format. Every
 * error is thrown as a Failure with kExitUsage. The build must define TOVEL_VERSION as a string
 * for versionText.
 */
#include "CommandLine.h"

#include "Failure.h"
#include "RatePlan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <vector>

#ifndef TOVEL_VERSION
#error "TOVEL_VERSION must name the project's version"
#endif

namespace tovel::tools
{
namespace
{

// Extensions (lower case) of audio formats other than WAV. The tool writes WAV whatever
// the name says, and a player or converter that trusts the name would misread the file.
constexpr std::string_view kOtherAudioExtensions[] = {
    ".aac", ".ac3", ".aif", ".aifc", ".aiff", ".amr", ".ape", ".au",  ".caf", ".dts", ".flac", ".m4a", ".m4b", ".mka",
    ".mp2", ".mp3", ".mp4", ".oga", ".ogg", ".opus", ".ra",  ".rf64", ".snd", ".spx", ".w64", ".wma", ".wv"};

// Failure with kExitUsage when the output's name says another audio format.
void refuseOtherFormat(const std::string& outputPath)
{
    // extension() keeps the dot, so "OUT.FLAC" becomes ".flac" after lowering. A name without an
    // extension gives "", which the table does not hold.
    std::string extension = std::filesystem::path(outputPath).extension().string();
    // The byte passes through unsigned char because tolower is undefined for negative values other
    // than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(std::begin(kOtherAudioExtensions), std::end(kOtherAudioExtensions), extension)
        != std::end(kOtherAudioExtensions))
        throw Failure{kExitUsage, outputPath + " names another format than WAV, the only one tovel-process writes; "
                                                "give the output a .wav name"};
}

} // namespace

CommandLine parseCommandLine(int argc, const char* const* argv)
{
    CommandLine line;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--model")
        {
            if (i + 1 >= argc)
                throw Failure{kExitUsage, "--model needs a model file after it"};
            // A repeated --model keeps the last file given.
            line.modelPath = argv[++i];
        }
        else if (arg == "-h" || arg == "--help")
        {
            // Help returns before the file count is checked, but an unknown option earlier on the
            // line has already thrown.
            line.action = CommandLine::Action::Help;
            return line;
        }
        else if (arg == "--version")
        {
            line.action = CommandLine::Action::Version;
            return line;
        }
        else if (arg.size() > 1 && arg[0] == '-')
            throw Failure{kExitUsage, "unknown option " + arg};
        else
            files.push_back(arg);
    }
    // Zero files get their own message; any other wrong count is reported with the number of files
    // found.
    if (files.size() != 2)
        throw Failure{kExitUsage, files.empty() ? std::string("no input and output files given")
                                                : "expected IN.wav and OUT.wav, got "
                                                      + plural(static_cast<int32_t>(files.size()), "file")};
    // Only the output name is checked, since the input is read as WAV whatever it is called.
    refuseOtherFormat(files[1]);
    line.inputPath = files[0];
    line.outputPath = files[1];
    return line;
}

std::string helpText(const std::string& defaultModel)
{
    return std::string(kUsage) + "\n"
           + "  Runs IN.wav through a Tovel model (default: " + defaultModel + ") and writes OUT.wav\n"
           + "  in the same sample format, rate and length. OUT.wav appears only when\n"
           + "  complete; a device or pipe as OUT.wav is written straight, header first.\n"
           + "  \"-\" as IN.wav reads standard input, as OUT.wav writes standard output.\n"
           + "  OUT.wav is always WAV: a name of another audio format (.flac, .mp3, .ogg,\n"
           + "  .aiff, .opus, .m4a and the like) is refused as a command-line error.\n"
           + "  Exit status: 1 input or processing, 2 command line, 3 model, 4 output,\n"
           + "  5 out of memory.\n"
           + "  --version prints the version.\n";
}

std::string versionText()
{
    // The version macro is appended as text, so it must expand to a string literal or a C string.
    return std::string("tovel-process ") + TOVEL_VERSION + "\n";
}

} // namespace tovel::tools

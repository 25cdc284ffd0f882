#pragma once

#include <string>

namespace tovel::tools
{

constexpr const char* kUsage = "usage: tovel-process [--model FILE] IN.wav OUT.wav";

// What the command line asks for.
struct CommandLine
{
    enum class Action
    {
        Process,
        Help,
        Version
    };
    Action action = Action::Process;
    // Empty when --model was not given.
    std::string modelPath;
    std::string inputPath;
    std::string outputPath;
};

// Failure with kExitUsage for anything but --model FILE, --help, --version and two files,
// and for an OUT.wav whose name says another audio format than WAV (.flac, .mp3, ...).
CommandLine parseCommandLine(int argc, const char* const* argv);

// The text of --help, naming the default model.
std::string helpText(const std::string& defaultModel);

// The text of --version: the program's name and the project's version.
std::string versionText();

} // namespace tovel::tools

#include "CommandLine.h"

#include "Failure.h"
#include "RatePlan.h"

#include <vector>

#ifndef TOVEL_VERSION
#error "TOVEL_VERSION must name the project's version"
#endif

namespace tovel::tools
{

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
            line.modelPath = argv[++i];
        }
        else if (arg == "-h" || arg == "--help")
        {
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
    if (files.size() != 2)
        throw Failure{kExitUsage, files.empty() ? std::string("no input and output files given")
                                                : "expected IN.wav and OUT.wav, got "
                                                      + plural(static_cast<int32_t>(files.size()), "file")};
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
           + "  Exit status: 1 input or processing, 2 command line, 3 model, 4 output,\n"
           + "  5 out of memory.\n"
           + "  --version prints the version.\n";
}

std::string versionText()
{
    return std::string("tovel-process ") + TOVEL_VERSION + "\n";
}

} // namespace tovel::tools

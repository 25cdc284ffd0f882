#pragma once

#include <string>

namespace tovel::tools
{

// Exit statuses of tovel-process.
constexpr int kExitInput = 1;     // bad input file or failed processing
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitModel = 3;     // the model could not be loaded
constexpr int kExitOutput = 4;    // the output could not be written
constexpr int kExitResources = 5; // memory ran out, in the tool or inside the library

// A failure with its exit status and a one-line message.
struct Failure
{
    int status;
    std::string message;
};

} // namespace tovel::tools

#pragma once

#include <string>

namespace tovel::tools
{

// "-" as IN.wav is standard input, as OUT.wav standard output.
constexpr const char* kStandardStream = "-";

// The default model's file name, looked for in share/tovel beside the executable.
constexpr const char* kDefaultModelName = "noise-gate.tovel";

bool isStandardStream(const std::string& path);

// True when the input and the output name one existing file (one device and inode, however
// spelled and whatever its kind; "-" stands for the standard stream's file).
bool sameFile(const std::string& inputPath, const std::string& outputPath);

// True when the output reaches this process's standard output ("-", /dev/stdout, or a
// device or pipe that standard output also names), where the report may not go.
bool namesStandardOutput(const std::string& outputPath);

// The model in share/tovel beside the executable's directory; a missing one is reported
// under that path like any other missing model.
std::string defaultModelPath();

} // namespace tovel::tools

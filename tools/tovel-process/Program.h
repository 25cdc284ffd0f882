#pragma once

namespace tovel::tools
{

// The whole of tovel-process: parses the arguments (argv[0] is the program's name),
// prints its report and its one-line error, and returns the exit status (Failure.h). Kept
// apart from main so that a test can run the program inside its own process, where it
// controls the allocations.
int runProgram(int argc, const char* const* argv);

} // namespace tovel::tools

/*
 * Starts the command-line host; runProgram's result becomes the process exit status.
 */
#include "Program.h"

int main(int argc, char** argv)
{
    return tovel::tools::runProgram(argc, argv);
}

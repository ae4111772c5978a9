// The process entry: reads the command line, picks the run mode, sets up
// logging and turns the mode's outcome into the exit status.
#pragma once

#include <string>
#include <vector>

#include "cmd/lookup.h"

namespace cmd {

// Runs the command line (argv without the program name) and returns the exit
// status: 0 on success, an ExitCodeError's code, or 1 for any other error
// (logged as "exit with error"). Help output gives 0 and runs no mode. An
// unexpected failure on the calling thread is logged as "unhandled panic" and
// ends the process abnormally.
int Execute(int argc, char** argv);
int Execute(std::vector<std::string> args);

// The default-mode step alone, on the program's command tree: the arguments
// the parser will see and the run-mode name.
lookup::Prepared PrepareCommandLine(std::vector<std::string> args);

}  // namespace cmd

// RunCommands: runs external programs one after another, hidden, and reports
// a failure together with what the program printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"

namespace execs {

// The program, then its arguments. A program without a path is looked up on
// the executable search path.
using Command = std::vector<std::string>;

// Runs each command in order, waiting for it to end, with standard output and
// standard error captured together. A command fails when it cannot be started
// or ends with a non-zero status; its error reads
//   failed to run command: [prog arg ...], output: <output>: <process error>
// with the output decoded from GB18030 (the raw bytes when that fails). With
// stopAtFirstFailure the first failure is returned at once; otherwise every
// command runs and the last failure is returned. An empty list succeeds.
errors::Error RunCommands(const std::vector<Command>& commands, bool stopAtFirstFailure);

// GB18030 (the Chinese console code page) to UTF-8; nullopt when bytes are
// not valid GB18030.
std::optional<std::string> DecodeGB18030(std::string_view bytes);

// One argument quoted so that the standard Windows command-line splitter
// gives it back unchanged, and a list of them joined by one blank.
std::string QuoteWindowsArg(std::string_view arg);
std::string JoinWindowsArgs(const std::vector<std::string>& args);

namespace detail {

struct Outcome {
  std::string output;     // standard output and standard error, as captured
  errors::Error failure;  // empty: the program ran and ended with status 0
};

// One program run (per operating system).
Outcome Run(const Command& command);

}  // namespace detail
}  // namespace execs

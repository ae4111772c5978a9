// The bodies of the three run modes and the shell-completion scripts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/mode_hooks.h"
#include "utils/errors/errors.h"

namespace cmd {

// Each body receives the parsed flags and its remaining arguments and ends
// only through ExitQueue (or a failed start).
errors::Error standaloneMode(const Flags& flags, std::vector<std::string> args);
// Ends with an ExitCodeError carrying the value taken from ExitQueue.
errors::Error pluginMode(const Flags& flags, std::vector<std::string> args);
errors::Error childMode(const Flags& flags, std::vector<std::string> args);

struct CompletionCommand {
  std::string name;                // "" for the root
  std::vector<std::string> words;  // its subcommands and flags
};
// The completion script for shell ("bash" or "powershell"), nullopt for any
// other shell.
std::optional<std::string> CompletionScript(const std::string& shell, const std::string& program,
                                            const std::vector<CompletionCommand>& commands);

}  // namespace cmd

// The elevated child's own checks, made before it writes anything. It runs
// with the machine's rights for a user who chose its folders and may own
// them, so it takes nothing from that user unchecked.
#pragma once

#include <optional>
#include <string>

#include "cmd/mode_hooks.h"
#include "logging/log_file.h"
#include "utils/errors/errors.h"

namespace cmd {

// Learns the launching account (Hooks().LauncherAccount), refuses to run
// from a program that account could change (Hooks().ExecutablePath), opens
// the log and configuration folders (when not given, that account's own
// defaults, userdirs::DefaultsOf) as absolute paths one folder at a time
// without links, each owned by root or that account, and then sets up
// logging in the opened log folder with files owned by that account.
errors::Error StartChildLogging(const Flags& flags, const std::string& mode);

// The owner of the child's files for the account (Linux: its uid and the
// primary group of its passwd entry, or its uid alone); none on Windows.
std::optional<logging::FileOwner> FileOwnerOf(const std::string& account);

}  // namespace cmd

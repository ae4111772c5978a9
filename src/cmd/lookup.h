// The default-mode rule of the command line, kept apart from the parser so
// that it can be tested and fuzzed on its own.
//
// Before parsing, the arguments are walked the way the parser walks them:
// flags and their values are skipped, and each remaining word is matched
// against the subcommands of the current command. When no word names a
// subcommand, the root's flags are parsed, and unless that asks for help,
// "standalone" is put in front of the arguments.
#pragma once

#include <string>
#include <vector>

namespace cmd::lookup {

struct Flag {
  std::vector<std::string> longNames;   // without "--"
  std::vector<std::string> shortNames;  // one character each, without "-"
  bool takesValue = false;              // false: a boolean flag
};

struct Command {
  std::string name;
  std::vector<Flag> flags;  // its own and the inherited ones
  std::vector<Command> subcommands;
};

struct Found {
  bool ok = false;                // false: the first unmatched word names no subcommand
  std::vector<std::string> path;  // names from the root down to the found command
  std::string unknown;            // when !ok: that word
};

Found FindCommand(const Command& root, const std::vector<std::string>& args);

enum class FlagParse { Ok, Help, Error };
// Parses args against flags the way the parser does (interspersed words are
// allowed, "--" ends the flags, -h/--help asks for help at once).
FlagParse ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args);

struct Prepared {
  std::vector<std::string> args;  // possibly with "standalone" in front
  std::string mode;               // the run-mode name
  std::string unknownCommand;     // a first word that names no command, if any
};

// rootName is the name used when the root itself runs (help output) or the
// lookup fails; defaultMode is the subcommand put in front.
Prepared PrepareArgs(const Command& root, std::vector<std::string> args, const std::string& defaultMode);

}  // namespace cmd::lookup

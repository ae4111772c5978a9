/*
 * Works out which command a command line names and whether the default mode goes in front.
 * PrepareArgs has FindCommand walk down the command tree, one matched word per level; only if the
 * walk succeeds without leaving the root does ParseFlags run, and then only a help request
 * prevents the insertion. Nothing is thrown for bad input here: an unknown word comes back in the
 * result, and a flag error still gets the default mode, with the arguments otherwise unchanged.
 */
#include "cmd/lookup.h"

#include <algorithm>

namespace cmd::lookup {
namespace {

// The result points into flags, so it is valid only while that vector is unchanged; nullptr means
// an unknown name.
const Flag* findLong(const std::vector<Flag>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (std::find(f.longNames.begin(), f.longNames.end(), name) != f.longNames.end()) return &f;
  }
  return nullptr;
}

const Flag* findShort(const std::vector<Flag>& flags, char c) {
  for (const auto& f : flags) {
    for (const auto& s : f.shortNames) {
      if (s.size() == 1 && s[0] == c) return &f;
    }
  }
  return nullptr;
}

bool isBoolLong(const std::vector<Flag>& flags, const std::string& name) {
  const Flag* f = findLong(flags, name);
  return f && !f->takesValue;
}

bool isBoolShort(const std::vector<Flag>& flags, char c) {
  const Flag* f = findShort(flags, c);
  return f && !f->takesValue;
}

// Positions of the words that are not flags or flag values. A flag that is
// not known as boolean is taken to have its value in the next argument.
std::vector<size_t> wordPositions(const std::vector<std::string>& args, const std::vector<Flag>& flags) {
  std::vector<size_t> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    bool hasValue = s.find('=') != std::string::npos;
    // For {"--logDir", "plugin"} the index moves past both and no word is found; "--logDir=plugin"
    // holds its own value, so only that argument is passed over.
    if (s.rfind("--", 0) == 0 && !hasValue && !isBoolLong(flags, s.substr(2))) {
      ++i;
      continue;
    }
    if (s.size() == 2 && s[0] == '-' && s[1] != '-' && !hasValue && !isBoolShort(flags, s[1])) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(i);
  }
  return words;
}

const Command* findSub(const Command& c, const std::string& name) {
  for (const auto& s : c.subcommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

Found FindCommand(const Command& root, const std::vector<std::string>& args) {
  Found out;
  const Command* cur = &root;
  std::vector<std::string> rest = args;
  out.path.push_back(root.name);
  for (;;) {
    auto words = wordPositions(rest, cur->flags);
    if (words.empty()) break;
    const Command* next = findSub(*cur, rest[words[0]]);
    if (!next) {
      // Leftover words are fine for a command that has a body; the root
      // takes none.
      out.ok = cur != &root;
      if (!out.ok) out.unknown = rest[words[0]];
      return out;
    }
    // The matched word has to go, because the next pass scans from the start with the subcommand's
    // flags and would otherwise match the same word again.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(words[0]));
    cur = next;
    out.path.push_back(cur->name);
  }
  out.ok = true;
  return out;
}

FlagParse ParseFlags(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return FlagParse::Ok;
    if (s.size() < 2 || s[0] != '-') continue;  // a word between flags
    if (s[1] == '-') {
      auto eq = s.find('=');
      std::string name = s.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (name == "help") return FlagParse::Help;
      const Flag* f = findLong(flags, name);
      if (!f || name.empty()) return FlagParse::Error;
      if (f->takesValue && eq == std::string::npos) {
        if (i + 1 >= args.size()) return FlagParse::Error;
        ++i;
      }
      continue;
    }
    // A cluster of short flags; a value-taking one ends it, taking the rest
    // of the word or the next argument.
    for (size_t j = 1; j < s.size(); ++j) {
      if (s[j] == 'h') return FlagParse::Help;
      const Flag* f = findShort(flags, s[j]);
      if (!f) return FlagParse::Error;
      if (!f->takesValue) continue;
      // In "-ch", c is not the last character, so h is its value and the break keeps it from being
      // read as help. A bare "-c" uses up the next argument, and it is an error if there is none.
      if (j + 1 == s.size()) {
        if (i + 1 >= args.size()) return FlagParse::Error;
        ++i;
      }
      break;
    }
  }
  return FlagParse::Ok;
}

Prepared PrepareArgs(const Command& root, std::vector<std::string> args, const std::string& defaultMode) {
  Prepared out;
  auto found = FindCommand(root, args);
  out.mode = found.path.back();
  if (found.ok && found.path.size() == 1) {
    if (ParseFlags(root.flags, args) != FlagParse::Help) {
      args.insert(args.begin(), defaultMode);
      out.mode = defaultMode;
    }
  }
  if (!found.ok) {
    out.mode = root.name;
    out.unknownCommand = found.unknown;
  }
  out.args = std::move(args);
  return out;
}

}  // namespace cmd::lookup

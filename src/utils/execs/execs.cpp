/*
 * Runs commands in order and turns each failure into one error text, leaving the process work to
 * detail::Run. The Windows quoting is plain string code without system calls, so it can be tested
 * on other platforms too.
 */
#include "utils/execs/execs.h"

namespace execs {
namespace {

std::string commandText(const Command& c) {
  std::string out = "[";
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) out += ' ';
    out += c[i];
  }
  return out + "]";
}

}  // namespace

errors::Error RunCommands(const std::vector<Command>& commands, bool stopAtFirstFailure) {
  errors::Error last;
  for (const auto& c : commands) {
    detail::Outcome r;
    // detail::Run reads command[0], so an empty command has to become a failure before it gets
    // there.
    if (c.empty()) {
      r.failure = errors::Error::New("empty command");
    } else {
      r = detail::Run(c);
    }
    if (!r.failure) continue;
    auto output = DecodeGB18030(r.output).value_or(r.output);
    auto err =
        errors::Error::Wrap(r.failure, "failed to run command: " + commandText(c) + ", output: " + output);
    if (stopAtFirstFailure) return err;
    last = err;
  }
  return last;
}

std::string QuoteWindowsArg(std::string_view arg) {
  // Backslashes alone need no quotes, so a\b passes unchanged; an empty argument must become "" or
  // it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // Backslashes are literal unless they precede a quote, where each one
    // must be doubled and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string JoinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += QuoteWindowsArg(args[i]);
  }
  return out;
}

}  // namespace execs

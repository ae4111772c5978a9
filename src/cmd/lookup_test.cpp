#include <gtest/gtest.h>

#include "cmd/execute.h"

namespace {

using Args = std::vector<std::string>;

TEST(PrepareCommandLine, DefaultModeInsertionFollowsTheParsersWalk) {
  struct Case {
    Args in;
    std::string mode;
    Args out;  // empty: unchanged
    std::string unknown = "";
  } cases[] = {
      {{}, "standalone", {"standalone"}},
      {{"--logDir", "D"}, "standalone", {"standalone", "--logDir", "D"}},
      // "plugin" is the flag's value, not a command.
      {{"--logDir", "plugin"}, "standalone", {"standalone", "--logDir", "plugin"}},
      {{"-l", "plugin"}, "standalone", {"standalone", "-l", "plugin"}},
      {{"--logDir=plugin"}, "standalone", {"standalone", "--logDir=plugin"}},
      {{"-lplugin"}, "standalone", {"standalone", "-lplugin"}},
      // A boolean flag takes no value, so the next word is the command.
      {{"--insecure", "plugin"}, "plugin", {}},
      {{"--insecure=true", "plugin"}, "plugin", {}},
      {{"--logDir", "D", "plugin"}, "plugin", {}},
      {{"plugin", "extra"}, "plugin", {}},
      {{"standalone"}, "standalone", {}},
      {{"child", "--port", "10800"}, "child", {}},
      {{"child"}, "child", {}},
      // Help asks for no mode.
      {{"-h"}, "varnell", {}},
      {{"--help"}, "varnell", {}},
      {{"--logDir", "D", "-h"}, "varnell", {}},
      {{"-ch"}, "standalone", {"standalone", "-ch"}},  // "h" is -c's value
      // A first word that names no command: unchanged.
      {{"foo"}, "varnell", {}, "foo"},
      {{"--cfgDir", "x", "foo", "plugin"}, "varnell", {}, "foo"},
      // The parser's own commands are not known to the walk.
      {{"help"}, "varnell", {}, "help"},
      {{"completion", "bash"}, "varnell", {}, "completion"},
      // Errors in the root's flags still insert; the parser then rejects them.
      {{"--bogus"}, "standalone", {"standalone", "--bogus"}},
      {{"--logDir"}, "standalone", {"standalone", "--logDir"}},
      {{"--bogus", "-h"}, "standalone", {"standalone", "--bogus", "-h"}},
      {{"--", "plugin"}, "standalone", {"standalone", "--", "plugin"}},
      {{"-"}, "standalone", {"standalone", "-"}},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.in) name += "[" + a + "]";
    SCOPED_TRACE(name);
    auto p = cmd::PrepareCommandLine(c.in);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.args, c.out.empty() ? c.in : c.out);
    EXPECT_EQ(p.unknownCommand, c.unknown);
  }
}

}  // namespace

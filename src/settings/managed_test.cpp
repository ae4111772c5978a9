/*
 * Checks managed settings from raw text to the value finally chosen. Tables of cases drive the
 * address check, the JSON parser and the order of precedence, and hand-built RawValue entries
 * stand for registry values, so that path is tested without a registry. Tests that need real files
 * write them into a TempDir, which removes them at the end of the test. Besides the values, the
 * tests count the problems, so a fault that goes unreported or is reported twice fails as well.
 */
#include "settings/managed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace settings {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/managed-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path path_;
};

// Joins the messages so that a wrong problem count prints what was actually reported.
std::string problemsOf(const Loaded& l) {
  std::string out;
  for (const auto& p : l.problems) out += p.Message() + "\n";
  return out;
}

TEST(ManagedSettings, ControllerAddressesAreHostAndPort) {
  for (const char* good : {"ctl.example.com:3002", "10.0.0.1:1", "[fd00::1]:443", "a_b-c:65535", "localhost:80"}) {
    // An empty Error converts to false, so EXPECT_FALSE means the address was accepted.
    EXPECT_FALSE(CheckControllerAddr(good)) << good;
  }
  for (const char* bad : {"", "ctl.example.com", "ctl:", ":3002", "ctl:0", "ctl:65536", "ctl:30a2", "ctl:123456",
                          "https://ctl:3002", "ctl :3002", " ctl:3002", "[zz::1]:3", "[]:3", "-ctl:3", "ctl/x:3"}) {
    EXPECT_TRUE(CheckControllerAddr(bad)) << bad;
  }
}

// Each value stands on its own: a bad one is reported and leaves the others.
TEST(ManagedSettings, TheFileIsReadValueByValue) {
  struct Case {
    const char* name;
    std::string text;
    // An empty optional expects the setting to stay unset, which is not the same as expecting
    // "off" or false.
    std::optional<std::string> addr, mode;
    std::optional<bool> autostart;
    size_t problems;
    std::vector<std::string> unknown;
  };
  // A text that is not a JSON object costs one problem in total, while inside an object each bad
  // value costs one: "wrong kinds" expects three. An unknown name is listed in unknown and adds no
  // problem.
  const Case cases[] = {
      {"all three", R"({"ControllerAddr": "ctl.corp:3002", "Mode": "global", "Autostart": true})", "ctl.corp:3002",
       "global", true, 0, {}},
      {"empty object", "{}", {}, {}, {}, 0, {}},
      {"names in any case, mode too", R"({"controlleraddr": "c:1", "MODE": "Proxy", "autostart": 0})", "c:1",
       "proxy", false, 0, {}},
      {"not JSON", R"({"ControllerAddr": "c:1",)", {}, {}, {}, 1, {}},
      {"not an object", R"(["ControllerAddr", "c:1"])", {}, {}, {}, 1, {}},
      {"empty file", "", {}, {}, {}, 1, {}},
      {"bad address, rest kept", R"({"ControllerAddr": "c", "Mode": "off", "Autostart": false})", {}, "off", false, 1,
       {}},
      {"wrong kinds", R"({"ControllerAddr": 3002, "Mode": null, "Autostart": "yes"})", {}, {}, {}, 3, {}},
      {"unknown mode, number out of range", R"({"Mode": "vpn", "Autostart": 2})", {}, {}, {}, 2, {}},
      {"a typo is named", R"({"ControlerAddr": "c:1", "Mode": "proxy"})", {}, "proxy", {}, 0, {"ControlerAddr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ParseManagedJson(c.text, "/etc/varnell/settings.json");
    EXPECT_EQ(l.values.controllerAddr, c.addr);
    EXPECT_EQ(l.values.mode, c.mode);
    EXPECT_EQ(l.values.autostart, c.autostart);
    EXPECT_EQ(l.problems.size(), c.problems) << problemsOf(l);
    EXPECT_EQ(l.unknown, c.unknown);
    // The report names the file, so an administrator knows where to look.
    for (const auto& p : l.problems) EXPECT_NE(p.Message().find("/etc/varnell/settings.json"), std::string::npos);
  }
}

// Registry values: strings and DWORDs, anything else reported.
TEST(ManagedSettings, StoreValuesOfTheWrongTypeAreReported) {
  // The initializers follow the field order kind, text, boolean, number, typeName; only the field
  // that belongs to the kind matters.
  RawValue addr{RawValue::Kind::String, "ctl:3002", false, 0, ""};
  RawValue dword1{RawValue::Kind::Number, "", false, 1, ""};
  RawValue multi{RawValue::Kind::Other, "", false, 0, "REG_MULTI_SZ"};
  // The upper-case name shows that matching ignores case on this path too.
  auto l = CheckManaged({{"CONTROLLERADDR", addr}, {"Autostart", dword1}, {"Mode", multi}}, "HKLM\\X");
  EXPECT_EQ(l.values.controllerAddr, "ctl:3002");
  EXPECT_EQ(l.values.autostart, true);
  EXPECT_FALSE(l.values.mode);
  ASSERT_EQ(l.problems.size(), 1u);
  // The store's own type name has to reach the message, since it tells the administrator what to
  // change.
  EXPECT_NE(l.problems[0].Message().find("REG_MULTI_SZ"), std::string::npos) << l.problems[0].Message();
}

// Command line, then the managed file, then the build's default; a file or
// value that is malformed falls through to the default.
TEST(ManagedSettings, FlagThenManagedThenDefault) {
  TempDir dir;
  const std::string builtIn = "default.example:3002";
  struct Case {
    const char* name;
    // An empty string has a special meaning here: a directory is created at the path instead of a
    // file.
    std::optional<std::string> file;  // nullopt: no file
    std::optional<std::string> flag;
    std::string addr;
    Source addrSource;
    std::string mode;
    Source modeSource;
    size_t problems;
  };
  // The two malformed cases differ in reach. The file without its closing brace loses everything,
  // so the built-in address is used; the address without a port loses only itself, and "global"
  // still comes from the file.
  const Case cases[] = {
      {"flag over file", R"({"ControllerAddr": "managed:1", "Mode": "proxy"})", "flag:2", "flag:2",
       Source::CommandLine, "proxy", Source::Managed, 0},
      {"file over default", R"({"ControllerAddr": "managed:1"})", {}, "managed:1", Source::Managed, "off",
       Source::BuiltIn, 0},
      {"no file", {}, {}, builtIn, Source::BuiltIn, "off", Source::BuiltIn, 0},
      {"no file, flag", {}, "flag:2", "flag:2", Source::CommandLine, "off", Source::BuiltIn, 0},
      {"malformed file", R"({"ControllerAddr": "managed:1")", {}, builtIn, Source::BuiltIn, "off", Source::BuiltIn,
       1},
      {"malformed address", R"({"ControllerAddr": "managed", "Mode": "global"})", {}, builtIn, Source::BuiltIn,
       "global", Source::Managed, 1},
      {"folder in its place", "", {}, builtIn, Source::BuiltIn, "off", Source::BuiltIn, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own path (s0.json, s1.json and so on), so a "no file" case
    // cannot find the file of an earlier one.
    std::string path = (dir.path_ / ("s" + std::to_string(n++) + ".json")).string();
    if (c.file && !c.file->empty()) dir.write(fs::path(path).filename(), *c.file);
    if (c.file && c.file->empty()) fs::create_directory(path);
    auto l = ReadManagedFile(path);
    EXPECT_EQ(l.problems.size(), c.problems) << problemsOf(l);
    // The flag goes in only here, after loading, so problems in the file are counted even when the
    // flag wins.
    auto addr = ControllerAddr(c.flag, l.values, builtIn);
    EXPECT_EQ(addr.value, c.addr);
    EXPECT_EQ(addr.source, c.addrSource);
    auto mode = StartMode(l.values);
    EXPECT_EQ(mode.value, c.mode);
    EXPECT_EQ(mode.source, c.modeSource);
  }
  EXPECT_STREQ(SourceName(Source::CommandLine), "command line");
  EXPECT_STREQ(SourceName(Source::Managed), "managed");
  EXPECT_STREQ(SourceName(Source::BuiltIn), "built-in");
}

TEST(ManagedSettings, TheEnvironmentNamesAnotherFileAndSizeIsBounded) {
  TempDir dir;
  // The variable is process-wide, so it is set just around the LoadManaged call and removed before
  // the checks.
  auto path = dir.write("s.json", R"({"Autostart": true})");
  ::setenv(kManagedFileEnv, path.c_str(), 1);
  auto l = LoadManaged();
  ::unsetenv(kManagedFileEnv);
  EXPECT_EQ(l.origin, path);
  EXPECT_EQ(l.values.autostart, true);

  // This is valid JSON of 16 + 65536 + 1 = 65553 bytes, so only the size limit can refuse it. Were
  // it parsed, mode would be "proxy" and the next check would fail.
  auto big = dir.write("big.json", "{\"Mode\": \"proxy\"" + std::string(kMaxManagedFileBytes, ' ') + "}");
  auto b = ReadManagedFile(big);
  EXPECT_FALSE(b.values.mode);
  ASSERT_EQ(b.problems.size(), 1u);
  EXPECT_NE(b.problems[0].Message().find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace settings

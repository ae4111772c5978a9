/*
 * Tests the platform-neutral text functions without touching a real autostart folder or registry.
 * One test rebuilds the expected desktop entry from the package's file, and the other two run
 * tables of accepted and refused texts through the ownership checks. The first needs
 * VARNELL_SOURCE_DIR to point at the source tree.
 */
#include "utils/autostart/autostart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace autostart {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The user's entry is the package's file as it is in the tree, shown, with
// our mark in place of the administrator's instructions.
TEST(DesktopEntry, IsThePackagesEntryShownAndMarked) {
  const char* src = std::getenv("VARNELL_SOURCE_DIR");
  // Stops here when the variable is unset, because building a std::string from a null pointer is
  // undefined.
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/packaging/deb/varnell-autostart.desktop");
  std::stringstream packaged;
  packaged << in.rdbuf();
  ASSERT_FALSE(packaged.str().empty());

  std::string entry = UserDesktopEntry();
  // Ties the entry compiled into the program to the file in the tree: if the two drift apart, this
  // comparison fails.
  EXPECT_EQ(entry, UserDesktopEntry(packaged.str()));
  EXPECT_TRUE(IsOurDesktopEntry(entry));
  EXPECT_FALSE(IsOurDesktopEntry(packaged.str()));

  std::vector<std::string> want;
  for (const auto& line : lines(packaged.str())) {
    // Blank and comment lines are dropped only until the first kept line; once want is non-empty,
    // later ones stay, as in UserDesktopEntry.
    if (!want.empty() || (!line.empty() && line[0] != '#'))
      want.push_back(line == "Hidden=true" ? "Hidden=false" : line);
  }
  auto got = lines(entry);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), kDesktopEntryMark);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
  EXPECT_NE(std::find(got.begin(), got.end(), "Exec=varnell standalone"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "Hidden=false"), got.end());
}

TEST(DesktopEntry, OursOnlyWithTheMarkAsItsFirstLine) {
  std::string mark(kDesktopEntryMark);
  // The mark must be a whole first line: without its newline, with words after it, or on the
  // second line it does not count.
  const std::pair<std::string, bool> cases[] = {
      {mark + "\n[Desktop Entry]\nExec=varnell standalone\n", true},
      {mark + "\n", true},
      {mark, false},
      {mark + " and more\n", false},
      {"[Desktop Entry]\n" + mark + "\n", false},
      {"[Desktop Entry]\nExec=varnell standalone --logDir /tmp/x\n", false},
      {"", false},
  };
  for (const auto& [text, ours] : cases) EXPECT_EQ(IsOurDesktopEntry(text), ours) << text;
}

TEST(RunValue, StartsTheProgramInStandaloneModeAndKnowsAnyInstallOfIt) {
  EXPECT_EQ(RunCommand("C:\\Program Files\\Varnell\\varnell.exe"),
            "\"C:\\Program Files\\Varnell\\varnell.exe\" standalone");
  // Case and folder of the program may differ, but the file name must match whole, so
  // notvarnell.exe fails, and nothing may follow the suffix. The lone quote exercises the length
  // check.
  const std::pair<std::string, bool> cases[] = {
      {RunCommand("C:\\Program Files\\Varnell\\varnell.exe"), true},
      {"\"D:\\Tools\\VARNELL.EXE\" standalone", true},
      {"\"C:\\Program Files\\Varnell\\varnell.exe\"", false},
      {"\"C:\\Program Files\\Varnell\\varnell.exe\" standalone --insecure", false},
      {"C:\\Varnell\\varnell.exe standalone", false},
      {"\"C:\\Other\\notvarnell.exe\" standalone", false},
      {"\"C:\\Other\\other.exe\" standalone", false},
      {"\"", false},
  };
  for (const auto& [command, ours] : cases) EXPECT_EQ(IsOurRunCommand(command), ours) << command;
}

}  // namespace
}  // namespace autostart

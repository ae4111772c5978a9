/*
 * Checks the rules against fixed inputs, with no access to the system, so the Windows rules can be
 * tested on any platform. Rules with many variants run through a table of cases and print the
 * input when one fails; the others compare single calls.
 */
#include "deviceinfo/rules.h"

#include <gtest/gtest.h>

namespace deviceinfo {
namespace {

// The first three rows write one address in different ways and must agree.
TEST(Rules, FormatMac) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"00155D0A1B2C", "00:15:5d:0a:1b:2c"},
           {"00:15:5D:0A:1B:2C", "00:15:5d:0a:1b:2c"},
           {"00-15-5d-0a-1b-2c", "00:15:5d:0a:1b:2c"},
           {"0015", "00:15"},
           {"001", "00:1"},  // an odd count: no separator after the last character
           {"", ""},
       }) {
    EXPECT_EQ(FormatMac(c.in), c.want) << c.in;
  }
}

// A leading dot leaves an empty host name, and Dedup must keep the order of first appearance
// instead of sorting.
TEST(Rules, CutHostnameAndDedup) {
  EXPECT_EQ(CutHostname("ws-17.corp.example"), "ws-17");
  EXPECT_EQ(CutHostname("ws-17"), "ws-17");
  EXPECT_EQ(CutHostname(".hidden"), "");
  EXPECT_EQ(Dedup({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

// 19045 and 22000 lie on either side of the Windows 11 limit. The empty service pack still adds
// its space, hence the trailing blank, while nullopt adds nothing.
TEST(Rules, WindowsOsName) {
  struct Case {
    std::string product;
    uint32_t build;
    std::optional<std::string> csd;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"Windows 10 Pro", 19045, std::nullopt, "Microsoft Windows 10 Pro"},
           {"Windows 10 Pro", 22000, std::nullopt, "Microsoft Windows 11 Pro"},
           {"Windows 10 Enterprise", 22631, std::nullopt, "Microsoft Windows 11 Enterprise"},
           {"Microsoft Windows Server 2008 R2", 7601, "Service Pack 1", "Microsoft Windows Server 2008 R2 Service Pack 1"},
           {"Windows 7 Ultimate", 7601, "", "Microsoft Windows 7 Ultimate "},
           {"Windows Server 2022 Standard", 20348, std::nullopt, "Microsoft Windows Server 2022 Standard"},
       }) {
    EXPECT_EQ(WindowsOsName(c.product, c.build, c.csd), c.want) << c.product << " " << c.build;
  }
}

// Intel levels 2 and 15 lie outside the range 3 to 6 and are clamped to its ends; 3, 5 and 6 are
// built from the number.
TEST(Rules, ArchNames) {
  EXPECT_EQ(WindowsArchName(kArchAmd64, 6), "x86_64");
  EXPECT_EQ(WindowsArchName(kArchArm64, 0), "aarch64");
  EXPECT_EQ(WindowsArchName(kArchArm, 0), "arm");
  EXPECT_EQ(WindowsArchName(kArchIa64, 0), "ia64");
  EXPECT_EQ(WindowsArchName(kArchIntel, 2), "i386");
  EXPECT_EQ(WindowsArchName(kArchIntel, 3), "i386");
  EXPECT_EQ(WindowsArchName(kArchIntel, 5), "i586");
  EXPECT_EQ(WindowsArchName(kArchIntel, 6), "i686");
  EXPECT_EQ(WindowsArchName(kArchIntel, 15), "i686");
  EXPECT_EQ(WindowsArchName(0xFFFF, 0), "");
  EXPECT_EQ(UnameArchName("x86_64"), "x86_64");
  EXPECT_EQ(UnameArchName("aarch64"), "aarch64");
  EXPECT_EQ(UnameArchName("armv7l"), "arm");
  EXPECT_EQ(UnameArchName("i686"), "i686");
  EXPECT_EQ(UnameArchName("riscv64"), "");
}

// The third id has 32 characters but ends in "g", and "uninitialized" has neither 32 nor 36, so
// both give "".
TEST(Rules, MachineIdAsUuid) {
  EXPECT_EQ(MachineIdAsUuid("0123456789ABCDEF0123456789abcdef"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(MachineIdAsUuid("01234567-89AB-CDEF-0123-456789ABCDEF"), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(MachineIdAsUuid("0123456789abcdef0123456789abcdeg"), "");
  EXPECT_EQ(MachineIdAsUuid("uninitialized"), "");
}

TEST(Rules, OsReleaseValue) {
  // VERSION_ID appears twice, first with a carriage return, and the later 13 must win. The
  // commented PRETTY_NAME must not be found.
  const std::string file =
      "NAME=\"Debian GNU/Linux\"\n"
      "# PRETTY_NAME=commented\n"
      "PRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\n"
      "VERSION_ID=12\r\n"
      "ESCAPED=\"a \\\"b\\\" c\"\n"
      "VERSION_ID=13\n";
  EXPECT_EQ(OsReleaseValue(file, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(OsReleaseValue(file, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(OsReleaseValue(file, "VERSION_ID"), "13");
  // In the file itself the inner quotes are written as \", which the parser turns into plain
  // quotes.
  EXPECT_EQ(OsReleaseValue(file, "ESCAPED"), "a \"b\" c");
  EXPECT_EQ(OsReleaseValue(file, "MISSING"), std::nullopt);
  // A quote that is never closed runs to the end of the line.
  EXPECT_EQ(OsReleaseValue("NAME=\"unterminated", "NAME"), "unterminated");
}

}  // namespace
}  // namespace deviceinfo

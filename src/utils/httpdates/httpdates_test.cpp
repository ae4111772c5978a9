/*
 * Checks formatting and parsing against the same table of times and texts, then feeds the parser
 * near misses that each break the format or a range.
 */
#include "utils/httpdates/httpdates.h"

#include <gtest/gtest.h>

namespace httpdates {
namespace {

using namespace std::chrono;

TEST(HttpDates, FormatAndParseAgree) {
  struct Case {
    sys_seconds t;
    const char* text;
  };
  // Covers a leap day, the last second of a year and the epoch, which is also the earliest time
  // Parse accepts.
  const Case cases[] = {
      {sys_days(1994y / November / 6) + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_days(2000y / February / 29), "Tue, 29 Feb 2000 00:00:00 GMT"},
      {sys_days(2026y / December / 31) + 23h + 59min + 59s, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {sys_days(1970y / January / 1), "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.t), c.text);
    EXPECT_EQ(Format(c.t + 999ms), c.text) << "a date is cut to its second, never rounded up";
    EXPECT_EQ(Parse(c.text), c.t) << c.text;
  }
}

TEST(HttpDates, RejectsWhatIsNotAnImfFixdate) {
  // Many of these have the right length and separators, so they get past the layout check and must
  // fail on a name, a digit or a range. In "08:-9:37" the minus sign is no digit, so it is refused
  // where a lenient number reader would take -9.
  const char* bad[] = {
      "",
      "Sunday, 06-Nov-94 08:49:37 GMT",  // the obsolete forms
      "Sun Nov  6 08:49:37 1994",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Nov 19x4 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Sun, 06 Nov 1994 08:-9:37 GMT",
      "Sun, 02 Nov 0520 08:49:37 GMT",  // no clock reads these, and they overflow system_clock
      "Sun, 02 Nov 9999 08:49:37 GMT",
      "Wed, 31 Dec 1969 23:59:59 GMT",
  };
  for (const char* b : bad) EXPECT_EQ(Parse(b), std::nullopt) << b;
  // A wrong weekday still tells the time.
  EXPECT_EQ(Parse("Mon, 06 Nov 1994 08:49:37 GMT"), Parse("Sun, 06 Nov 1994 08:49:37 GMT"));
}

}  // namespace
}  // namespace httpdates

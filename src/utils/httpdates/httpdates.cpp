/*
 * Converts between time points and the fixed-width HTTP date text. Writing cuts the time to a
 * whole second and looks up the English names by index; reading first checks length and
 * separators, which makes the later fixed offsets valid, then the ranges, and last whether the day
 * exists in that month.
 */
#include "utils/httpdates/httpdates.h"

#include <array>
#include <cstdio>

namespace httpdates {
namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding() counts from 0 for Sunday.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal digits at [pos, pos + n); -1 unless all of them are digits.
int digits(std::string_view s, size_t pos, size_t n) {
  // There is no bounds check here: Parse calls this only after it has made sure of the 29
  // characters.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

template <size_t N>
int indexOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string Format(system_clock::time_point t) {
  // floor rounds towards the past, so the time of day is not negative even before 1970.
  auto day = floor<days>(t);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<seconds>(t - day));
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday(day).c_encoding()].data(), static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

std::optional<sys_seconds> Parse(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  int month = indexOf(kMonths, s.substr(8, 3));
  int d = digits(s, 5, 2), y = digits(s, 12, 4), h = digits(s, 17, 2), m = digits(s, 20, 2),
      sec = digits(s, 23, 2);
  // The day is only checked for being a number, since ok() below refuses 0 or 31 November; -1 must
  // be caught before the cast to unsigned. Second 60 is let through: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (indexOf(kDays, s.substr(0, 3)) < 0 || month < 0 || d < 0 || y < 1970 || y > 2199 || h < 0 || h > 23 ||
      m < 0 || m > 59 || sec < 0 || sec > 60) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), std::chrono::month(static_cast<unsigned>(month + 1)),
                     day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // A leap second reads as the second after it.
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
}

}  // namespace httpdates

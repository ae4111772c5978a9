// Local broken-down time and UTC offset without POSIX-only members, so that
// the same code builds for Windows.
#pragma once

#include <ctime>

namespace logging::detail {

inline long daysFromCivil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// The local time of t; *offset receives local minus UTC in seconds.
inline std::tm LocalTime(std::time_t t, long* offset) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  if (offset) {
    long long localSecs = daysFromCivil(tm.tm_year + 1900L, static_cast<unsigned>(tm.tm_mon + 1),
                                        static_cast<unsigned>(tm.tm_mday)) *
                              86400LL +
                          tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    *offset = static_cast<long>(localSecs - static_cast<long long>(t));
  }
  return tm;
}

}  // namespace logging::detail

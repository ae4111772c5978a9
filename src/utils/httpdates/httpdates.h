// HTTP dates: the Date header a server sends with its answers, which tells
// its clock to a second.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace httpdates {

// IMF-fixdate in UTC, "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 section 5.6.7),
// the only form a server may send.
std::string Format(std::chrono::system_clock::time_point t);

// An IMF-fixdate read back; nullopt for anything else (the two obsolete forms
// included: no server of this system sends them, and a clock compared against
// one would be guessed, not read). The weekday must be one of the seven names
// but need not match the date, as a recipient of a wrong one still learns the
// time. Years outside 1970-2199 are refused: no clock reads them, and every
// one that is read back converts to system_clock without overflow.
std::optional<std::chrono::sys_seconds> Parse(std::string_view text);

}  // namespace httpdates

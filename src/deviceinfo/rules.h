// The pure rules that turn raw platform facts into the device record. They
// hold no state and read nothing, so both platforms share them and Linux
// tests cover the Windows rules too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deviceinfo {

// Lower-cases the address and puts ":" after every second character but the
// last: "00155D0A1B2C" becomes "00:15:5d:0a:1b:2c". Separators already in
// the text are dropped first, so "00-15-5D-.." and "00:15:5d:.." read alike.
std::string FormatMac(std::string_view raw);

// The host name up to, not including, its first ".".
std::string CutHostname(std::string_view hostname);

// Keeps the first occurrence of every text, in order.
std::vector<std::string> Dedup(const std::vector<std::string>& items);

// The Windows product name as reported: "Windows 10" becomes "Windows 11"
// from build 22000 on, "Microsoft " goes in front unless already there, and
// the service pack (when the value exists) follows after one space.
std::string WindowsOsName(std::string_view productName, uint32_t build, const std::optional<std::string>& csdVersion);

// Native processor architecture codes of the Windows system information.
inline constexpr uint16_t kArchIntel = 0;
inline constexpr uint16_t kArchArm = 5;
inline constexpr uint16_t kArchIa64 = 6;
inline constexpr uint16_t kArchAmd64 = 9;
inline constexpr uint16_t kArchArm64 = 12;

// "x86_64", "aarch64", "arm", "ia64", "i386"/"i686"/"i<level>86", or "" for
// an architecture without a name here.
std::string WindowsArchName(uint16_t arch, uint16_t level);
// The same names from a uname machine text.
std::string UnameArchName(std::string_view machine);

// /etc/machine-id (32 hexadecimal digits) as 36-character lower-case UUID
// text; a text that already has that form is only lower-cased. "" otherwise.
std::string MachineIdAsUuid(std::string_view machineId);

// One value of an os-release file ("KEY=value", shell-style quoting); nullopt
// when the key is absent.
std::optional<std::string> OsReleaseValue(std::string_view file, std::string_view key);

}  // namespace deviceinfo

/*
 * Decides which URLs may be opened and builds the explorer command line, without system calls, so
 * that OpenURL on both platforms can share it. OpenURL asks AllowOpen first, which logs a refusal;
 * on Windows the URL then passes through ExplorerCommandLine, which escapes quotes and converts
 * UTF-8 to UTF-16.
 */
#include "browsers/browsers.h"

#include <algorithm>
#include <cctype>

#include "logging/log.h"

namespace browsers {

bool IsWebURL(std::string_view url) {
  std::string scheme;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  // tolower is undefined for a negative char, hence the cast; "HTTPS" compares as "https".
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

namespace detail {
bool AllowOpen(std::string_view url) {
  if (IsWebURL(url)) return true;
  // The text itself may carry what the controller put in it; the scheme is
  // enough to tell what was refused.
  std::string_view scheme = url.substr(0, std::min<size_t>(url.find(':'), 16));
  logging::Error().Str("scheme", scheme).Msg("refused to open a url that is not http or https");
  return false;
}
}  // namespace detail

std::wstring ExplorerCommandLine(std::string_view url) {
  std::string quoted = " \"";
  for (char c : url) {
    if (c == '"') {
      quoted += "%22";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  // UTF-8 to UTF-16 by hand: this file is shared by both systems.
  std::wstring out;
  for (size_t i = 0; i < quoted.size();) {
    auto b = static_cast<unsigned char>(quoted[i]);
    // A byte that fits no branch below, such as a lone 0x80, becomes U+FFFD and uses up one byte,
    // so the loop still moves on.
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6 && i + 1 < quoted.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(quoted[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b >> 4) == 0xE && i + 2 < quoted.size()) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(quoted[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(quoted[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((b >> 3) == 0x1E && i + 3 < quoted.size()) {
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(quoted[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(quoted[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(quoted[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    // Above the basic plane two units are needed: U+1F600 less 0x10000 is 0xF600, which gives
    // 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

}  // namespace browsers

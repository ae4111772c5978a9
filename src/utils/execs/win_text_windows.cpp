/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into trimmed UTF-8 messages.
 */
#include <windows.h>

#include "utils/execs/win_text.h"

namespace execs {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures. The explicit length means no terminator is counted, so three
  // UTF-8 bytes of "中" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string WindowsErrorText(uint32_t code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in buf, hence the cast and the
  // LocalFree. Inserts are ignored because no arguments are supplied for placeholders such as %1.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) out = Narrow(std::wstring_view(buf, n));
  if (buf) LocalFree(buf);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) out = "error " + std::to_string(code);
  return out;
}

}  // namespace execs

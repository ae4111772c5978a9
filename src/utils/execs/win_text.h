// Text helpers for the Windows files of every component: UTF-8 ⇄ UTF-16 and
// the system's message for an error code. Declared with standard types only;
// defined in win_text_windows.cpp, which is built for Windows alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace execs {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// FormatMessage text of a Win32 or HRESULT code, without the trailing period
// and line break; "error N" when the system has none.
std::string WindowsErrorText(uint32_t code);
// The search-path lookup of a program name (PATH with PATHEXT); the current
// directory is not searched. Empty when not found.
std::wstring LookPath(const std::wstring& prog);

}  // namespace execs

// What the Windows platform tests share.
#pragma once

#include <windows.h>

#include <string>

namespace wintest {

// The folder of the running test program, with a trailing backslash; the
// helper programs are built next to it.
inline std::wstring ProgramDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// A new empty folder under the temporary directory.
inline std::wstring TempDir(const wchar_t* tag) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  std::wstring dir = std::wstring(base) + L"varnell-" + tag + L"-" + std::to_wstring(GetCurrentProcessId()) +
                     L"-" + std::to_wstring(GetTickCount64());
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir + L"\\";
}

// Wine answers some calls differently from Windows; the tests skip those
// cases there rather than assert Wine's behaviour.
inline bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Waits up to about ten seconds for a condition another thread brings
// about, so that a broken component fails its test instead of hanging it.
template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    Sleep(10);
  }
  return f();
}

}  // namespace wintest

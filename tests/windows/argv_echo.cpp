// A helper for the process tests: prints each argument the standard Windows
// splitter gives back, one per line between brackets, then exits with the
// status given by VARNELL_ECHO_STATUS (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    std::printf("[%s]\n", s.c_str());
  }
  const char* status = std::getenv("VARNELL_ECHO_STATUS");
  return status ? std::atoi(status) : 0;
}

#include <windows.h>

#include <cstdio>
#include <string>

#include "cmd/stacktrace.h"

namespace cmd {

std::string CurrentStack() {
  void* frames[62];
  USHORT n = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(frames[i]), &module)) {
      GetModuleFileNameA(module, name, MAX_PATH);
    }
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "%s [%p]\n", name, frames[i]);
    out += line;
  }
  return out;
}

}  // namespace cmd

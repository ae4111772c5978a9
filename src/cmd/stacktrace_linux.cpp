#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/stacktrace.h"

namespace cmd {
namespace {

// "binary(mangled+0x1f) [0x...]" with the function name demangled.
std::string readable(const char* frame) {
  std::string s = frame;
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status == 0 && name) s = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return s;
}

}  // namespace

std::string CurrentStack() {
  void* frames[128];
  int n = backtrace(frames, 128);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? readable(symbols[i]) : std::to_string(reinterpret_cast<uintptr_t>(frames[i]));
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace cmd

// The default-mode walk over arbitrary command lines: arguments are the
// input split at NUL bytes. The walk must never fail, and an insertion only
// ever puts "standalone" in front of the unchanged arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/execute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size) args.push_back(cur);
  if (args.size() > 64) return 0;

  auto prepared = cmd::PrepareCommandLine(args);
  if (prepared.args != args) {
    if (prepared.args.size() != args.size() + 1 || prepared.args[0] != "standalone" ||
        !std::equal(args.begin(), args.end(), prepared.args.begin() + 1) || prepared.mode != "standalone") {
      std::abort();
    }
  }
  // The run modes, the root, and the commands that talk to a running client.
  static const char* const kModes[] = {"standalone", "plugin", "child",    "varnell", "status", "mode",
                                       "login",      "logout", "services", "connections", "diag", "doctor"};
  if (std::find(std::begin(kModes), std::end(kModes), prepared.mode) == std::end(kModes)) std::abort();
  return 0;
}

// The managed settings file: written by an administrator's tooling, read by
// every client on the machine at start. Any text must give values that pass
// their own checks, or problems, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "settings/managed.h"

// The fuzzer links managed.cpp alone; the system store is not its concern.
settings::Loaded settings::LoadSystemStore() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto l = settings::ParseManagedJson(in, "fuzz");
  const auto& v = l.values;
  if (v.controllerAddr && settings::CheckControllerAddr(*v.controllerAddr)) std::abort();
  if (v.mode && *v.mode != "off" && *v.mode != "proxy" && *v.mode != "global") std::abort();
  // The address check on its own, on any text.
  (void)settings::CheckControllerAddr(in);
  return 0;
}

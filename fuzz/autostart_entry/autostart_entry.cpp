// What the user's autostart folder or Run key holds under our name: anyone's
// text, read to decide whether it is ours to remove. Any text must give an
// answer, never a crash; what we write must always be known again as ours.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/autostart/autostart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)autostart::IsOurDesktopEntry(in);
  (void)autostart::IsOurRunCommand(in);
  if (!autostart::IsOurDesktopEntry(autostart::UserDesktopEntry(in))) std::abort();
  if (in.find('"') == std::string::npos && !autostart::IsOurRunCommand(autostart::RunCommand(in + "\\varnell.exe"))) {
    std::abort();
  }
  return 0;
}

/*
 * Measures the visible console window, not its buffer, which can be wider.
 */
#include <windows.h>

#include "ctl/layout.h"

namespace ctl {

int TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out, &info)) return 0;
  // Both edges are inclusive: 0 to 79 is 80.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace ctl

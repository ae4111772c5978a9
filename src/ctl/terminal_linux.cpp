/*
 * Asks the kernel for the column count when standard output is a terminal.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "ctl/layout.h"

namespace ctl {

int TerminalWidth() {
  struct winsize ws{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
  return 0;
}

}  // namespace ctl

#include "cmd/limits.h"

namespace cmd {

// Sockets on Windows are kernel handles without a per-process cap to raise.
void RaiseOpenFileLimit() {}

}  // namespace cmd

#include "cmd/limits.h"

namespace cmd {

// Windows sets no per-process limit on sockets.
void RaiseDescriptorLimit() {}

}  // namespace cmd

#include <sys/resource.h>

#include "cmd/limits.h"

namespace cmd {

void RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  // select() is not used anywhere, so descriptors past FD_SETSIZE are fine.
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace cmd

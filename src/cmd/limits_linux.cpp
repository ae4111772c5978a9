#include <sys/resource.h>

#include "cmd/limits.h"

namespace cmd {

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  // The kernel refuses more than its nr_open (1 << 20 unless changed) even
  // when the hard limit says "unlimited".
  constexpr rlim_t kMost = rlim_t{1} << 20;
  rlim_t want = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > kMost ? kMost : lim.rlim_max;
  if (want <= lim.rlim_cur) return;
  lim.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace cmd

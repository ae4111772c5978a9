#include "vpn/detail/splice.h"

namespace vpn::detail {

// No splice: the relay copies.
std::unique_ptr<SocketSplice> SocketSplice::Open() { return nullptr; }

}  // namespace vpn::detail

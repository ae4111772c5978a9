// The Linux TUN device, for the platform and for tests that open one in a
// network namespace of their own.
#pragma once

#include <memory>
#include <string>

#include "vpn/platform.h"

namespace vpn::detail {

// Creates the TUN interface `name` through the clone device at `path`
// (normally /dev/net/tun) and opens it. The interface exists until the
// device is closed.
errors::Result<std::shared_ptr<Device>> OpenTun(const std::string& path, const std::string& name);

}  // namespace vpn::detail

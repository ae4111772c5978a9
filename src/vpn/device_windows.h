// The Windows TUN device (Wintun), for the Windows platform.
#pragma once

#include <memory>
#include <string>

#include "vpn/platform.h"

namespace vpn::detail {

// Loads wintun.dll from the executable's folder, creates the adapter `name`
// and starts a session on it. The adapter exists until the device is closed.
errors::Result<std::shared_ptr<Device>> OpenWintun(const std::string& name);

}  // namespace vpn::detail

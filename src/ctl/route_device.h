// Which network device carries the route to an address, for doctor's check
// that the VPN's device is up with its routes.
#pragma once

#include <string>

#include "utils/errors/errors.h"

namespace ctl {

struct RouteDevice {
  std::string name;  // the device of the most specific route
  std::string route; // that route, "100.80.0.0/16"
  bool up = false;
};

// The device of the most specific IPv4 route to `ipv4`; fails when no route
// but the default one covers it, or where the routes cannot be read.
errors::Result<RouteDevice> DeviceForAddress(const std::string& ipv4);

}  // namespace ctl

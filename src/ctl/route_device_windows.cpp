/*
 * Answers every route lookup with an error, whatever the address.
 */
#include "ctl/route_device.h"

namespace ctl {

errors::Result<RouteDevice> DeviceForAddress(const std::string&) {
  return errors::Error::New("the route check is not available on this system");
}

}  // namespace ctl

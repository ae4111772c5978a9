// systemd-resolved over D-Bus (sd-bus): the Linux home of an adapter's DNS
// server and search domain and of the system's DNS cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/errors/errors.h"

namespace vpn::resolved {

// Sets the link's DNS server (address bytes of `family`) and its search
// domain, and keeps the link from being asked for other names. false when
// resolved does not run (no system bus, or nobody holds its name); an error
// when it runs and refuses.
errors::Result<bool> SetLinkDns(int ifindex, const std::vector<uint8_t>& server, int family,
                                const std::string& domain);

// Empties resolved's cache; false when it does not run.
errors::Result<bool> FlushCaches();

}  // namespace vpn::resolved

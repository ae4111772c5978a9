// The machine's DNS configuration, read the way the operating system keeps it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utils/errors/errors.h"

namespace dns {

struct SystemDnsConfig {
  std::vector<std::string> Servers;  // address texts without port, in the system's order
  std::string Port = "53";
  std::chrono::seconds Timeout{5};
  int Attempts = 2;
  int Ndots = 1;
};

// Windows: the DNS servers of every adapter (GetAdaptersAddresses), site-local
// IPv6 servers skipped. Linux: systemd-resolved's upstream servers where it
// runs, otherwise /etc/resolv.conf. Only the server list differs between
// systems; the other fields keep their defaults.
errors::Result<SystemDnsConfig> ReadSystemDnsConfig();

}  // namespace dns

// Where the sandbox gateway dials what a client asks for. An organisation's
// gateway knows the private names and the fake addresses that its
// controller hands out; this one learns them from the sandbox controller's
// settings file, and the command line may add or override names (--host).
//
// A fake address that leads nowhere is refused rather than dialled: on a
// machine that also runs the client in global mode, that dial would go into
// the client's device and come back here, over and over.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sandbox/controller/config.h"
#include "utils/nets/nets.h"

namespace sandbox::gateway {

class Routes {
 public:
  // Every destination's names and fake address lead to its `address`; a
  // destination without one has its fake address lead to its first name,
  // which is then dialled as any name is.
  static Routes FromConfig(const controller::Config& cfg);

  // `name` (a host name or an address) leads to `to`: "host" keeps the port
  // asked for, "host:port" replaces it. A later entry for a name wins.
  void Add(const std::string& name, const std::string& to);

  // "host:port" to dial for a request of host and port; nullopt when it
  // ends at an address of the fake subnet, which is never dialled.
  std::optional<std::string> Target(const std::string& host, const std::string& port) const;

 private:
  struct To {
    std::string host;
    std::string port;  // empty: the port asked for
  };
  // Keyed by keyOf: names case folded without a trailing dot, addresses
  // in their shortest form (an IPv4-mapped IPv6 address as IPv4).
  static std::string keyOf(const std::string& host);

  std::map<std::string, To> to_;
  std::optional<nets::Prefix> fakeSubnet_;
};

}  // namespace sandbox::gateway

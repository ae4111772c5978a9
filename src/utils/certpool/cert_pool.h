// CertPool: a set of trusted root certificates for TLS clients, made of the
// system's trusted roots and/or extra PEM certificates (the built-in CA).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"

namespace certpool {

class CertPool {
 public:
  // The system's roots plus the built-in CA; fails when the system roots
  // cannot be loaded.
  static errors::Result<CertPool> SystemWithBuiltin();
  // Only the given PEM certificates (no system roots); for tests and tools.
  static CertPool FromPems(std::vector<std::string> pems);

  // Adds one or more PEM certificates; fails when the text holds none.
  errors::Error AddPem(std::string_view pem);

  // Installs the roots as the context's verify store.
  errors::Error ApplyTo(boost::asio::ssl::context& ctx) const;

  bool UsesSystemRoots() const { return system_roots_; }
  const std::vector<std::string>& Pems() const { return pems_; }

 private:
  bool system_roots_ = false;
  std::vector<std::string> pems_;
};

}  // namespace certpool

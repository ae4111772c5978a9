// CertPool: a set of trusted root certificates for TLS clients, made of the
// system's trusted roots and/or extra PEM certificates (the built-in CA).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"

namespace certpool {

// The certificates are parsed once per pool, into one verify store that
// every context the pool is applied to shares (a copy of the pool shares it
// too): the system's bundle costs its memory once, not once per context.
class CertPool {
 public:
  // No roots at all.
  CertPool();

  // The system's roots plus the built-in CA; fails when the system roots
  // cannot be loaded. Every call gives the same pool.
  static errors::Result<CertPool> SystemWithBuiltin();
  // The system's roots alone. Every call gives the same pool.
  static CertPool System();
  // Only the given PEM certificates (no system roots); for tests and tools.
  static CertPool FromPems(std::vector<std::string> pems);

  // Adds one or more PEM certificates; fails when the text holds none.
  // The pool then builds a store of its own, apart from its copies.
  errors::Error AddPem(std::string_view pem);

  // Installs the roots as the context's verify store (shared: nothing may
  // be added to that store through the context afterwards).
  errors::Error ApplyTo(boost::asio::ssl::context& ctx) const;

  bool UsesSystemRoots() const { return system_roots_; }
  const std::vector<std::string>& Pems() const { return pems_; }

 private:
  struct Store;
  // The store, built on first use; nullptr when it cannot be (the failure
  // is in store_).
  X509_STORE* store() const;

  bool system_roots_ = false;
  std::vector<std::string> pems_;
  std::shared_ptr<Store> store_;
};

}  // namespace certpool

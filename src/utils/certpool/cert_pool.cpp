#include "utils/certpool/cert_pool.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "embedded/builtin_ca.h"

namespace certpool {
namespace {

int countCerts(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  return n;
}

}  // namespace

errors::Result<CertPool> CertPool::SystemWithBuiltin() {
  CertPool pool;
  pool.system_roots_ = true;
  // Probe the system store once so that a machine without roots fails here
  // rather than at the first handshake.
  boost::asio::ssl::context probe(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  probe.set_default_verify_paths(ec);
  if (ec) return errors::Error::Wrap(errors::Error::New(ec.message()), "failed to load system roots");
  if (auto err = pool.AddPem(embedded::BuiltinCaPem())) return err;
  return pool;
}

CertPool CertPool::FromPems(std::vector<std::string> pems) {
  CertPool pool;
  pool.pems_ = std::move(pems);
  return pool;
}

errors::Error CertPool::AddPem(std::string_view pem) {
  if (countCerts(pem) == 0) return errors::Error::New("no certificate in PEM text");
  pems_.emplace_back(pem);
  return {};
}

errors::Error CertPool::ApplyTo(boost::asio::ssl::context& ctx) const {
  boost::system::error_code ec;
  if (system_roots_) {
    ctx.set_default_verify_paths(ec);
    if (ec) return errors::Error::Wrap(errors::Error::New(ec.message()), "failed to load system roots");
  }
  for (const auto& pem : pems_) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);  // a duplicate is not an error worth failing on
      X509_free(x);
    }
  }
  return {};
}

}  // namespace certpool

#include "utils/certpool/cert_pool.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "embedded/builtin_ca.h"
#include "utils/certpool/system_store.h"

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

// Linux: OpenSSL's default paths (the distribution's CA bundle). Windows: the
// certificate store's ROOT roots less those in its Disallowed store, because
// OpenSSL's default paths there name no store the system keeps.
errors::Error loadSystemRoots(SSL_CTX* ctx) {
#ifdef _WIN32
  auto ders = TrustedRootsDer();
  if (!ders.ok()) return ders.error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (const auto& der : *ders) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) continue;  // a form OpenSSL does not read is not one it could use
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  if (added == 0 && !ders->empty()) return errors::Error::New("no usable certificate in the ROOT store");
  return {};
#else
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return errors::Error::New("default verify paths unusable");
  return {};
#endif
}

}  // namespace

errors::Result<CertPool> CertPool::SystemWithBuiltin() {
  CertPool pool;
  pool.system_roots_ = true;
  // Probe the system store once so that a machine without roots fails here
  // rather than at the first handshake.
  boost::asio::ssl::context probe(boost::asio::ssl::context::tls_client);
  if (auto err = loadSystemRoots(probe.native_handle())) return errors::Error::Wrap(err, "failed to load system roots");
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
  if (system_roots_) {
    if (auto err = loadSystemRoots(ctx.native_handle())) return errors::Error::Wrap(err, "failed to load system roots");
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

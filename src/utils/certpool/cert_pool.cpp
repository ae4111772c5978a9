#include "utils/certpool/cert_pool.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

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
errors::Error loadSystemRoots(X509_STORE* store) {
#ifdef _WIN32
  auto ders = TrustedRootsDer();
  if (!ders.ok()) return ders.error();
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
  if (X509_STORE_set_default_paths(store) != 1) return errors::Error::New("default verify paths unusable");
  return {};
#endif
}

}  // namespace

struct CertPool::Store {
  ~Store() {
    if (store) X509_STORE_free(store);
  }
  std::once_flag built;
  X509_STORE* store = nullptr;
  errors::Error err;
};

CertPool::CertPool() : store_(std::make_shared<Store>()) {}

errors::Result<CertPool> CertPool::SystemWithBuiltin() {
  static const auto* pool = [] {
    CertPool p;
    p.system_roots_ = true;
    errors::Error err = p.AddPem(embedded::BuiltinCaPem());
    // Probed here, so that a machine without roots fails at start rather
    // than at the first handshake; the pool's own store waits for a context
    // that verifies (there is none in insecure mode).
    if (!err) {
      std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> probe(X509_STORE_new(), X509_STORE_free);
      if (!probe) {
        err = errors::Error::New("no memory for a certificate store");
      } else if (auto perr = loadSystemRoots(probe.get())) {
        err = errors::Error::Wrap(perr, "failed to load system roots");
      }
    }
    if (err) return new errors::Result<CertPool>(err);
    return new errors::Result<CertPool>(std::move(p));
  }();
  return *pool;
}

CertPool CertPool::System() {
  static const auto* pool = [] {
    auto* p = new CertPool();
    p->system_roots_ = true;
    return p;
  }();
  return *pool;
}

CertPool CertPool::FromPems(std::vector<std::string> pems) {
  CertPool pool;
  pool.pems_ = std::move(pems);
  return pool;
}

errors::Error CertPool::AddPem(std::string_view pem) {
  if (countCerts(pem) == 0) return errors::Error::New("no certificate in PEM text");
  pems_.emplace_back(pem);
  store_ = std::make_shared<Store>();
  return {};
}

X509_STORE* CertPool::store() const {
  std::call_once(store_->built, [this] {
    X509_STORE* store = X509_STORE_new();
    if (!store) {
      store_->err = errors::Error::New("no memory for a certificate store");
      return;
    }
    if (system_roots_) {
      if (auto err = loadSystemRoots(store)) {
        X509_STORE_free(store);
        store_->err = errors::Error::Wrap(err, "failed to load system roots");
        return;
      }
    }
    for (const auto& pem : pems_) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                    BIO_free);
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, x);  // a duplicate is not an error worth failing on
        X509_free(x);
      }
    }
    store_->store = store;
  });
  return store_->store;
}

errors::Error CertPool::ApplyTo(boost::asio::ssl::context& ctx) const {
  X509_STORE* built = store();
  if (!built) return store_->err;
  SSL_CTX_set1_cert_store(ctx.native_handle(), built);
  return {};
}

}  // namespace certpool

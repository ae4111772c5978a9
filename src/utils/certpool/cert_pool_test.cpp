#include "utils/certpool/cert_pool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace certpool {
namespace {

using boost::asio::ssl::context;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// A certificate for `key` named `cn`, signed by `signer` as `issuer` (itself
// when issuer is null); a CA when `ca`.
Cert issue(EVP_PKEY* key, const char* cn, EVP_PKEY* signer, X509* issuer, bool ca) {
  Cert c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuer ? issuer : c.get()));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  const char* bc = ca ? "critical,CA:TRUE" : "CA:FALSE";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, bc);
  X509_add_ext(c.get(), ext, -1);
  X509_EXTENSION_free(ext);
  if (ca) {
    ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(c.get(), signer, EVP_sha256()), 0);
  return c;
}

std::string pemOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Whether a TLS client with this context would accept `leaf` as the
// server's certificate chain (the leaf alone).
bool trusts(context& ctx, X509* leaf) {
  X509_STORE_CTX* sc = X509_STORE_CTX_new();
  X509_STORE_CTX_init(sc, SSL_CTX_get_cert_store(ctx.native_handle()), leaf, nullptr);
  bool ok = X509_verify_cert(sc) == 1;
  X509_STORE_CTX_free(sc);
  return ok;
}

struct TestCa {
  Key caKey = newKey();
  Cert ca = issue(caKey.get(), "test ca", caKey.get(), nullptr, true);
  Key leafKey = newKey();
  Cert leaf = issue(leafKey.get(), "server.corp.internal", caKey.get(), ca.get(), false);
};

// A pool shares its store with its copies until one gains a certificate:
// what is added to one pool is trusted through its contexts only, never
// through those of the pool it was copied from (which every TLS client of
// the process shares).
TEST(CertPool, AnAddedCaIsTrustedOnlyThroughItsOwnPool) {
  TestCa t;
  auto shared = CertPool::SystemWithBuiltin();
  ASSERT_TRUE(shared.ok()) << shared.error().Message();

  auto own = *shared;
  ASSERT_FALSE(own.AddPem(pemOf(t.ca.get())));
  context before(context::tls_client), mine(context::tls_client), after(context::tls_client),
      again(context::tls_client), system(context::tls_client);
  ASSERT_FALSE(shared->ApplyTo(before));
  ASSERT_FALSE(own.ApplyTo(mine));
  ASSERT_FALSE(shared->ApplyTo(after));
  ASSERT_FALSE(CertPool::SystemWithBuiltin()->ApplyTo(again));
  ASSERT_FALSE(CertPool::System().ApplyTo(system));
  EXPECT_TRUE(trusts(mine, t.leaf.get()));
  EXPECT_FALSE(trusts(before, t.leaf.get()));
  EXPECT_FALSE(trusts(after, t.leaf.get()));
  EXPECT_FALSE(trusts(again, t.leaf.get()));
  EXPECT_FALSE(trusts(system, t.leaf.get()));

  // A pool of just that CA, and one that lacks it.
  context only(context::tls_client), other(context::tls_client), empty(context::tls_client);
  ASSERT_FALSE(CertPool::FromPems({pemOf(t.ca.get())}).ApplyTo(only));
  TestCa stranger;
  ASSERT_FALSE(CertPool::FromPems({pemOf(stranger.ca.get())}).ApplyTo(other));
  ASSERT_FALSE(CertPool().ApplyTo(empty));
  EXPECT_TRUE(trusts(only, t.leaf.get()));
  EXPECT_FALSE(trusts(other, t.leaf.get()));
  EXPECT_TRUE(trusts(other, stranger.leaf.get()));
  EXPECT_FALSE(trusts(empty, t.leaf.get()));

  EXPECT_TRUE(own.AddPem("no certificate here"));
}

}  // namespace
}  // namespace certpool

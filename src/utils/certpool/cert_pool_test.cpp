#include "utils/certpool/cert_pool.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "embedded/builtin_ca.h"

namespace certpool {
namespace {

using boost::asio::ssl::context;

X509_STORE* storeOf(context& ctx) { return SSL_CTX_get_cert_store(ctx.native_handle()); }

int certsIn(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
  }
  return n;
}

// The system bundle is parsed once however many contexts use it, and a pool
// that gains a certificate no longer shares what its copies hold.
TEST(CertPool, ContextsShareOneStorePerPool) {
  auto pool = CertPool::SystemWithBuiltin();
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  context a(context::tls_client), b(context::tls_client), c(context::tls_client);
  ASSERT_FALSE(pool->ApplyTo(a));
  ASSERT_FALSE(CertPool::SystemWithBuiltin()->ApplyTo(b));
  EXPECT_EQ(storeOf(a), storeOf(b));
  EXPECT_GT(certsIn(storeOf(a)), 1) << "the system's roots and the built-in CA";

  ASSERT_FALSE(CertPool::System().ApplyTo(c));
  EXPECT_NE(storeOf(c), storeOf(a));

  auto own = *pool;
  ASSERT_FALSE(own.AddPem(embedded::BuiltinCaPem()));
  context d(context::tls_client);
  ASSERT_FALSE(own.ApplyTo(d));
  EXPECT_NE(storeOf(d), storeOf(a));
  context e(context::tls_client);
  ASSERT_FALSE(pool->ApplyTo(e));
  EXPECT_EQ(storeOf(e), storeOf(a));

  auto only = CertPool::FromPems({std::string(embedded::BuiltinCaPem())});
  context f(context::tls_client);
  ASSERT_FALSE(only.ApplyTo(f));
  EXPECT_EQ(certsIn(storeOf(f)), 1);
}

}  // namespace
}  // namespace certpool

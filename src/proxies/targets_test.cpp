/*
 * Checks the two target parsers and CanonicalHeaderKey with tables of inputs and expected results.
 * Rejected rows only require a failure and do not compare the error text. To cover a new form, add
 * a row; the loops need no change.
 */
#include "proxies/targets.h"

#include <gtest/gtest.h>

#include "proxies/http_proxy.h"

namespace proxies {
namespace {

TEST(TargetsTest, ConnectAuthorities) {
  struct Case {
    std::string text, host;
    uint16_t port;  // 0 = rejected
  };
  // The rows probe the edges: port 0 and 65536 lie just outside the valid range, "44x" has
  // trailing text, and "::1:443" is IPv6 without its brackets.
  for (const auto& c : std::vector<Case>{{"example.com:443", "example.com", 443},
                                         {"10.0.0.1:22", "10.0.0.1", 22},
                                         {"[::1]:8443", "::1", 8443},
                                         {"example.com", "", 0},
                                         {"example.com:", "", 0},
                                         {"example.com:0", "", 0},
                                         {"example.com:65536", "", 0},
                                         {"example.com:44x", "", 0},
                                         {":443", "", 0},
                                         {"::1:443", "", 0},
                                         {"[::1]443", "", 0},
                                         {"[::1", "", 0},
                                         {"a/b:1", "", 0}}) {
    auto a = ParseAuthority(c.text);
    // Zero can mark a rejected row because ParseAuthority never succeeds with port 0.
    if (c.port == 0) {
      EXPECT_FALSE(a.ok()) << c.text;
      continue;
    }
    // Stops the test at an unexpected rejection, before the lines below read a value that is not
    // there.
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().Message();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(TargetsTest, AbsoluteUrls) {
  struct Case {
    std::string text, scheme, host;
    uint16_t port;
    std::string authority, origin;
    // A separate flag is needed here, since port 0 is a valid result for a scheme without a known
    // default, as in the ftp row. Accepted rows leave it out and get true.
    bool ok = true;
  };
  for (const auto& c : std::vector<Case>{
           {"http://example.com/a/b?c=d", "http", "example.com", 80, "example.com", "/a/b?c=d"},
           {"HTTP://Example.com", "http", "Example.com", 80, "Example.com", "/"},
           {"http://example.com?q", "http", "example.com", 80, "example.com", "/?q"},
           {"https://[::1]:8443/x#frag", "https", "::1", 8443, "[::1]:8443", "/x"},
           {"http://user:pw@host:81/", "http", "host", 81, "host:81", "/"},
           {"http://host:/p", "http", "host", 80, "host", "/p"},
           {"ftp://host/f", "ftp", "host", 0, "host", "/f"},
           {"http:///path", "", "", 0, "", "", false},
           {"http:host/path", "", "", 0, "", "", false},
           {"http://host:99999/", "", "", 0, "", "", false},
           {"/relative", "", "", 0, "", "", false},
       }) {
    auto u = ParseAbsoluteUrl(c.text);
    if (!c.ok) {
      EXPECT_FALSE(u.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->authority, c.authority) << c.text;
    EXPECT_EQ(u->origin, c.origin) << c.text;
  }
}

// The first letter and each letter after a hyphen become upper case and the others lower case, so
// "etag" gives "Etag". A key containing a space must come back unchanged.
TEST(TargetsTest, CanonicalHeaderKeys) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"content-type", "Content-Type"},
                                                        {"X-FORWARDED-FOR", "X-Forwarded-For"},
                                                        {"etag", "Etag"},
                                                        {"www-authenticate", "Www-Authenticate"},
                                                        {"bad key", "bad key"}}) {
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

}  // namespace
}  // namespace proxies

/*
 * Checks tokens from issue to verification, the reasons for refusal, and the key and base64url
 * helpers. Fixed time points stand in for the clock, so expiry can be tested to the second.
 */
#include "tokens/tokens.h"

#include <gtest/gtest.h>

namespace sandbox::tokens {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string kKey = *KeyFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

TEST(Tokens, IssueVerifyRoundTrip) {
  auto now = Clock::time_point(1700000000s);
  auto tok = Issue(kKey, "alice@corvane.example", "0a1b2c3d-4e5f-6789-abcd-ef0123456789", now + 1h);
  ASSERT_TRUE(tok);
  EXPECT_TRUE(tok->starts_with("v1."));
  // Leaves room under the 255 that a one-byte length can hold.
  EXPECT_LT(tok->size(), 200u);
  auto c = Verify(kKey, *tok, now);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->User, "alice@corvane.example");
  EXPECT_EQ(c->Session, "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  EXPECT_EQ(c->Expiry, 1700003600);
}

TEST(Tokens, Refusals) {
  auto now = Clock::time_point(1700000000s);
  auto tok = *Issue(kKey, "u", "s", now + 10s);
  std::string other = kKey;
  other[0] ^= 1;
  std::string flipped = tok;
  // Index 5 lies in the encoded payload, after "v1.", so the signed text changes while the
  // signature stays well formed.
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string key, token;
    Clock::time_point at;
    std::string err;
  };
  // An empty err accepts any message. Cutting the last character, for instance, may fail on unused
  // bits or on signature size, depending on the signature.
  const Case cases[] = {
      {kKey, tok, now + 10s, "token expired"},
      {kKey, tok, now + 11s, "token expired"},
      {other, tok, now, "bad token signature"},
      {kKey, flipped, now, "bad token signature"},
      {kKey, tok.substr(0, tok.size() - 1), now, ""},
      {kKey, "v2" + tok.substr(2), now, "unknown token version"},
      {kKey, "v1.", now, "malformed token"},
      {kKey, "", now, "unknown token version"},
      {kKey, "v1.abc.!!!", now, ""},
      {"short", tok, now, "signing key too short"},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.key, c.token, c.at);
    ASSERT_FALSE(r) << c.token;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Message(), c.err) << c.token;
    }
  }
  EXPECT_TRUE(Verify(kKey, tok, now + 9s));
  EXPECT_FALSE(Issue(kKey, "a|b", "s", now));
  EXPECT_FALSE(Issue("short", "a", "s", now));
}

TEST(Tokens, KeysAndBase64) {
  EXPECT_FALSE(KeyFromHex("0011"));
  // Has 32 digits, enough for 16 bytes, so it is refused for its characters and not its length.
  EXPECT_FALSE(KeyFromHex("zz000102030405060708090a0b0c0d0e"));
  EXPECT_FALSE(KeyFromFile("/nonexistent/key"));
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    EXPECT_EQ(*Base64UrlDecode(Base64UrlEncode(s)), s);
  }
  // "Zg" is the one accepted spelling of "f"; "h" sets the lowest unused bit.
  EXPECT_FALSE(Base64UrlDecode("Zh"));  // non-zero unused bits
  EXPECT_FALSE(Base64UrlDecode("a"));
  EXPECT_FALSE(Base64UrlDecode("ab+/"));
}

}  // namespace
}  // namespace sandbox::tokens

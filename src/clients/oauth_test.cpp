/*
 * Checks the sign-in text helpers against exact strings: the whole authorization URL, escaping
 * there and back, query lookup on well-formed and broken input, and the texts shown to the user.
 * The cases call the functions directly, without a browser or a listener.
 */
#include "clients/oauth.h"

#include <gtest/gtest.h>

namespace clients {
namespace {

// The client id holds a space and a slash so that both "+" and "%2F" appear in the result. The
// callback port and path set here do not reach AuthorizationUrl's output; the tests pass the
// redirect address separately.
vyr::client::v1::OAuthConfig config(std::string authUrl, std::vector<std::string> scopes) {
  vyr::client::v1::OAuthConfig c;
  c.set_authurl(std::move(authUrl));
  c.set_clientid("varnell client/1");
  for (auto& s : scopes) c.add_scopes(s);
  c.add_callbackports(8000);
  c.set_callbackpath("/oauth/callback");
  return c;
}

TEST(OAuthUrl, SortedFormEncodedParameters) {
  auto url = AuthorizationUrl(config("https://id.example/authorize", {"openid", "profile"}),
                              RedirectUri(8000, "/oauth/callback"), "AbC-_123");
  // Comparing the whole string fixes the parameter order as well as the encoding.
  EXPECT_EQ(url,
            "https://id.example/authorize?client_id=varnell+client%2F1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8000%2Foauth%2Fcallback"
            "&response_type=code&scope=openid+profile&state=AbC-_123");
  // An authUrl with a query of its own gets "&"; no scopes, no scope parameter.
  auto plain = AuthorizationUrl(config("https://id.example/authorize?tenant=a", {}), "http://127.0.0.1:8001/cb", "s");
  EXPECT_EQ(plain,
            "https://id.example/authorize?tenant=a&client_id=varnell+client%2F1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8001%2Fcb&response_type=code&state=s");
}

TEST(OAuthUrl, FormEscapingRoundTrips) {
  // "%zz" survives because its "%" is itself escaped to "%25". The last string needs its explicit
  // length of 2, as a plain literal would stop at the zero byte.
  for (const std::string& s : std::vector<std::string>{"a b+c", "登录", "~-._", "%zz", std::string("\0\xff", 2)}) {
    auto back = FormUnescape(FormEscape(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  // One escape is cut short, the other has a digit that is not hex.
  EXPECT_EQ(FormUnescape("%4"), std::nullopt);
  EXPECT_EQ(FormUnescape("%g0"), std::nullopt);
  EXPECT_EQ(FormUnescape("a+b%21"), "a b!");
}

TEST(CallbackQuery, FirstValuesAndJunk) {
  struct Case {
    std::string query, state, code;
  };
  // QueryFirst gives "" for an absent name and for an empty value alike, so the rows cannot tell
  // the two apart.
  for (const auto& c : std::vector<Case>{
           {"state=s1&code=c1", "s1", "c1"},
           {"code=c1&code=c2&state=s1&state=s2", "s1", "c1"},  // the first value counts
           {"code=a%2Bb+c&state=x", "x", "a+b c"},
           {"code=%zz&state=x", "x", ""},                   // undecodable pair skipped
           {"code=c;state=x", "", ""},                      // semicolons are not separators
           {"&&=&code&state=", "", ""},
           {"", "", ""},
       }) {
    auto q = ParseQuery(c.query);
    EXPECT_EQ(QueryFirst(q, "state"), c.state) << c.query;
    EXPECT_EQ(QueryFirst(q, "code"), c.code) << c.query;
  }
}

TEST(Texts, PortListAndPage) {
  EXPECT_EQ(std::string(kNoFreePort) + PortList({8000, 8001}), "所有回调监听端口均不可用：[8000 8001]");
  EXPECT_EQ(PortList({}), "[]");
  std::string page = kCallbackPage;
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<title>登录回调</title>"), std::string::npos);
  EXPECT_NE(page.find("请关闭本页面，返回应用查看登录结果。"), std::string::npos);
  EXPECT_NE(page.find("window.close()"), std::string::npos);
}

}  // namespace
}  // namespace clients

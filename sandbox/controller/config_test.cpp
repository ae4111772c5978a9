/*
 * Runs the settings parser on text held in memory and, in one test, on the example file copied to
 * a temporary folder. The in-memory tests share one valid text and put lines before or after it,
 * so that a single thing changes per case. Refusals in the mistake table are compared with their
 * whole message, so the wording and the line numbers are both pinned down here.
 */
#include "sandbox/controller/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sandbox::controller {
namespace {

const char kBase[] = R"(listen = 127.0.0.1:3002
signing_key = 0123456789abcdef0123
fake_ip_subnet = 100.80.0.0/16
managed_domain = corp.internal
[oauth]
client_id = c
scopes = openid, profile
scopes = email
callback_ports = 8000, 8001
callback_path = /cb
authorize_listen = 127.0.0.1:3003
default_user = alice
[user alice]
codes = one, two
[gateway gw1]
address = 127.0.0.1:3443
[gateway gw2]
address = [::1]:3444
[destination web]
aliases = web.corp.internal, 10.1.2.3   # trailing comment
fake_ip = 100.80.0.10
gateways = gw2, gw1
[policy av]
compliant = no
explanation = 未检测到防病毒软件, 请安装
)";

TEST(Config, ParsesEverySection) {
  auto c = ParseConfig(kBase, "/etc/sandbox/controller.conf");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->oauth.scopes, (std::vector<std::string>{"openid", "profile", "email"}));
  EXPECT_EQ(c->oauth.callbackPorts, (std::vector<int32_t>{8000, 8001}));
  ASSERT_EQ(c->users.size(), 1u);
  // The text gives alice no id, so these 16 bytes come from the parser.
  EXPECT_EQ(c->users[0].id.size(), 16u);
  EXPECT_EQ(c->users[0].codes, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(c->destinations.size(), 1u);
  EXPECT_EQ(c->destinations[0].aliases, (std::vector<std::string>{"web.corp.internal", "10.1.2.3"}));
  EXPECT_EQ(c->destinations[0].fakeIp, std::string("\x64\x50\x00\x0a", 4));
  // gw1 is declared first and has index 0, gw2 has index 1, so "gw2, gw1" becomes 1, 0.
  EXPECT_EQ(c->destinations[0].gateways, (std::vector<int32_t>{1, 0}));  // indexes, in the order named
  ASSERT_EQ(c->device.policies.size(), 1u);
  // The comma stays inside the text, unlike in aliases, where it separates entries.
  EXPECT_EQ(c->device.policies[0].explanations[0], "未检测到防病毒软件, 请安装");  // one text per line
  EXPECT_EQ(c->device.id.size(), 16u);
  EXPECT_EQ(c->sessionLifetime, std::chrono::hours(8));
  EXPECT_EQ(c->clockSkew, std::chrono::seconds(0));
  // The key has to go in front: after kBase it would fall under [policy av].
  EXPECT_EQ(ParseConfig("clock_skew = -2m\n" + std::string(kBase), "f")->clockSkew, std::chrono::seconds(-120));
  EXPECT_EQ(ParseConfig("clock_skew = 90s\n" + std::string(kBase), "f")->clockSkew, std::chrono::seconds(90));
}

// The expected line follows from where the fault is added: 1 in front of kBase, 26 for a section
// header after it, 27 for a key under that header.
TEST(Config, MistakesNameTheLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  std::string base = kBase;
  std::vector<Case> cases{
      {"listen 127.0.0.1:1\n" + base, "f.conf:1: expected \"key = value\" or a [section] header"},
      {"listen = nowhere\n" + base, "f.conf:1: expected host:port, got \"nowhere\""},
      {base + "[oauth\n", "f.conf:26: section header without \"]\""},
      {base + "[users bob]\n", "f.conf:26: unknown section [users bob]"},
      {base + "[user alice]\n", "f.conf:26: duplicate section [user alice]"},
      {base + "[user]\n", "f.conf:26: section [user] needs a name: [user <name>]"},
      {base + "[destination x]\ngateways = gw9\n", "f.conf:27: unknown gateway \"gw9\""},
      {base + "[destination x]\nfake_ip = 100.80.0.300\n", "f.conf:27: not an IP address: \"100.80.0.300\""},
      {base + "[user bob]\ncolour = red\n", "f.conf:27: unknown key \"colour\" in [user]"},
      {base + "[service s]\nstart = yesterday\n", "f.conf:27: not a time (YYYY-MM-DDTHH:MM:SSZ): \"yesterday\""},
      {"session_lifetime = forever\n" + base,
       "f.conf:1: not a duration: \"forever\" (write e.g. 90s, 15m, 8h)"},
      {base + "[oauth]\n", "f.conf:26: duplicate section [oauth]"},
      {"clock_skew = --2m\n" + base, "f.conf:1: not a duration: \"--2m\" (write e.g. 90s, -2m)"},
      {base + "[device]\nownership = mine\n", "f.conf:27: ownership must be unknown, personal or corporate"},
      {base + "[destination x]\naddress = app, 10.0.0.1\n", "f.conf:27: expected host or host:port, got \"app, 10.0.0.1\""},
      {base + "[destination x]\naddress = 10.0.0.1:http\n", "f.conf:27: expected host:port, got \"10.0.0.1:http\""},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.text, "f.conf");
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Covers hosts with and without a port. "::1" is a bare IPv6 host although it contains colons;
// only the bracketed form carries a port.
TEST(Config, DestinationAddressKeepsHostAndPortAsWritten) {
  for (std::string address : {"127.0.0.1:8080", "[::1]:8080", "app.internal", "::1", "10.0.0.1"}) {
    auto c = ParseConfig(std::string(kBase) + "[destination x]\naddress = " + address + "\n", "f.conf");
    ASSERT_TRUE(c.ok()) << address << ": " << c.error().Message();
    EXPECT_EQ(c->destinations.back().address, address);
  }
}

// These messages name the file but no line: the fault is an absent key or entries that do not fit
// together.
TEST(Config, WholeFileChecks) {
  std::string base = kBase;
  // 35 characters are the whole signing_key line: 14 up to the value, 20 for the value and the
  // line break.
  auto noKey = ParseConfig(std::string(kBase).replace(base.find("signing_key"), 35, ""), "f.conf");
  ASSERT_FALSE(noKey.ok());
  EXPECT_EQ(noKey.error().Message(), "f.conf: no signing key: set signing_key or signing_key_file");
  auto outside = ParseConfig(base + "[destination far]\nfake_ip = 10.0.0.1\n", "f.conf");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "f.conf: fake_ip of destination \"far\" is outside fake_ip_subnet");
  // alice already has "two". Controller::login finds the user by the code alone, so a code may
  // belong to one user only.
  auto dupCode = ParseConfig(base + "[user bob]\ncodes = two\n", "f.conf");
  ASSERT_FALSE(dupCode.ok());
  EXPECT_EQ(dupCode.error().Message(), "f.conf: sign-in code \"two\" given twice");
  auto halfTls = ParseConfig("tls_cert = a.pem\n" + base, "f.conf");
  ASSERT_FALSE(halfTls.ok());
}

TEST(Config, ExampleFileLoadsWithItsKeyFile) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("sandbox-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* src = std::getenv("VARNELL_SOURCE_DIR");
  fs::copy_file(fs::path(src ? src : VARNELL_SOURCE_DIR_FALLBACK) / "sandbox/controller/controller.example.conf",
                dir / "controller.conf", fs::copy_options::overwrite_existing);
  // Loaded before the key file exists, to see the failure first; the same settings must then load
  // once the key is there.
  auto missing = LoadConfig((dir / "controller.conf").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("controller.conf:"), std::string::npos);
  EXPECT_NE(missing.error().Message().find("cannot read signing_key_file"), std::string::npos);
  // The temporary stream is closed at the end of the statement, so the key is on disk before the
  // next load. The line break written here is not part of the key expected below.
  std::ofstream(dir / "sandbox-signing.key") << "an example key for the test run\n";
  auto c = LoadConfig((dir / "controller.conf").string());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->signingKey, "an example key for the test run");
  EXPECT_TRUE(c->allowDevLogin);
  EXPECT_TRUE(c->FindUser("mallory")->disabled);
  fs::remove_all(dir);
}

TEST(Config, Durations) {
  EXPECT_EQ(ParseDuration("90s"), std::chrono::seconds(90));
  // Parts add up: 3600 + 1800 = 5400 seconds. A number without a unit is refused, as "10" shows.
  EXPECT_EQ(ParseDuration("1h30m"), std::chrono::seconds(5400));
  EXPECT_EQ(ParseDuration("2d"), std::chrono::hours(48));
  EXPECT_EQ(ParseDuration("10"), std::nullopt);
  EXPECT_EQ(ParseDuration("5x"), std::nullopt);
  EXPECT_EQ(ParseDuration(""), std::nullopt);
}

}  // namespace
}  // namespace sandbox::controller

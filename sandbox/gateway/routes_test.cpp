/*
 * Checks where Routes sends a request, using a small settings text and entries added by hand. Most
 * tests build a fresh table with fromSettings, add overrides where needed, and pass a list of
 * host, port and expected result to check. Expected nullopt means that the request is refused.
 */
#include "gateway/routes.h"

#include <gtest/gtest.h>

namespace sandbox::gateway {
namespace {

// Each destination exercises one path of FromConfig: app has an address with a port, echo an
// address without one, wiki only aliases and a fake address, and bare a fake address alone. In
// wiki the address alias stands first, so the search for a real name has something to skip.
const char kSettings[] = R"(signing_key = 0123456789abcdef0123
fake_ip_subnet = 100.80.0.0/16
[oauth]
callback_ports = 8000
authorize_listen = 127.0.0.1:0
[gateway gw1]
address = 127.0.0.1:3443
[destination app]
aliases = app.corp.internal, 10.77.0.5
fake_ip = 100.80.0.10
address = 127.0.0.1:8080
gateways = gw1
[destination echo]
aliases = echo.corp.internal
fake_ip = 100.80.0.12
address = 127.0.0.1
[destination wiki]
aliases = 10.9.9.9, wiki.corp.internal
fake_ip = 100.80.0.13
[destination bare]
fake_ip = 100.80.0.14
)";

// Parses anew on each call, so entries that one test adds do not reach another.
Routes fromSettings() {
  auto cfg = controller::ParseConfig(kSettings, "gw.conf");
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return Routes::FromConfig(*cfg);
}

struct Case {
  std::string host, port;
  std::optional<std::string> want;
};

void check(const Routes& r, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(r.Target(c.host, c.port), c.want) << c.host << " port " << c.port;
  }
}

TEST(Routes, DestinationsOfTheSettingsLeadToTheirAddress) {
  check(fromSettings(), {
                            {"100.80.0.10", "80", "127.0.0.1:8080"},
                            {"::ffff:100.80.0.10", "80", "127.0.0.1:8080"},
                            {"app.corp.internal", "443", "127.0.0.1:8080"},
                            {"APP.Corp.Internal.", "80", "127.0.0.1:8080"},
                            {"10.77.0.5", "22", "127.0.0.1:8080"},
                            // An address without a port keeps the one asked for.
                            {"100.80.0.12", "7", "127.0.0.1:7"},
                            {"echo.corp.internal", "53", "127.0.0.1:53"},
                            // Without an address the fake one leads to the first name.
                            {"100.80.0.13", "80", "wiki.corp.internal:80"},
                            {"wiki.corp.internal", "80", "wiki.corp.internal:80"},
                            {"10.9.9.9", "80", "10.9.9.9:80"},
                            // Anything else is dialled as asked.
                            {"example.org", "443", "example.org:443"},
                            {"10.1.1.1", "22", "10.1.1.1:22"},
                            {"2001:db8::1", "443", "[2001:db8::1]:443"},
                        });
}

TEST(Routes, FakeAddressesThatLeadNowhereAreNeverDialled) {
  auto r = fromSettings();
  // The name has an entry, but its target lies in the fake subnet, so refusal must look at the end
  // of the chain and not at the host asked for.
  r.Add("lost.corp.internal", "100.80.0.77");
  check(r, {
               {"100.80.0.14", "80", std::nullopt},  // a destination without names or address
               {"100.80.0.99", "80", std::nullopt},  // none of the controller's
               {"::ffff:100.80.200.1", "443", std::nullopt},
               {"lost.corp.internal", "80", std::nullopt},
               {"100.81.0.1", "80", "100.81.0.1:80"},  // outside the subnet
           });
}

TEST(Routes, CommandLineEntriesOverrideAndChain) {
  auto r = fromSettings();
  r.Add("wiki.corp.internal", "127.0.0.1:9000");
  r.Add("APP.corp.internal", "127.0.0.2");
  r.Add("a.corp.internal", "b.corp.internal");
  r.Add("b.corp.internal", "a.corp.internal");
  check(r, {
               {"100.80.0.13", "80", "127.0.0.1:9000"},  // fake address, then its name
               {"app.corp.internal", "80", "127.0.0.2:80"},
               {"100.80.0.10", "80", "127.0.0.1:8080"},  // the fake address keeps the settings' entry
           });
  // A loop among names ends; where it ends does not matter.
  auto looped = r.Target("a.corp.internal", "80");
  ASSERT_TRUE(looped.has_value());
  EXPECT_TRUE(*looped == "a.corp.internal:80" || *looped == "b.corp.internal:80") << *looped;
}

TEST(Routes, WithoutSettingsOnlyTheCommandLineCounts) {
  // A default table has no fake subnet, so no address can be refused.
  Routes r;
  r.Add("app.corp.internal", "127.0.0.1:8080");
  check(r, {
               {"app.corp.internal", "80", "127.0.0.1:8080"},
               {"100.80.0.10", "80", "100.80.0.10:80"},  // no fake subnet known
           });
}

}  // namespace
}  // namespace sandbox::gateway

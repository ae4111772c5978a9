/*
 * Checks on the running machine's own settings that the read succeeds, the port is 53 and each
 * listed server parses as a bare IP address; an empty list passes too.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "dns/sysconfig.h"

namespace {

TEST(SystemDnsConfig, ServersAreAddressesWithoutPort) {
  auto cfg = dns::ReadSystemDnsConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Port, "53");
  for (const auto& s : cfg->Servers) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(s, ec);
    EXPECT_FALSE(ec) << "not an address: " << s;
    // Site-local IPv6 servers (fec0::/10) are left out.
    if (!ec && a.is_v6()) {
      EXPECT_FALSE(a.to_v6().is_site_local()) << s;
    }
  }
}

}  // namespace

/*
 * Checks the address arithmetic, the prefix bounds, the port search and the host:port helpers. The
 * port test opens real loopback listeners and drives the coroutine to its end with
 * runtime::BlockOn; the others are plain calls on fixed values.
 */
#include "utils/nets/nets.h"

#include <gtest/gtest.h>

#include "utils/runtime/runtime.h"

namespace {

namespace asio = boost::asio;

TEST(Nets, AddressArithmetic) {
  struct Case {
    const char* addr;
    int64_t n;
    const char* want;  // empty: error
    const char* err;
  } cases[] = {
      {"10.0.0.0", 1, "10.0.0.1", ""},
      {"10.0.0.255", 1, "10.0.1.0", ""},
      {"10.0.1.0", -1, "10.0.0.255", ""},
      {"255.255.255.255", 1, "", "ip out of range"},
      {"0.0.0.0", -1, "", "ip out of range"},
      {"0.0.0.0", 4294967295, "255.255.255.255", ""},
      {"0.0.0.0", 4294967296, "", "ip out of range"},
      {"fd00::ffff", 1, "fd00::1:0", ""},
      {"::", -1, "", "ip out of range"},
      {"::", INT64_MIN, "", "ip out of range"},
  };
  for (const auto& c : cases) {
    auto r = nets::AddrIncrement(asio::ip::make_address(c.addr), c.n);
    if (*c.want) {
      ASSERT_TRUE(r.ok()) << c.addr << " + " << c.n;
      EXPECT_EQ(r->to_string(), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.addr << " + " << c.n;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A /30 spans four addresses, so step 3 reaches the last one and step 4 leaves the prefix.
TEST(Nets, PrefixIncrementStaysInsideThePrefix) {
  auto p = nets::ParsePrefix("10.0.0.0/30");
  ASSERT_TRUE(p);
  EXPECT_EQ(nets::PrefixIncrement(*p, 3)->to_string(), "10.0.0.3");
  EXPECT_EQ(nets::PrefixIncrement(*p, 4).error().Message(), "ip out of cidr range");
  auto big = nets::ParsePrefix("198.18.0.0/15");
  EXPECT_EQ(nets::PrefixIncrement(*big, 100)->to_string(), "198.18.0.100");
  // A /26 spans steps 0 to 63, so the step of 100 that fits the /15 above fails here.
  auto small = nets::ParsePrefix("198.18.0.0/26");
  EXPECT_FALSE(nets::PrefixIncrement(*small, 100).ok());
  EXPECT_FALSE(nets::ParsePrefix("10.0.0.0"));
  EXPECT_FALSE(nets::ParsePrefix("10.0.0.0/33"));
  EXPECT_FALSE(nets::ParsePrefix("junk/8"));
  EXPECT_EQ(nets::ParsePrefix("10.1.2.3/8")->String(), "10.1.2.3/8");
}

TEST(Nets, ListenFreeLocalhostPortSkipsTakenPorts) {
  // Candidate 0 gets a port from the system, so the test depends on no fixed number. first must
  // stay alive, since its acceptor is what keeps the port taken.
  auto first = runtime::BlockOn(nets::ListenFreeLocalhostPort({0}));
  ASSERT_TRUE(first.ok());
  int taken = first->port;
  ASSERT_GT(taken, 0);
  // The taken port is skipped; with nothing else to try the call fails.
  auto none = runtime::BlockOn(nets::ListenFreeLocalhostPort({taken}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no free port in range to listen");
  // Free the port and try it again after the taken one.
  first->acceptor->close();
  // With the listener closed, the same candidate must pass both the probe and the bind.
  auto second = runtime::BlockOn(nets::ListenFreeLocalhostPort({taken}));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->port, taken);
}

TEST(Nets, SplitAndJoinHostPort) {
  EXPECT_EQ(nets::SplitHostPort("127.0.0.1:5300"), (std::pair<std::string, std::string>{"127.0.0.1", "5300"}));
  EXPECT_EQ(nets::SplitHostPort("[::1]:53"), (std::pair<std::string, std::string>{"::1", "53"}));
  EXPECT_FALSE(nets::SplitHostPort("127.0.0.1"));
  // Without brackets the last colon could belong to the address, so the text is refused rather
  // than split.
  EXPECT_FALSE(nets::SplitHostPort("::1"));
  EXPECT_EQ(nets::JoinHostPort("::1", "53"), "[::1]:53");
  EXPECT_EQ(nets::JoinHostPort("example.org", "80"), "example.org:80");
}

}  // namespace

/*
 * Pins the exact SDDL text for two different accounts and for one used twice, and checks that a
 * malformed SID is refused in either argument position.
 */
#include "ipcs/sddl.h"

#include <gtest/gtest.h>

namespace ipcs {
namespace {

TEST(PipeSddl, AdmitsTheChildAndTheLauncherAndNoNetworkLogon) {
  const std::string child = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1002";
  EXPECT_EQ(PipeSddl(child, user).value(), "D:P(D;;GA;;;NU)(A;;GA;;;" + child + ")(A;;GA;;;" + user + ")");
  EXPECT_EQ(PipeSddl(child, child).value(), "D:P(D;;GA;;;NU)(A;;GA;;;" + child + ")") << "one ACE for one account";
}

TEST(PipeSddl, RefusesWhatIsNotASid) {
  const std::string good = "S-1-5-18";
  // "S-1--5" has a hyphen with no digit before it; the entry with parentheses would, if pasted in,
  // grant Everyone full access.
  for (std::string bad : {"", "S-1-", "S-1-5-", "S-1--5", "s-1-5-18", "S-1-5-18)(A;;GA;;;WD", "WD", "S-1-5-18 ",
                          "S-2-5-18"}) {
    EXPECT_FALSE(IsSidText(bad)) << bad;
    EXPECT_FALSE(PipeSddl(good, bad).ok()) << bad;
    EXPECT_FALSE(PipeSddl(bad, good).ok()) << bad;
  }
  EXPECT_TRUE(IsSidText(good));
}

}  // namespace
}  // namespace ipcs

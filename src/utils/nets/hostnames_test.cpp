/*
 * Checks both canonical forms against one table, and the comparison on pairs that differ in case,
 * dots, length or a neighbouring character.
 */
#include "utils/nets/hostnames.h"

#include <gtest/gtest.h>

namespace {

TEST(Hostnames, CanonicalFormAndComparison) {
  struct Case {
    std::string_view host;
    std::string_view canonical;
  } cases[] = {
      {"app.corp.internal", "app.corp.internal"},
      {"APP.CORP.INTERNAL", "app.corp.internal"},
      {"aPp.CoRp.InTeRnAl.", "app.corp.internal"},
      {"app.corp.internal..", "app.corp.internal."},  // one dot only: ".." is no fully qualified name
      {".", ""},
      {"", ""},
      {"10.0.0.1", "10.0.0.1"},
      {"FD00::A", "fd00::a"},
      {"\xC3\x84pp.corp", "\xC3\x84pp.corp"},  // bytes outside ASCII are compared as they are
      {"Z@[`", "z@[`"},                        // only A-Z fold, not their neighbours
  };
  for (const auto& c : cases) {
    std::string scratch;
    EXPECT_EQ(nets::CanonicalHost(c.host, scratch), c.canonical) << c.host;
    EXPECT_EQ(nets::CanonicalHost(c.host), c.canonical) << c.host;
  }
  EXPECT_TRUE(nets::SameHost("APP.corp.Internal.", "app.corp.internal"));
  EXPECT_TRUE(nets::SameHost("app.corp.internal.", "App.Corp.Internal."));
  EXPECT_FALSE(nets::SameHost("app.corp.internal", "app.corp.interna"));
  // Only one of the two dots is removed, so "internal" is compared with "internal." and differs.
  EXPECT_FALSE(nets::SameHost("app.corp.internal", "app.corp.internal.."));
  // '@' and '`' are 32 apart, just like 'A' and 'a', so folding by flipping a bit without a range
  // check would wrongly match them.
  EXPECT_FALSE(nets::SameHost("a@b", "a`b"));
}

}  // namespace

/*
 * Runs CheckPipeServer over a table of server tokens and own SIDs and compares acceptance with the
 * expected result.
 */
#include "ipcs/pipe_trust.h"

#include <gtest/gtest.h>

namespace ipcs {
namespace {

TEST(CheckPipeServer, OnlyTheElevatedOwnAccountOrLocalSystem) {
  const std::string own = "S-1-5-21-1004336348-1177238915-682003330-1001";
  // Differs from own in the last number only, so a comparison of less than the whole SID would
  // show.
  const std::string other = "S-1-5-21-1004336348-1177238915-682003330-1002";
  struct Case {
    PipeServerToken server;
    std::string ownSid;
    bool trusted;
  };
  // The last row has equal, empty SIDs and elevation, so only the check of ownSid refuses it.
  const Case cases[] = {
      {{own, true}, own, true},
      {{own, false}, own, false},  // a squatter of the same user
      {{other, true}, own, false},
      {{other, false}, own, false},
      {{kLocalSystemSid, false}, own, true},
      {{kLocalSystemSid, true}, own, true},
      {{"S-1-5-19", true}, own, false},  // LocalService is not LocalSystem
      {{"", true}, own, false},
      {{own, true}, "", false},  // an own account unknown trusts nothing
      {{"", true}, "", false},
  };
  for (const auto& c : cases) {
    auto err = CheckPipeServer(c.server, c.ownSid);
    EXPECT_EQ(!err, c.trusted) << c.server.sid << " elevated=" << c.server.elevated << " own=" << c.ownSid << ": "
                               << err.Message();
  }
}

}  // namespace
}  // namespace ipcs

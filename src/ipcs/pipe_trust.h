// Which process the parent accepts at the server end of the child's pipe.
// Anyone may create a pipe of that name before the child does; talking to
// such a squatter would hand it the VPN's commands and let it answer for the
// child. Portable so that the rule is tested where the pipe cannot be.
#pragma once

#include <string>

#include "utils/errors/errors.h"

namespace ipcs {

inline constexpr char kLocalSystemSid[] = "S-1-5-18";

// What the server process's token says.
struct PipeServerToken {
  std::string sid;  // the token user, as SID text
  bool elevated = false;
};

// No error when the server is an elevated process of the parent's own
// account (ownSid) or runs as LocalSystem; otherwise why not.
errors::Error CheckPipeServer(const PipeServerToken& server, const std::string& ownSid);

}  // namespace ipcs

/*
 * Judges a pipe server by its account and elevation; the first rule that settles the case decides,
 * and a refusal carries its reason.
 */
#include "ipcs/pipe_trust.h"

#include "ipcs/sddl.h"

namespace ipcs {

errors::Error CheckPipeServer(const PipeServerToken& server, const std::string& ownSid) {
  // Comes first, so that two empty SIDs cannot pass as equal below.
  if (!IsSidText(ownSid)) return errors::Error::New("own account unknown: \"" + ownSid + "\"");
  if (server.sid == kLocalSystemSid) return {};
  if (server.sid != ownSid) return errors::Error::New("the server runs as another account (" + server.sid + ")");
  if (!server.elevated) return errors::Error::New("the server runs as this user without elevation");
  return {};
}

}  // namespace ipcs

// The security descriptor of the child's named pipe, as SDDL text. Portable
// so that the rule is tested where the pipe cannot be.
#pragma once

#include <string>

#include "utils/errors/errors.h"

namespace ipcs {

// Whether text is a SID in string form ("S-1-5-21-...").
bool IsSidText(const std::string& text);

// A protected DACL that denies network logons and gives full access to the
// child's own account and to the launching account (once when they are the
// same). Fails on anything that is not a SID, so that no text can add ACEs.
errors::Result<std::string> PipeSddl(const std::string& ownSid, const std::string& launcherSid);

}  // namespace ipcs

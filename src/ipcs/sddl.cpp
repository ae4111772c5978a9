/*
 * Checks account strings and pastes them into SDDL text; after the fixed prefix only digits and
 * single hyphens pass, so no parenthesis can open another ACE.
 */
#include "ipcs/sddl.h"

#include <cctype>

namespace ipcs {

bool IsSidText(const std::string& text) {
  if (text.rfind("S-1-", 0) != 0 || text.size() > 184) return false;
  bool digit = false;
  for (size_t i = 4; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isdigit(c)) {
      digit = true;
    } else if (c == '-' && digit) {
      // Clearing the flag makes a second hyphen fail, and a trailing one too, as "S-1-5-" returns
      // false.
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

errors::Result<std::string> PipeSddl(const std::string& ownSid, const std::string& launcherSid) {
  for (const auto* sid : {&ownSid, &launcherSid}) {
    if (!IsSidText(*sid)) return errors::Error::New("not a sid: \"" + *sid + "\"");
  }
  std::string sddl = "D:P(D;;GA;;;NU)(A;;GA;;;" + ownSid + ")";
  if (launcherSid != ownSid) sddl += "(A;;GA;;;" + launcherSid + ")";
  return sddl;
}

}  // namespace ipcs

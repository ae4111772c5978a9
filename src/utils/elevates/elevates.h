// Elevation: whether this process holds administrator rights, and starting a
// program with them.
#pragma once

#include <string>
#include <vector>

#include "utils/errors/errors.h"

namespace elevates {

// True when the process may change the machine's network settings: on
// Windows an enabled membership of the built-in Administrators group (an
// unelevated administrator under UAC gets false); on Linux effective uid 0
// or CAP_NET_ADMIN in the effective set. A failed check is logged ("failed to
// check is elevated") and answers false.
bool IsElevated();

// Starts exe with args elevated (Windows "runas" with a hidden window in the
// current directory; Linux pkexec) and returns as soon as the program was
// started, without waiting for it. A refused or failed start is the error.
errors::Error RunAsAdmin(const std::string& exe, const std::vector<std::string>& args);

namespace testing {
// Linux: the program that performs the elevation (pkexec by default).
void SetElevator(std::string program);
}  // namespace testing

}  // namespace elevates

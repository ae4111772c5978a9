// The Windows certificate stores, read without OpenSSL.
#pragma once

#include <string>
#include <vector>

#include "utils/errors/errors.h"

namespace certpool {

// Windows only: the DER encodings of the ROOT store's certificates that the
// Disallowed store does not hold.
errors::Result<std::vector<std::string>> TrustedRootsDer();

}  // namespace certpool

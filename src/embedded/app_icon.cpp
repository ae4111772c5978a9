#include "embedded/app_icon.h"

namespace embedded {

// Interim: no artwork yet.
std::string_view AppIconIco() { return {}; }

}  // namespace embedded

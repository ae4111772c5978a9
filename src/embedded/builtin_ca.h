// The CA certificate trusted in addition to the system roots for the
// controller and gateway connections (PEM text).
#pragma once

#include <string_view>

namespace embedded {

std::string_view BuiltinCaPem();

}  // namespace embedded

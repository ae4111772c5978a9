// The application icon as an ICO file (the page's favicon and the tray icon).
#pragma once

#include <string_view>

namespace embedded {

std::string_view AppIconIco();

}  // namespace embedded

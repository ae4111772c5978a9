// The dashboard page: one self-contained HTML document served at "/".
#pragma once

#include <string_view>

namespace embedded {

std::string_view DashboardPageHtml();

}  // namespace embedded

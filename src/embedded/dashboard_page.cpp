#include "embedded/dashboard_page.h"

namespace embedded {

// Interim document until the page build is wired in.
std::string_view DashboardPageHtml() {
  static constexpr char kHtml[] =
      "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>翎渡</title></head>"
      "<body></body></html>";
  return kHtml;
}

}  // namespace embedded

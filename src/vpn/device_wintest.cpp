#include <gtest/gtest.h>

#include "vpn/device_windows.h"

namespace {

TEST(Wintun, AMissingLibraryIsAClearError) {
  // The test program's folder holds no wintun.dll, and one on the search path
  // must not be used either.
  auto dev = vpn::detail::OpenWintun("varnell");
  ASSERT_FALSE(dev.ok());
  const std::string text = dev.error().Message();
  EXPECT_NE(text.find("load "), std::string::npos) << text;
  EXPECT_NE(text.find("wintun.dll"), std::string::npos) << text;
}

}  // namespace

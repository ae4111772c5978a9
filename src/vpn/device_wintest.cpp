#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>
#include <vector>

#include "utils/execs/win_text.h"
#include "vpn/device_windows.h"
#include "vpn/platform.h"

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

// The adapter is found by its name in the system's adapter list; its LUID
// names the same interface the list gives.
TEST(AdapterListing, FindsAnAdapterByNameAndNoOther) {
  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), ULONG(ERROR_BUFFER_OVERFLOW));
  std::vector<char> buf(size);
  auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size), ULONG(NO_ERROR));
  auto platform = vpn::NewSystemPlatform();
  int checked = 0;
  for (auto* a = list; a; a = a->Next) {
    if (!a->FriendlyName || !a->IfIndex) continue;
    const std::string name = execs::Narrow(a->FriendlyName);
    SCOPED_TRACE(name);
    auto luid = platform->InterfaceLuid(name);
    ASSERT_TRUE(luid.ok()) << luid.error().Message();
    NET_LUID l;
    l.Value = *luid;
    NET_IFINDEX index = 0;
    ASSERT_EQ(ConvertInterfaceLuidToIndex(&l, &index), DWORD(NO_ERROR));
    EXPECT_EQ(index, a->IfIndex);
    ++checked;
  }
  EXPECT_GT(checked, 0);
  auto none = platform->InterfaceLuid("no such adapter");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "interface no such adapter not found");
}

}  // namespace

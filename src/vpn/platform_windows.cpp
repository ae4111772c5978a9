// Windows: Wintun and the IP Helper API on the adapter found by its name.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// After windows.h, which they need.
#include <iphlpapi.h>
#include <netioapi.h>
#include <objbase.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logging/log.h"
#include "utils/execs/execs.h"
#include "utils/execs/win_text.h"
#include "vpn/device_windows.h"
#include "vpn/firewall.h"
#include "vpn/platform.h"

namespace vpn {

// Sets up a Wintun adapter through the IP Helper API. InterfaceLuid finds the adapter by its
// friendly name and returns its LUID, which the address, DNS, interface and route methods take as
// `nic`. The class holds no state, so each call builds its row afresh or reads it from the system.
// Windows status codes become errors through winError; where an object that already exists, or is
// already gone, serves the purpose, that code counts as success.
const char* const kTunName = "Varnell";
const std::chrono::seconds kTimeWait{120};

namespace {

// Takes the code as an argument because most of the calls here return their status directly
// instead of setting the thread's last error.
errors::Error winError(const std::string& what, DWORD code) {
  return errors::Error::New(what + ": " + execs::WindowsErrorText(code));
}

// SetInterfaceDnsSettings (Windows 10 2004 and later) is not declared by
// the cross compiler's headers: its types by value, resolved at run time.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsInterfaceSettingsVersion1 = 1;
// Each bit tells the call which member to apply. Members whose bit is clear are ignored, so the
// rest of the structure can stay zeroed.
constexpr ULONG64 kDnsSettingNameServer = 0x0002;
constexpr ULONG64 kDnsSettingSearchList = 0x0004;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID iface, const DnsInterfaceSettings* settings);

// Parses an address text into a SOCKADDR_INET; false when it is none.
bool parse(const std::string& text, SOCKADDR_INET& out) {
  // Zeroing first leaves port, flow info and scope id at 0, as only the address and family are
  // filled in below. On false the family stays AF_UNSPEC.
  std::memset(&out, 0, sizeof out);
  if (InetPtonA(AF_INET, text.c_str(), &out.Ipv4.sin_addr) == 1) {
    out.si_family = AF_INET;
    return true;
  }
  if (InetPtonA(AF_INET6, text.c_str(), &out.Ipv6.sin6_addr) == 1) {
    out.si_family = AF_INET6;
    return true;
  }
  return false;
}

// Fallback for systems without SetInterfaceDnsSettings: writes the same two settings as strings
// under the interface's own Tcpip key. The search list is written only if the server was, and a
// failure there leaves the new server in place.
errors::Error setDnsRegistry(const GUID& guid, const std::wstring& server, const std::wstring& domain) {
  // A GUID in braces takes 38 characters and a terminator, so 64 is ample.
  wchar_t guidText[64];
  if (StringFromGUID2(guid, guidText, 64) == 0) return errors::Error::New("format interface guid");
  std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + guidText;
  HKEY h = nullptr;
  LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h);
  if (st != ERROR_SUCCESS) return winError("open interface registry key", static_cast<DWORD>(st));
  auto set = [&](const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  };
  st = set(L"NameServer", server);
  if (st == ERROR_SUCCESS) st = set(L"SearchList", domain);
  // Closed before the status is looked at, so that success and failure both release the key.
  RegCloseKey(h);
  if (st != ERROR_SUCCESS) return winError("set interface dns", static_cast<DWORD>(st));
  return {};
}

class WindowsPlatform final : public TunPlatform {
 public:
  errors::Result<std::shared_ptr<Device>> OpenDevice(const std::string& name) override {
    return detail::OpenWintun(name);
  }

  errors::Result<uint64_t> InterfaceLuid(const std::string& name) override {
    ULONG size = 16 * 1024;
    std::vector<uint8_t> buf;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the size it needs into `size`, and the next round grows the
    // buffer to it. Adapters can appear between two calls, hence several tries; a fourth overflow
    // is reported as an error.
    for (int i = 0; i < 4 && r == ERROR_BUFFER_OVERFLOW; ++i) {
      buf.resize(size);
      r = GetAdaptersAddresses(AF_UNSPEC,
                               GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                               nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (r != NO_ERROR) return winError("list adapters", r);
    const std::wstring want = execs::Widen(name);
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      // The comparison is exact, including case.
      if (a->FriendlyName == nullptr || want != a->FriendlyName) continue;
      NET_LUID luid{};
      // IfIndex is 0 when IPv4 is not enabled on the adapter; the IPv6 index then identifies it.
      const NET_IFINDEX index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
      if (DWORD e = ConvertInterfaceIndexToLuid(index, &luid); e != NO_ERROR)
        return winError("interface index to luid", e);
      return static_cast<uint64_t>(luid.Value);
    }
    return errors::Error::New("interface " + name + " not found");
  }

  errors::Error SetUnicastAddress(uint64_t nic, const std::string& ip, int prefixLength) override {
    SOCKADDR_INET addr;
    if (!parse(ip, addr)) return errors::Error::New("ParseAddr(\"" + ip + "\"): unable to parse IP");
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (DWORD e = GetUnicastIpAddressTable(AF_UNSPEC, &table); e != NO_ERROR)
      return winError("list unicast addresses", e);
    // Removes each address of both families from this adapter, even one equal to the new address.
    // The table is a snapshot, so deleting does not shift the rows, and an entry that has vanished
    // since then (ERROR_NOT_FOUND) is no failure.
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      auto& row = table->Table[i];
      if (row.InterfaceLuid.Value != nic) continue;
      if (DWORD e = DeleteUnicastIpAddressEntry(&row); e != NO_ERROR && e != ERROR_NOT_FOUND) {
        // The table is allocated by the system, so this early return has to free it as well.
        FreeMibTable(table);
        return winError("delete unicast address", e);
      }
    }
    FreeMibTable(table);
    MIB_UNICASTIPADDRESS_ROW row;
    // Fills in defaults such as the lifetimes, so it has to run before the fields are set or it
    // would overwrite them.
    InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = nic;
    row.Address = addr;
    row.OnLinkPrefixLength = static_cast<UINT8>(prefixLength);
    // Enters the address as already preferred, not as tentative.
    row.DadState = IpDadStatePreferred;
    if (DWORD e = CreateUnicastIpAddressEntry(&row); e != NO_ERROR && e != ERROR_OBJECT_ALREADY_EXISTS)
      return winError("create unicast address", e);
    return {};
  }

  errors::Error SetDns(uint64_t nic, const std::string& server, const std::string& domain) override {
    NET_LUID luid;
    luid.Value = nic;
    GUID guid;
    // Both ways of setting DNS below identify the interface by GUID, not by LUID.
    if (DWORD e = ConvertInterfaceLuidToGuid(&luid, &guid); e != NO_ERROR) return winError("luid to guid", e);
    std::wstring wserver = execs::Widen(server), wdomain = execs::Widen(domain);
    // Takes no reference on the module, so there is nothing to free afterwards.
    HMODULE iphlp = GetModuleHandleW(L"iphlpapi.dll");
    SetInterfaceDnsSettingsFn setDns = nullptr;
    if (iphlp != nullptr) {
      setDns = reinterpret_cast<SetInterfaceDnsSettingsFn>(
          reinterpret_cast<void*>(GetProcAddress(iphlp, "SetInterfaceDnsSettings")));
    }
    // The export is missing before Windows 10 2004; the registry takes its place.
    if (setDns == nullptr) return setDnsRegistry(guid, wserver, wdomain);
    DnsInterfaceSettings s{};
    s.Version = kDnsInterfaceSettingsVersion1;
    s.Flags = kDnsSettingNameServer | kDnsSettingSearchList;
    // The structure only borrows these buffers, so both strings have to live until setDns returns.
    s.NameServer = wserver.data();
    s.SearchList = wdomain.data();
    if (DWORD e = setDns(guid, &s); e != NO_ERROR) return winError("set interface dns settings", e);
    return {};
  }

  // Reads the current row, changes some fields and writes it back, so that settings not named here
  // keep their values. Only the IPv4 side of the interface is touched.
  errors::Error ConfigureInterface(uint64_t nic) override {
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid.Value = nic;
    if (DWORD e = GetIpInterfaceEntry(&row); e != NO_ERROR) return winError("get ip interface", e);
    row.RouterDiscoveryBehavior = RouterDiscoveryDisabled;
    // With no duplicate-address probes sent, a new address need not wait for them.
    row.DadTransmits = 0;
    row.ManagedAddressConfigurationSupported = FALSE;
    row.OtherStatefulConfigurationSupported = FALSE;
    row.NlMtu = static_cast<ULONG>(kTunMtu);
    // SetIpInterfaceEntry refuses an IPv4 row whose site prefix length is
    // not 0, which GetIpInterfaceEntry may report.
    row.SitePrefixLength = 0;
    if (DWORD e = SetIpInterfaceEntry(&row); e != NO_ERROR) return winError("set ip interface", e);
    return {};
  }

  errors::Error AllowListener(uint64_t, const std::string& localIp) override {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // A return equal to the buffer size means the path was cut short; a truncated path would give
    // a rule for the wrong program.
    if (n == 0 || n >= MAX_PATH) return winError("locate executable", GetLastError());
    auto cmds = FirewallAllowCommands(execs::Narrow(std::wstring(exe, n)), localIp);
    // The delete fails when there is no rule yet; only the add counts.
    (void)execs::RunCommands({cmds[0]}, true);
    // cmds[0] deletes the old rule and cmds[1] adds the new one. Running the delete first keeps
    // repeated starts from piling up rules.
    return execs::RunCommands({cmds[1]}, true);
  }

  errors::Error AddRoute(uint64_t nic, const std::string& ip, int metric) override {
    MIB_IPFORWARD_ROW2 row;
    if (auto err = routeRow(nic, ip, metric, row)) return err;
    // A route that is already there counts as added, so the call can be repeated.
    if (DWORD e = CreateIpForwardEntry2(&row); e != NO_ERROR && e != ERROR_OBJECT_ALREADY_EXISTS)
      return winError("add route " + ip, e);
    return {};
  }

  errors::Error DeleteRoute(uint64_t nic, const std::string& ip, int metric) override {
    MIB_IPFORWARD_ROW2 row;
    if (auto err = routeRow(nic, ip, metric, row)) return err;
    // Unlike AddRoute, this has no tolerated code: deleting a route that does not exist returns an
    // error.
    if (DWORD e = DeleteIpForwardEntry2(&row); e != NO_ERROR) return winError("delete route " + ip, e);
    return {};
  }

  void FlushDnsCache() override { (void)execs::RunCommands({{"ipconfig", "/flushdns"}}, false); }

 private:
  // Builds the row for both adding and deleting, so that the two agree on interface, prefix and
  // next hop, by which Windows finds the entry to delete.
  static errors::Error routeRow(uint64_t nic, const std::string& ip, int metric, MIB_IPFORWARD_ROW2& row) {
    SOCKADDR_INET dst;
    if (!parse(ip, dst)) return errors::Error::New("ParseAddr(\"" + ip + "\"): unable to parse IP");
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid.Value = nic;
    row.DestinationPrefix.Prefix = dst;
    row.DestinationPrefix.PrefixLength = dst.si_family == AF_INET ? 32 : 128;
    // Next hop 0.0.0.0 (or ::): on-link.
    std::memset(&row.NextHop, 0, sizeof row.NextHop);
    // The family has to be set again after the zeroing and match the destination's, or the row is
    // invalid.
    row.NextHop.si_family = dst.si_family;
    row.Metric = static_cast<ULONG>(metric);
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    return {};
  }
};

}  // namespace

// The options are ignored, since Wintun is opened by adapter name and needs no device path.
std::shared_ptr<TunPlatform> NewSystemPlatform(PlatformOptions) { return std::make_shared<WindowsPlatform>(); }

}  // namespace vpn

/*
 * Reads the DNS servers configured on the machine's network adapters through the IP Helper API.
 * ReadSystemDnsConfig gets the adapter list from adapterAddresses as one raw buffer, walks its
 * linked records in place and turns the usable addresses into text without a port. When the call
 * fails, the error carries the text systemMessage finds for the Windows code; an empty list is a
 * success with no servers.
 */
#include "dns/sysconfig.h"

// winsock2 must come before windows.h, and windows.h before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdio>
#include <vector>

namespace dns {

namespace {

constexpr ULONG kIncludePrefix = 0x10;  // GAA_FLAG_INCLUDE_PREFIX
constexpr ULONG kFirstBufferSize = 15000;

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text != nullptr) {
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L'.')) --n;
    // The first call only measures. Because n is passed explicitly, len counts no terminating NUL
    // and out gets exactly the text's bytes.
    int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len > 0 ? len : 0));
    if (len > 0)
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

// The adapter list, or the call's failure. The buffer grows only while the
// call asks for more room than the last buffer had, so a call that keeps
// failing cannot loop.
errors::Result<std::vector<unsigned char>> adapterAddresses() {
  ULONG size = kFirstBufferSize;
  for (;;) {
    std::vector<unsigned char> buf(size);
    // The call overwrites asked with the size it needs, so size must keep what this attempt really
    // had for the comparison below.
    ULONG asked = size;
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, kIncludePrefix, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &asked);
    if (rc == ERROR_SUCCESS) {
      if (asked == 0) buf.clear();
      return buf;
    }
    if (rc == ERROR_BUFFER_OVERFLOW && asked > size) {
      size = asked;
      continue;
    }
    return errors::Error::New("getadaptersaddresses: " + systemMessage(rc));
  }
}

std::string ipv4Text(const sockaddr_in* sa) {
  const auto* b = reinterpret_cast<const unsigned char*>(&sa->sin_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

errors::Result<SystemDnsConfig> ReadSystemDnsConfig() {
  auto buf = adapterAddresses();
  if (!buf.ok()) return buf.error();
  SystemDnsConfig cfg;
  if (buf->empty()) return cfg;
  // The records and the addresses they point to lie inside buf, so it must outlive the walk.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr; a = a->Next) {
    for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      const sockaddr* sa = d->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        // A server set on two adapters is listed twice; duplicates are kept here.
        cfg.Servers.push_back(ipv4Text(reinterpret_cast<const sockaddr_in*>(sa)));
      } else if (sa->sa_family == AF_INET6) {
        const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const auto* b = reinterpret_cast<const unsigned char*>(&sa6->sin6_addr);
        // Site-local resolvers (fec0::/16 as Windows pre-configures them) are not usable.
        if (b[0] == 0xfe && b[1] == 0xc0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET6, &sa6->sin6_addr, text, sizeof text) != nullptr)
          cfg.Servers.emplace_back(text);
      }
    }
  }
  return cfg;
}

}  // namespace dns

// winsock2 must come before windows.h, and windows.h before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
// clang-format on

#include "utils/peerowner/peer_owner.h"

#include <cstring>
#include <memory>
#include <vector>

namespace peerowner {

namespace {

using boost::asio::ip::address;

errors::Error winError(const char* what, DWORD err) {
  return errors::Error::New(std::string("peer owner: ") + what + ": error " + std::to_string(err));
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// The table of every TCP connection with its owning process; it changes
// between the size query and the read, so the read is retried.
errors::Result<std::vector<char>> tcpTable(ULONG family) {
  std::vector<char> buf(16384);
  for (int i = 0; i < 8; ++i) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return winError("GetExtendedTcpTable", rc);
    buf.resize(size + 4096);
  }
  return errors::Error::New("peer owner: the TCP table keeps growing");
}

// The process owning the socket whose local end is `peer` and whose remote
// end is `us`: the other side of our accepted connection.
errors::Result<DWORD> owningPid(const address& us, unsigned short usPort, const address& peer,
                                unsigned short peerPort) {
  DWORD lport = htons(peerPort), rport = htons(usPort);
  if (us.is_v4()) {
    auto table = tcpTable(AF_INET);
    if (!table.ok()) return table.error();
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    auto ub = us.to_v4().to_bytes(), pb = peer.to_v4().to_bytes();
    DWORD uaddr, paddr;
    std::memcpy(&uaddr, ub.data(), 4);
    std::memcpy(&paddr, pb.data(), 4);
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (r.dwLocalAddr == paddr && (r.dwLocalPort & 0xffff) == lport && r.dwRemoteAddr == uaddr &&
          (r.dwRemotePort & 0xffff) == rport) {
        return r.dwOwningPid;
      }
    }
  } else {
    auto table = tcpTable(AF_INET6);
    if (!table.ok()) return table.error();
    auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    auto ub = us.to_v6().to_bytes(), pb = peer.to_v6().to_bytes();
    for (DWORD i = 0; i < t->dwNumEntries; ++i) {
      const auto& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, pb.data(), 16) == 0 && (r.dwLocalPort & 0xffff) == lport &&
          std::memcmp(r.ucRemoteAddr, ub.data(), 16) == 0 && (r.dwRemotePort & 0xffff) == rport) {
        return r.dwOwningPid;
      }
    }
  }
  return errors::Error::New("peer owner: no such connection on this machine");
}

// The user SID of a process's token.
errors::Result<std::vector<char>> userOf(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token.h)) return winError("OpenProcessToken", GetLastError());
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  if (size == 0) return winError("GetTokenInformation", GetLastError());
  std::vector<char> buf(size);
  if (!GetTokenInformation(token.h, TokenUser, buf.data(), size, &size)) {
    return winError("GetTokenInformation", GetLastError());
  }
  return buf;
}

PSID sidOf(std::vector<char>& tokenUser) { return reinterpret_cast<TOKEN_USER*>(tokenUser.data())->User.Sid; }

}  // namespace

errors::Result<Owner> FindOwner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote) {
  address la = detail::Unmapped(local.address());
  address ra = detail::Unmapped(remote.address());
  if (la.is_v4() != ra.is_v4()) return errors::Error::New("peer owner: endpoints of different families");
  auto pid = owningPid(la, local.port(), ra, remote.port());
  if (!pid.ok()) return pid.error();

  Handle process;
  process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  // Another account's process is usually closed to us: not ours.
  if (!process.h) return winError("OpenProcess", GetLastError());
  auto theirs = userOf(process.h);
  if (!theirs.ok()) return theirs.error();
  auto ours = userOf(GetCurrentProcess());
  if (!ours.ok()) return ours.error();

  Owner o;
  LPSTR text = nullptr;
  if (ConvertSidToStringSidA(sidOf(*theirs), &text)) {
    o.id = text;
    LocalFree(text);
  }
  o.trusted = EqualSid(sidOf(*theirs), sidOf(*ours)) != FALSE;
  return o;
}

}  // namespace peerowner

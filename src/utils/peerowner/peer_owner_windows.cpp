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

// The owners of both sockets of one loopback connection: the peer's (its
// local end is `peer`, its remote end `us`) and our accepted one.
struct Owners {
  bool found = false;
  DWORD peer = 0;
  bool foundOurs = false;
  DWORD ours = 0;
};

template <typename Row, typename Same>
void match(const Row& r, Same same, Owners& o) {
  if (same(r, true)) {
    o.found = true;
    o.peer = r.dwOwningPid;
  } else if (same(r, false)) {
    o.foundOurs = true;
    o.ours = r.dwOwningPid;
  }
}

errors::Result<Owners> owningPids(const address& us, unsigned short usPort, const address& peer,
                                  unsigned short peerPort) {
  Owners o;
  DWORD up = htons(usPort), pp = htons(peerPort);
  if (us.is_v4()) {
    auto table = tcpTable(AF_INET);
    if (!table.ok()) return table.error();
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    auto ub = us.to_v4().to_bytes(), pb = peer.to_v4().to_bytes();
    DWORD uaddr, paddr;
    std::memcpy(&uaddr, ub.data(), 4);
    std::memcpy(&paddr, pb.data(), 4);
    auto same = [&](const MIB_TCPROW_OWNER_PID& r, bool peerSide) {
      DWORD la = peerSide ? paddr : uaddr, ra = peerSide ? uaddr : paddr;
      DWORD lp = peerSide ? pp : up, rp = peerSide ? up : pp;
      return r.dwLocalAddr == la && (r.dwLocalPort & 0xffff) == lp && r.dwRemoteAddr == ra &&
             (r.dwRemotePort & 0xffff) == rp;
    };
    for (DWORD i = 0; i < t->dwNumEntries; ++i) match(t->table[i], same, o);
  } else {
    auto table = tcpTable(AF_INET6);
    if (!table.ok()) return table.error();
    auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
    auto ub = us.to_v6().to_bytes(), pb = peer.to_v6().to_bytes();
    auto same = [&](const MIB_TCP6ROW_OWNER_PID& r, bool peerSide) {
      const auto& la = peerSide ? pb : ub;
      const auto& ra = peerSide ? ub : pb;
      DWORD lp = peerSide ? pp : up, rp = peerSide ? up : pp;
      return std::memcmp(r.ucLocalAddr, la.data(), 16) == 0 && (r.dwLocalPort & 0xffff) == lp &&
             std::memcmp(r.ucRemoteAddr, ra.data(), 16) == 0 && (r.dwRemotePort & 0xffff) == rp;
    };
    for (DWORD i = 0; i < t->dwNumEntries; ++i) match(t->table[i], same, o);
  }
  if (!o.found) return errors::Error::New("peer owner: no such connection on this machine");
  return o;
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
  auto pids = owningPids(la, local.port(), ra, remote.port());
  if (!pids.ok()) return pids.error();
  // Our accepted socket is open in this process while we ask, so a system
  // that keeps owners names us for it; one that names nobody keeps none.
  // A peer named nobody while ours is named has gone: not trusted.
  if (pids->foundOurs && pids->ours == 0 && pids->peer == 0) {
    Owner o;
    o.unknowable = true;
    return o;
  }
  if (pids->peer == 0) return errors::Error::New("peer owner: the system names no process for the peer");

  Handle process;
  process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pids->peer);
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

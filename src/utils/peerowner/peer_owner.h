// Who is at the other end of a loopback TCP connection: the account that
// owns the peer's socket, found from the connection's two endpoints. The
// local API uses it as its second wall, after the per-run secret: a process
// of another account on the same machine gets nothing even if it learned the
// secret.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "utils/errors/errors.h"

namespace peerowner {

struct Owner {
  // The account as the system writes it: the uid in decimal on Linux, the
  // SID in text form on Windows.
  std::string id;
  // This process's own account, or on Linux root (which can read our
  // memory anyway).
  bool trusted = false;
  // The system keeps no owners of sockets at all, so it cannot tell (Wine
  // 8 names none, not even ours): `id` is empty and `trusted` false. Seen
  // from our own socket of the same connection, so a peer that has gone
  // does not look like it.
  bool unknowable = false;
};

// The owner of the socket at `remote` that is connected to our socket at
// `local` (the accepted connection's own endpoints). Fails when the socket
// cannot be found (the peer has gone, or is not on this machine) or the
// system refuses to say; callers treat a failure as untrusted.
errors::Result<Owner> FindOwner(const boost::asio::ip::tcp::endpoint& local,
                                const boost::asio::ip::tcp::endpoint& remote);

namespace detail {
// The systems keep a v4 connection to a v6 socket under its v4 addresses.
inline boost::asio::ip::address Unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}
}  // namespace detail

}  // namespace peerowner

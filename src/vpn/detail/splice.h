// A kernel pipe through which one direction of a relay moves bulk bytes
// from socket to socket without copying them through user space (Linux
// splice). Where the system has no such call Open gives nothing and the
// relay copies through a buffer as before.
#pragma once

#include <cstddef>
#include <memory>

namespace vpn::detail {

class SocketSplice {
 public:
  // nullptr when the system cannot splice or no pipe is to be had.
  static std::unique_ptr<SocketSplice> Open();
  virtual ~SocketSplice() = default;

  // Moves what the socket `from` holds now (up to the pipe's room) into the
  // pipe, without waiting. Returns the bytes moved, 0 at the end of the
  // stream, -1 with errno set (EAGAIN: nothing there now).
  virtual long In(int from) = 0;
  // Moves bytes from the pipe to the socket `to`, without waiting. Returns
  // the bytes moved, -1 with errno set (EAGAIN: the socket is full).
  virtual long Out(int to) = 0;
  // Bytes in the pipe, not yet out.
  virtual size_t Pending() const = 0;
};

}  // namespace vpn::detail

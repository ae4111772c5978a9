#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vpn/detail/splice.h"

namespace vpn::detail {

namespace {

// Room enough that one call moves what a loopback socket hands over at
// once; the pipe's pages are taken only while bytes sit in it.
constexpr int kPipeSize = 256 * 1024;

class LinuxSplice final : public SocketSplice {
 public:
  LinuxSplice(int r, int w, size_t room) : r_(r), w_(w), room_(room) {}
  ~LinuxSplice() override {
    ::close(r_);
    ::close(w_);
  }

  long In(int from) override {
    if (pending_ >= room_) {
      errno = EAGAIN;
      return -1;
    }
    for (;;) {
      ssize_t n = ::splice(from, nullptr, w_, nullptr, room_ - pending_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) pending_ += static_cast<size_t>(n);
      return static_cast<long>(n);
    }
  }

  long Out(int to) override {
    for (;;) {
      ssize_t n = ::splice(r_, nullptr, to, nullptr, pending_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) pending_ -= static_cast<size_t>(n);
      return static_cast<long>(n);
    }
  }

  size_t Pending() const override { return pending_; }

 private:
  const int r_, w_;
  const size_t room_;
  size_t pending_ = 0;
};

}  // namespace

std::unique_ptr<SocketSplice> SocketSplice::Open() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // A smaller pipe (the user's pipe pages used up) still works.
  int room = ::fcntl(p[1], F_SETPIPE_SZ, kPipeSize);
  if (room <= 0) room = ::fcntl(p[1], F_GETPIPE_SZ);
  if (room <= 0) {
    ::close(p[0]);
    ::close(p[1]);
    return nullptr;
  }
  return std::make_unique<LinuxSplice>(p[0], p[1], static_cast<size_t>(room));
}

}  // namespace vpn::detail

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plugin/client/streams.h"

namespace plugin::client {

namespace {

class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  errors::Result<size_t> Read(char* into, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, into, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return errors::Error::New(std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // A host that closed its end must give a write error, not the default
  // SIGPIPE death that would skip the orderly stop (sign-out, VPN teardown).
  // SIGPIPE is blocked on this thread for the write, and one raised by it is
  // taken off again before the mask is restored.
  errors::Error Write(const char* from, size_t n) override {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    errors::Error err;
    while (n > 0) {
      ssize_t put = ::write(fd_, from, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        if (e == EPIPE && !was_pending) {
          timespec zero{0, 0};
          while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
          }
        }
        err = errors::Error::New(std::string("write: ") + std::strerror(e));
        break;
      }
      from += put;
      n -= static_cast<size_t>(put);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteReader> NewStdinReader() { return NewFdReader(STDIN_FILENO); }
std::unique_ptr<ByteWriter> NewStdoutWriter() { return NewFdWriter(STDOUT_FILENO); }
std::unique_ptr<ByteReader> NewFdReader(int fd) { return std::make_unique<FdReader>(fd); }
std::unique_ptr<ByteWriter> NewFdWriter(int fd) { return std::make_unique<FdWriter>(fd); }

}  // namespace plugin::client

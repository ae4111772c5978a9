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
  errors::Error Write(const char* from, size_t n) override {
    while (n > 0) {
      ssize_t put = ::write(fd_, from, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errors::Error::New(std::string("write: ") + std::strerror(errno));
      }
      from += put;
      n -= static_cast<size_t>(put);
    }
    return errors::Error();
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

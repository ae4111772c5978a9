/*
 * Implements the blocking byte streams on Windows handles, for the standard streams and for C
 * runtime descriptors. The classes do not close their handle, so it must stay open as long as the
 * stream is used.
 */
#include <io.h>
#include <windows.h>

#include <string>

#include "plugin/client/streams.h"

namespace plugin::client {

namespace {

errors::Error lastError(const char* what) {
  return errors::Error::New(std::string(what) + ": Windows error " + std::to_string(GetLastError()));
}

class HandleReader final : public ByteReader {
 public:
  explicit HandleReader(HANDLE h) : h_(h) {}
  errors::Result<size_t> Read(char* into, size_t n) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit count. Without the cap a request of 0x100000000 bytes would be cast
    // to 0, and a read of 0 bytes means end of input to the caller.
    DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
    if (!ReadFile(h_, into, want, &got, nullptr)) {
      // The host closing its end of the pipe is the end of input.
      if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return lastError("read");
    }
    return static_cast<size_t>(got);
  }

 private:
  HANDLE h_;
};

class HandleWriter final : public ByteWriter {
 public:
  explicit HandleWriter(HANDLE h) : h_(h) {}
  errors::Error Write(const char* from, size_t n) override {
    // WriteFile may take fewer bytes than asked, so the loop advances by what was written until
    // nothing is left.
    while (n > 0) {
      DWORD put = 0;
      DWORD want = n > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(n);
      if (!WriteFile(h_, from, want, &put, nullptr)) return lastError("write");
      from += put;
      n -= put;
    }
    return errors::Error();
  }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<ByteReader> NewStdinReader() {
  return std::make_unique<HandleReader>(GetStdHandle(STD_INPUT_HANDLE));
}
std::unique_ptr<ByteWriter> NewStdoutWriter() {
  return std::make_unique<HandleWriter>(GetStdHandle(STD_OUTPUT_HANDLE));
}
std::unique_ptr<ByteReader> NewFdReader(int fd) {
  // The descriptor still owns the handle obtained here; closing the descriptor closes the handle
  // too.
  return std::make_unique<HandleReader>(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}
std::unique_ptr<ByteWriter> NewFdWriter(int fd) {
  return std::make_unique<HandleWriter>(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace plugin::client

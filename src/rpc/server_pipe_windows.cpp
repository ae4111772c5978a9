// Serving over a Windows named pipe: one pipe instance per connection, each
// handed to ServeConnection as an overlapped stream handle.
#include <windows.h>
#include <sddl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "rpc/server.h"
#include "utils/runtime/runtime.h"

namespace rpc {
namespace {

// The length is passed explicitly, so the first call's count n excludes a terminator and the
// second fills exactly n units. Empty input returns early because the API rejects a zero length.
std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

errors::Error lastError(const std::string& what, DWORD code = GetLastError()) {
  return errors::Error::New(what + ": " + std::system_category().message(static_cast<int>(code)));
}

// Completes when a client has opened the pipe instance.
template <class Token>
auto asyncConnectPipe(asio::windows::stream_handle& h, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&h](auto handler) {
        // op owns the handler until complete() runs it or release() hands it to the pending
        // operation.
        asio::windows::overlapped_ptr op(h.get_executor(), std::move(handler));
        BOOL ok = ConnectNamedPipe(h.native_handle(), op.get());
        DWORD err = GetLastError();
        // A client that opened the pipe between its creation and this call is reported as a
        // failure with ERROR_PIPE_CONNECTED. No completion packet will follow, so the handler is
        // completed here as a success.
        if (!ok && err == ERROR_PIPE_CONNECTED) {
          op.complete(boost::system::error_code(), 0);
        } else if (!ok && err != ERROR_IO_PENDING) {
          op.complete(boost::system::error_code(static_cast<int>(err), asio::error::get_system_category()), 0);
        } else {
          // The system now owns the OVERLAPPED and its completion will run the handler. Without
          // release() the destructor would free memory still in use.
          op.release();
        }
      },
      token);
}

// State shared by the accept loop and the closer. Publishing, closing and taking current all run
// on the strand, so a stop falls either before or after each of them, never in the middle.
struct Listener {
  asio::strand<asio::any_io_executor> strand{asio::make_strand(runtime::Executor())};
  std::unique_ptr<asio::windows::stream_handle> current;
  bool closed = false;
};

}  // namespace

asio::awaitable<errors::Error> Server::ServeNamedPipe(std::string path, std::string sddl) {
  auto self = shared_from_this();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!sddl.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1,
                                                                              &sd, nullptr)) {
    co_return lastError("invalid pipe security descriptor");
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  std::wstring wpath = widen(path);
  auto l = std::make_shared<Listener>();
  // The closer holds its own reference to the Listener, so its posted task may run after the loop
  // has ended. current is null between handing over one instance and publishing the next; then
  // only closed is set, and the next publish sees it.
  uint64_t closer = addCloser([l] {
    asio::post(l->strand, [l] {
      l->closed = true;
      if (l->current) {
        boost::system::error_code ec;
        l->current->close(ec);
      }
    });
  });
  auto create = [&](bool first) {
    return CreateNamedPipeW(
        wpath.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
        64 * 1024, 64 * 1024, 0, sd ? &sa : nullptr);
  };
  errors::Error result;
  HANDLE h = INVALID_HANDLE_VALUE;
  // A closer id of 0 means the server had already stopped, so no pipe is created and the loop is
  // skipped.
  if (closer == 0) {
    result = errors::Error::New("server stopped");
  } else if (h = create(true); h == INVALID_HANDLE_VALUE) {
    result = lastError("create pipe " + path);
  }
  while (!result) {
    // The instance is published to the closer on the listener's strand.
    bool stop = co_await asio::co_spawn(
        l->strand,
        [](std::shared_ptr<Listener> l, HANDLE h) -> asio::awaitable<bool> {
          l->current = std::make_unique<asio::windows::stream_handle>(runtime::Executor(), h);
          // A stop that ran while nothing was published could not close this handle, so it is
          // closed here and the loop ends.
          if (l->closed) l->current->close();
          co_return l->closed;
        }(l, h),
        asio::use_awaitable);
    if (stop) break;
    auto [ec, n] = co_await asyncConnectPipe(*l->current, asio::as_tuple(asio::use_awaitable));
    // The next instance is there before this one is handed over: a client
    // finds the name busy for the moment this takes, never missing.
    h = create(false);
    // Saved at once, because the co_await below may resume on another thread or after calls that
    // overwrite the last error.
    DWORD createError = GetLastError();
    auto conn = co_await asio::co_spawn(
        l->strand,
        [](std::shared_ptr<Listener> l) -> asio::awaitable<std::unique_ptr<asio::windows::stream_handle>> {
          co_return std::move(l->current);
        }(l),
        asio::use_awaitable);
    if (!ec) {
      // Runs detached so the loop can go on accepting; self keeps the server alive for as long as
      // the connection is served. The stream is a parameter, not a capture, so it lives in the
      // coroutine frame.
      asio::co_spawn(
          runtime::Executor(),
          [](std::shared_ptr<Server> srv, std::unique_ptr<asio::windows::stream_handle> s) -> asio::awaitable<void> {
            co_await srv->ServeConnection(WrapStream(std::move(*s)), "");
          }(self, std::move(conn)),
          asio::detached);
    } else if (Stopped()) {
      // The next instance was never published: nobody else closes it.
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      break;
    }
    // Otherwise a client that went away before we saw it.
    if (h == INVALID_HANDLE_VALUE) result = lastError("create pipe " + path, createError);
  }
  removeCloser(closer);
  // The descriptor was allocated by the SDDL conversion and is needed by each create() call, so it
  // is freed only after the loop.
  if (sd) LocalFree(sd);
  co_return result;
}

}  // namespace rpc

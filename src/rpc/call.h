// Per-call options, cancellation, the client stream and client interceptors.
//
// Interceptors and invokers see serialized messages (bytes): the typed layer
// (typed.h) serializes before the chain and parses after it, so an
// interceptor never depends on a message class.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rpc/metadata.h"
#include "rpc/status.h"
#include "utils/errors/errors.h"

namespace rpc {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A cancel switch shared by the caller and the call; copies share the state.
// Cancel() may be called from any thread, any number of times.
class CancelHandle {
 public:
  CancelHandle();
  void Cancel() const;
  bool Cancelled() const;
  // Runs fn once when cancelled (at once, on the calling thread, if already
  // cancelled). The returned id removes the callback again.
  uint64_t OnCancel(std::function<void()> fn) const;
  void Remove(uint64_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CallOptions {
  // Not an aggregate on purpose: GCC 12 bitwise-copies aggregate temporaries
  // made inside a co_await expression (as in co_await call(ch, req, {})),
  // which corrupts their strings.
  CallOptions() {}
  // Absolute deadline; sent to the server as grpc-timeout.
  std::optional<Clock::time_point> deadline;
  // Keep waiting for a connection instead of failing UNAVAILABLE while the
  // channel cannot connect (the deadline and cancellation still apply).
  bool wait_for_ready = false;
  Metadata metadata;
  // Name of a registered compressor for the request; "" keeps the channel's
  // default, "identity" turns compression off.
  std::string compressor;
  // Cancels the call from elsewhere; an asio cancellation of the awaiting
  // coroutine works as well.
  std::optional<CancelHandle> cancel;
  // 0: the channel's limit.
  size_t max_receive_message_size = 0;

  CallOptions& WithTimeout(Clock::duration d) {
    deadline = Clock::now() + d;
    return *this;
  }
};

// A server-streaming call as seen by the client. Safe to Cancel() from any
// thread; Read() is called by one task at a time.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // The next message; nullopt once the server ended the call with OK; an
  // error carrying the call's status otherwise (also after Cancel()).
  virtual asio::awaitable<errors::Result<std::optional<std::string>>> Read() = 0;
  // Ends the call with CANCELLED (RST_STREAM to the server).
  virtual void Cancel() = 0;
  // The server's response headers and trailers, once received (empty before).
  virtual Metadata Header() const = 0;
  virtual Metadata Trailer() const = 0;
};

// method is the full path, "/package.Service/Method".
using UnaryInvoker =
    std::function<asio::awaitable<errors::Result<std::string>>(std::string method, std::string request, CallOptions options)>;
using UnaryClientInterceptor = std::function<asio::awaitable<errors::Result<std::string>>(
    std::string method, std::string request, CallOptions options, UnaryInvoker next)>;

using StreamOpener = std::function<asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>>(
    std::string method, std::string request, CallOptions options)>;
using StreamClientInterceptor = std::function<asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>>(
    std::string method, std::string request, CallOptions options, StreamOpener next)>;

}  // namespace rpc

// Server: gRPC handlers reached over HTTP/2 connections or called in-process.
//
//   auto srv = rpc::Server::New({});
//   rpc::RegisterUnary<Req, Res>(*srv, "/pkg.Svc/Get", [](rpc::CallContext ctx, Req r)
//       -> asio::awaitable<errors::Result<Res>> { ... });
//   runtime::Spawn([srv, s = std::move(sock)]() mutable -> asio::awaitable<void> {
//     co_await srv->ServeConnection(rpc::WrapStream(std::move(s)), "");
//   }());
//
// Handlers run as tasks on the shared pool, one per call. Interceptors wrap
// every handler, outermost first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/byte_stream.h"
#include "rpc/call.h"
#include "rpc/metadata.h"
#include "rpc/status.h"
#include "utils/errors/errors.h"

namespace rpc {

// What a handler knows about its call. Copies share the call.
class CallContext {
 public:
  struct State;
  explicit CallContext(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // A context outside any server (interceptor tests, bridges).
  static CallContext New(std::string method, Metadata md, rpc::Peer peer,
                         std::optional<Clock::time_point> deadline = std::nullopt);

  // Full method path, "/package.Service/Method".
  const std::string& Method() const;
  const Metadata& IncomingMetadata() const;
  const rpc::Peer& Peer() const;
  std::optional<Clock::time_point> Deadline() const;
  // True once the call is over for the client (cancel, deadline, lost
  // connection, immediate server stop).
  bool Cancelled() const;
  // Completes when Cancelled() becomes true.
  asio::awaitable<void> Done() const;
  // Registers a callback run once on cancellation (at once if cancelled).
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;
  // Trailing metadata sent with the status.
  void AddTrailer(std::string key, std::string value) const;
  Metadata Trailers() const;

 private:
  std::shared_ptr<State> s_;
};

// Sends messages of a server-streaming call. Write waits while the client is
// slow to read (flow control) and fails once the call is over.
class MessageWriter {
 public:
  using Sink = std::function<asio::awaitable<errors::Error>(std::string bytes)>;
  MessageWriter() = default;
  explicit MessageWriter(Sink sink) : sink_(std::move(sink)) {}
  asio::awaitable<errors::Error> Write(std::string bytes) const;

 private:
  Sink sink_;
};

using UnaryHandler = std::function<asio::awaitable<errors::Result<std::string>>(CallContext ctx, std::string request)>;
using StreamHandler =
    std::function<asio::awaitable<errors::Error>(CallContext ctx, std::string request, MessageWriter writer)>;

// A handler's error becomes the call's status through StatusOf: a carried
// status as it is, anything else UNKNOWN with the error's text. A C++
// exception escaping the chain is answered UNKNOWN and logged.
using UnaryServerInterceptor = std::function<asio::awaitable<errors::Result<std::string>>(
    CallContext ctx, std::string request, UnaryHandler next)>;
using StreamServerInterceptor = std::function<asio::awaitable<errors::Error>(
    CallContext ctx, std::string request, MessageWriter writer, StreamHandler next)>;

enum class HealthStatus { Unknown = 0, Serving = 1, NotServing = 2, ServiceUnknown = 3 };

struct ServerOptions {
  // Outermost first.
  std::vector<UnaryServerInterceptor> unary_interceptors;
  std::vector<StreamServerInterceptor> stream_interceptors;
  size_t max_receive_message_size = 4 * 1024 * 1024;
  size_t max_send_message_size = 0x7fffffff;
  uint32_t max_header_list_size = 16 * 1024;
  uint32_t max_concurrent_streams = 1000;
  uint32_t stream_window = 4 * 1024 * 1024;
  uint32_t connection_window = 16 * 1024 * 1024;
  // How long a graceful stop waits between the GOAWAY notice and the final
  // GOAWAY (in-flight requests get this long to arrive).
  std::chrono::milliseconds goaway_grace{1000};
  // Set: a Date header on every answer, read from this clock, as an HTTP
  // server with a clock sends it; clients compare their clocks with it.
  std::function<std::chrono::system_clock::time_point()> date_clock;
};

// In-process call (the gRPC-web bridge): the same handlers and interceptors
// as over HTTP/2.
struct InvokeOptions {
  InvokeOptions() {}  // not an aggregate: see CallOptions
  rpc::Peer peer = rpc::Peer{std::string("inprocess"), std::nullopt};
  std::optional<Clock::time_point> deadline;
  std::optional<CancelHandle> cancel;
};

struct InvokeResult {
  Status status;
  Metadata trailers;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registration replaces an earlier handler of the same path.
  void RegisterUnary(std::string method, UnaryHandler handler);
  void RegisterStream(std::string method, StreamHandler handler);
  bool HasMethod(const std::string& method) const;

  // grpc.health.v1.Health/Check and /Watch; "" is the overall status.
  void RegisterHealthService(HealthStatus overall = HealthStatus::Serving);
  void SetServingStatus(std::string service, HealthStatus status);

  // Runs a call without HTTP/2. For a unary method the one response goes to
  // writer before the status is returned; for a streaming method each
  // message does. An unknown method is UNIMPLEMENTED.
  asio::awaitable<InvokeResult> Invoke(std::string method, Metadata metadata, std::string request,
                                       MessageWriter writer, InvokeOptions options);

  // Serves one connection until it ends. already_read: bytes a protocol
  // sniffer consumed from the stream; they are processed first.
  asio::awaitable<errors::Error> ServeConnection(std::unique_ptr<ByteStream> stream, std::string already_read);
  // Accepts until Stop/GracefulStop; each connection is served in a task.
  asio::awaitable<errors::Error> ServeTcp(asio::ip::tcp::acceptor acceptor);
  // Listens on a unix socket path (an existing socket file is replaced).
  asio::awaitable<errors::Error> ServeUnix(std::string path);
  // Windows named pipe "\\.\pipe\name" with an SDDL security descriptor
  // ("" = the default descriptor). Fails when an instance already exists
  // (first-instance flag). Not available on other systems.
  asio::awaitable<errors::Error> ServeNamedPipe(std::string path, std::string sddl);

  // Stops accepting, sends GOAWAY and lets open calls finish; completes
  // when every connection is closed.
  asio::awaitable<void> GracefulStop();
  // Stops accepting and closes every connection now (calls see Cancelled()).
  void Stop();
  bool Stopped() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  // Listeners register how to close themselves when the server stops; 0
  // when the server has stopped already.
  uint64_t addCloser(std::function<void()> close);
  void removeCloser(uint64_t id);
  std::shared_ptr<Impl> impl_;
};

}  // namespace rpc

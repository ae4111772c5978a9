// Channel: the client side of gRPC over HTTP/2 to one target.
//
//   auto ch = rpc::Channel::New("controller:3002", opts).value();
//   auto res = co_await rpc::CallUnary<LoginRes>(ch, "/vyr.client.v1.ClientService/Login", req, {});
//
// A channel dials lazily on the first call, keeps one HTTP/2 connection that
// carries every call, and reconnects with gRPC's connection backoff after a
// failure. Safe for concurrent use from any task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rpc/byte_stream.h"
#include "rpc/call.h"
#include "utils/certpool/cert_pool.h"
#include "utils/errors/errors.h"

namespace rpc {

// Opens the transport of one connection attempt; must give up by deadline.
// The default dials TCP to the target's host and port.
using Dialer = std::function<asio::awaitable<errors::Result<std::unique_ptr<ByteStream>>>(std::string target,
                                                                                        Clock::time_point deadline)>;

struct BackoffOptions {
  std::chrono::milliseconds initial{1000};
  double multiplier = 1.6;
  double jitter = 0.2;
  std::chrono::milliseconds max{120000};
  std::chrono::milliseconds min_connect_timeout{20000};
};

struct KeepaliveOptions {
  // Ping after this long without a frame from the server; 0 turns pings off.
  std::chrono::milliseconds interval{0};
  // Close the connection when a ping is not acknowledged within this time.
  std::chrono::milliseconds timeout{20000};
  bool permit_without_calls = false;
};

enum class ConnectivityState { Idle, Connecting, Ready, TransientFailure, Shutdown };

struct ChannelOptions {
  // TLS with ALPN "h2" and these roots when set; plaintext HTTP/2 (prior
  // knowledge) otherwise.
  std::optional<certpool::CertPool> tls;
  // TLS server name; default: the target's host.
  std::string server_name;
  Dialer dialer;
  BackoffOptions backoff;
  KeepaliveOptions keepalive;
  // Outermost first.
  std::vector<UnaryClientInterceptor> unary_interceptors;
  std::vector<StreamClientInterceptor> stream_interceptors;
  // Compressor for requests whose CallOptions name none ("" = identity).
  std::string default_compressor;
  size_t max_receive_message_size = 4 * 1024 * 1024;
  size_t max_send_message_size = 0x7fffffff;
  uint32_t max_header_list_size = 16 * 1024;
  uint32_t stream_window = 4 * 1024 * 1024;
  uint32_t connection_window = 16 * 1024 * 1024;
  std::string user_agent = "varnell-rpc/1";
  // Source of jitter in [0, 1); tests make backoff deterministic with it.
  std::function<double()> random;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Never dials; fails only on an unusable target or TLS setup.
  static errors::Result<std::shared_ptr<Channel>> New(std::string target, ChannelOptions options);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // A unary call through the interceptor chain.
  asio::awaitable<errors::Result<std::string>> Unary(std::string method, std::string request, CallOptions options);
  // Opens a server-streaming call (sends the one request and half-closes)
  // through the interceptor chain.
  asio::awaitable<errors::Result<std::shared_ptr<ClientStream>>> ServerStream(std::string method, std::string request,
                                                                             CallOptions options);

  // Fails open calls with CANCELLED and every later call with UNAVAILABLE.
  void Close();

  // After a network change the connection may ride a path that is gone and
  // would only be found dead by keepalive: new calls get a new connection,
  // dialled at once (a pending backoff wait is cut short and the backoff
  // starts over). Calls open on the old connection keep it until they end,
  // then it closes.
  void Reconnect();

  ConnectivityState State() const;
  // Current keepalive interval: doubled every time the server answers our
  // pings with GOAWAY ENHANCE_YOUR_CALM "too_many_pings".
  std::chrono::milliseconds KeepaliveInterval() const;
  const std::string& Target() const;

  struct Impl;

 private:
  explicit Channel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "host:port" split; IPv6 hosts in brackets. Fails on a missing port.
errors::Result<std::pair<std::string, std::string>> SplitTarget(const std::string& target);

// grpc-timeout text for a duration (at most 8 digits, rounded up).
std::string EncodeTimeout(Clock::duration d);
std::optional<Clock::duration> DecodeTimeout(std::string_view text);

}  // namespace rpc

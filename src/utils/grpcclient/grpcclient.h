// Client-side gRPC helpers for the controller connection: bearer-token
// metadata, the authentication interceptors that react to UNAUTHENTICATED,
// status extraction, and the connection settings of the controller channel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpc/call.h"
#include "rpc/channel.h"
#include "rpc/status.h"
#include "utils/certpool/cert_pool.h"
#include "utils/errors/errors.h"

namespace grpcclient {

// The session token shared by sign-in (writer) and every call (readers). A
// reader always sees a whole token, the old or the new one.
class SharedToken {
 public:
  // How many replaced tokens are remembered, with the time each was
  // replaced.
  static constexpr size_t kKept = 64;

  std::string Get() const;
  void Set(std::string token);
  // Every non-empty token held at some moment since `since`: the current
  // one first, then the replaced ones, newest first (the last kKept of
  // them). Logs and state written meanwhile may carry any of them.
  std::vector<std::string> HeldSince(std::chrono::system_clock::time_point since) const;

 private:
  struct Replaced {
    std::string token;
    std::chrono::system_clock::time_point until;
  };
  std::atomic<std::shared_ptr<const std::string>> v_{std::make_shared<const std::string>()};
  mutable std::mutex mu_;
  std::deque<Replaced> past_;  // oldest first
};
using TokenRef = std::shared_ptr<SharedToken>;

// Adds "authorization: bearer <token>" when the token is non-empty; adds
// nothing otherwise. The token is read now, at call start.
rpc::CallOptions CtxWithToken(rpc::CallOptions ctx, const TokenRef& token);

using UnauthenticatedHandler = std::function<void()>;

rpc::UnaryClientInterceptor AuthUnaryClientInterceptor(TokenRef token, UnauthenticatedHandler handler);
rpc::StreamClientInterceptor AuthStreamClientInterceptor(TokenRef token, UnauthenticatedHandler handler);

// The stream returned by the stream interceptor: everything passes through;
// a receive failing with UNAUTHENTICATED runs the handler first.
class authWrappedStream final : public rpc::ClientStream {
 public:
  authWrappedStream(std::shared_ptr<rpc::ClientStream> inner, UnauthenticatedHandler handler)
      : ClientStream_(std::move(inner)), unauthenticatedHandler(std::move(handler)) {}
  boost::asio::awaitable<errors::Result<std::optional<std::string>>> Read() override;
  void Cancel() override { ClientStream_->Cancel(); }
  rpc::Metadata Header() const override { return ClientStream_->Header(); }
  rpc::Metadata Trailer() const override { return ClientStream_->Trailer(); }

 private:
  std::shared_ptr<rpc::ClientStream> ClientStream_;
  UnauthenticatedHandler unauthenticatedHandler;
};

// The gRPC status carried by err or anything it wraps (the GRPCStatusError
// kind); nullopt when none.
std::optional<rpc::Status> StatusFromError(const errors::Error& err);
bool IsGRPCStatusError(const errors::Error& err);
// An error of that kind.
errors::Error GRPCStatusError(rpc::Code code, std::string message);

// Gives every unary call a deadline of d from the moment it is issued,
// unless the caller set an earlier one.
rpc::UnaryClientInterceptor DeadlineUnaryClientInterceptor(std::chrono::milliseconds d);

// Settings of the connection to the controller.
struct ControllerConnConfig {
  bool insecure = false;  // plaintext HTTP/2 instead of TLS
  TokenRef token;
  UnauthenticatedHandler unauthenticated;
  // Trusted roots; default: the system's roots plus the built-in CA.
  std::optional<certpool::CertPool> roots;
  std::chrono::milliseconds unary_deadline{30000};
  std::chrono::milliseconds keepalive{900000};
};

// Channel options: auth then 30 s deadline on unary calls, auth on streams
// (no deadline), "brotli" on every request, keepalive 900 s without pings
// while idle, TLS verified against the roots with the target host as name.
// Registers the brotli compressor. Fails when the system roots cannot be
// loaded.
errors::Result<rpc::ChannelOptions> ControllerChannelOptions(ControllerConnConfig cfg);
// The controller channel (lazy: nothing is dialled until the first call).
errors::Result<std::shared_ptr<rpc::Channel>> NewControllerChannel(std::string target, ControllerConnConfig cfg);

}  // namespace grpcclient

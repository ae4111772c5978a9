/*
 * Puts the shared session token on outgoing calls, tells a handler when the server answers
 * UNAUTHENTICATED, and builds the controller channel from these parts. The interceptor factories
 * return lambdas that copy their settings into a coroutine for each call. A unary call is checked
 * once, when its result arrives. A stream is checked when it opens and again on each read, through
 * the wrapper that authStream returns.
 */
#include "utils/grpcclient/grpcclient.h"

#include "utils/grpcserver/brotli/brotli.h"

namespace grpcclient {

// Takes no lock: the loaded shared_ptr keeps the string alive while it is copied, even if Set
// replaces it meanwhile. The pointer is never null, since it starts at an empty string.
std::string SharedToken::Get() const { return *v_.load(); }
void SharedToken::Set(std::string token) {
  // Writers are serialised so that the swap and the history entry belong together and past_ stays
  // in order of replacement.
  std::lock_guard lock(mu_);
  auto old = v_.exchange(std::make_shared<const std::string>(std::move(token)));
  // An empty value was never a token, and setting the same token again replaces nothing, so
  // neither goes into the history.
  if (old->empty() || *old == *v_.load()) return;
  past_.push_back({*old, std::chrono::system_clock::now()});
  if (past_.size() > kKept) past_.pop_front();
}

std::vector<std::string> SharedToken::HeldSince(std::chrono::system_clock::time_point since) const {
  // The lock keeps a concurrent Set from changing the history between reading the current token
  // and walking the replaced ones.
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (auto now = v_.load(); !now->empty()) out.push_back(*now);
  // Walks back from the newest entry and stops at the first one replaced before since. With since
  // at 10:00 and replacements at 09:50 and 10:05, only the 10:05 token is added. A token that was
  // set, replaced and set again can appear twice.
  for (auto it = past_.rbegin(); it != past_.rend() && it->until >= since; ++it) out.push_back(it->token);
  return out;
}

rpc::CallOptions CtxWithToken(rpc::CallOptions ctx, const TokenRef& token) {
  if (!token) return ctx;
  std::string t = token->Get();
  if (t.empty()) return ctx;
  // Appends an entry and leaves metadata the caller already set in place.
  ctx.metadata.emplace_back("authorization", "bearer " + t);
  return ctx;
}

std::optional<rpc::Status> StatusFromError(const errors::Error& err) { return rpc::StatusFromError(err); }
bool IsGRPCStatusError(const errors::Error& err) { return StatusFromError(err).has_value(); }
errors::Error GRPCStatusError(rpc::Code code, std::string message) { return rpc::StatusError(code, std::move(message)); }

namespace {

// An error that carries no gRPC status counts as not unauthenticated.
bool isUnauthenticated(const errors::Error& err) {
  auto st = StatusFromError(err);
  return st && st->code == rpc::Code::Unauthenticated;
}

// Coroutine bodies are free functions with by-value parameters (see the
// note in rpc/call.h on GCC 12).
boost::asio::awaitable<errors::Result<std::string>> authUnary(TokenRef token, UnauthenticatedHandler handler,
                                                              std::string method, std::string request,
                                                              rpc::CallOptions opts, rpc::UnaryInvoker next) {
  auto res = co_await next(std::move(method), std::move(request), CtxWithToken(std::move(opts), token));
  // The handler runs before the caller sees the result. The error is still returned and the call
  // is not retried here.
  if (!res && handler && isUnauthenticated(res.error())) handler();
  co_return res;
}

boost::asio::awaitable<errors::Result<std::shared_ptr<rpc::ClientStream>>> authStream(
    TokenRef token, UnauthenticatedHandler handler, std::string method, std::string request, rpc::CallOptions opts,
    rpc::StreamOpener next) {
  auto res = co_await next(std::move(method), std::move(request), CtxWithToken(std::move(opts), token));
  // Covers a stream that fails to open; later failures are caught by the wrapper's Read.
  if (!res) {
    if (handler && isUnauthenticated(res.error())) handler();
    co_return res.error();
  }
  co_return std::shared_ptr<rpc::ClientStream>(std::make_shared<authWrappedStream>(std::move(*res), handler));
}

boost::asio::awaitable<errors::Result<std::string>> withDeadline(std::chrono::milliseconds d, std::string method,
                                                                 std::string request, rpc::CallOptions opts,
                                                                 rpc::UnaryInvoker next) {
  auto limit = rpc::Clock::now() + d;
  // The earlier deadline wins. With d = 30 s, a caller's 5 s stays, while 60 s or no deadline
  // becomes 30 s.
  if (!opts.deadline || *opts.deadline > limit) opts.deadline = limit;
  co_return co_await next(std::move(method), std::move(request), std::move(opts));
}

}  // namespace

boost::asio::awaitable<errors::Result<std::optional<std::string>>> authWrappedStream::Read() {
  // Local copies keep the stream and handler alive across the suspension, so nothing after the
  // co_await touches this object.
  auto inner = ClientStream_;
  auto handler = unauthenticatedHandler;
  auto res = co_await inner->Read();
  if (!res && handler && isUnauthenticated(res.error())) handler();
  co_return res;
}

rpc::UnaryClientInterceptor AuthUnaryClientInterceptor(TokenRef token, UnauthenticatedHandler handler) {
  return [token, handler](std::string method, std::string request, rpc::CallOptions opts, rpc::UnaryInvoker next) {
    return authUnary(token, handler, std::move(method), std::move(request), std::move(opts), std::move(next));
  };
}

rpc::StreamClientInterceptor AuthStreamClientInterceptor(TokenRef token, UnauthenticatedHandler handler) {
  return [token, handler](std::string method, std::string request, rpc::CallOptions opts, rpc::StreamOpener next) {
    return authStream(token, handler, std::move(method), std::move(request), std::move(opts), std::move(next));
  };
}

rpc::UnaryClientInterceptor DeadlineUnaryClientInterceptor(std::chrono::milliseconds d) {
  return [d](std::string method, std::string request, rpc::CallOptions opts, rpc::UnaryInvoker next) {
    return withDeadline(d, std::move(method), std::move(request), std::move(opts), std::move(next));
  };
}

errors::Result<rpc::ChannelOptions> ControllerChannelOptions(ControllerConnConfig cfg) {
  brotli::Register();
  rpc::ChannelOptions o;
  // With insecure set, tls stays unset and any given roots are ignored.
  if (!cfg.insecure) {
    if (cfg.roots) {
      o.tls = std::move(*cfg.roots);
    } else {
      auto pool = certpool::CertPool::SystemWithBuiltin();
      if (!pool) return pool.error();
      o.tls = std::move(*pool);
    }
  }
  o.unary_interceptors = {AuthUnaryClientInterceptor(cfg.token, cfg.unauthenticated),
                          DeadlineUnaryClientInterceptor(cfg.unary_deadline)};
  o.stream_interceptors = {AuthStreamClientInterceptor(cfg.token, cfg.unauthenticated)};
  o.default_compressor = "brotli";
  o.keepalive.interval = cfg.keepalive;
  o.keepalive.permit_without_calls = false;
  return o;
}

errors::Result<std::shared_ptr<rpc::Channel>> NewControllerChannel(std::string target, ControllerConnConfig cfg) {
  auto o = ControllerChannelOptions(std::move(cfg));
  if (!o) return o.error();
  return rpc::Channel::New(std::move(target), std::move(*o));
}

}  // namespace grpcclient

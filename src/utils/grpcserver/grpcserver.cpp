/*
 * Wraps gRPC handlers so that returned errors and thrown exceptions both end as an error the
 * caller may see, with a log record where one is due. The factories copy the logger and options
 * into a guard coroutine for each call. The guard awaits the handler; a thrown value goes through
 * capture and handleCrash, a returned error straight to handleError. Successful calls pass through
 * without a log event being created.
 */
#include "utils/grpcserver/grpcserver.h"

#include <boost/stacktrace.hpp>

#include <exception>
#include <sstream>

namespace grpcserver {
namespace {

// What a crashing handler threw.
struct crash {
  errors::Error err;  // set when the thrown value is an error
  std::string panic;  // text of any other value
  std::string stack;
};

crash capture(std::exception_ptr e) {
  crash c;
  std::ostringstream st;
  st << boost::stacktrace::stacktrace();
  c.stack = st.str();
  // Rethrowing is the way to learn the type behind an exception_ptr. An errors::Error is kept as a
  // value, so a status it carries still reaches the caller.
  try {
    std::rethrow_exception(e);
  } catch (const errors::Error& err) {
    c.err = err;
  } catch (const std::exception& ex) {
    c.panic = ex.what();
  } catch (...) {
    c.panic = "unknown exception";
  }
  // Covers a thrown empty error or an exception with empty text, so that a crash has either an
  // error or a text.
  if (!c.err && c.panic.empty()) c.panic = "unknown exception";
  return c;
}

logging::Event createLogEvent(const Logger& logger, const rpc::CallContext& ctx, const errors::Error& err) {
  logging::Event ev = logger(logging::Level::Error);
  // err is empty when a handler threw something other than an errors::Error.
  if (err) ev.Err(err);
  ev.Str("grpcMethod", ctx.Method());
  // The unspecified IPv6 address "::" says nothing about the peer and is left out.
  if (auto ip = GetPeerIp(ctx); ip && !(ip->is_v6() && ip->is_unspecified())) ev.Str("ip", ip->to_string());
  return ev;
}

// Decides what the caller sees for a handler's error and writes the record
// where one is due. other_message names records of unclassified errors.
errors::Error handleError(logging::Event ev, const errors::Error& err, const ErrorInterceptorOptions& opts,
                          std::string_view other_message) {
  // Status errors go back unchanged and are never shown to classify; they are recorded only when
  // log_status_errors is set.
  if (rpc::StatusFromError(err)) {
    if (opts.log_status_errors) ev.Msg("grpc status error");
    return err;
  }
  if (opts.classify) {
    // A replacement goes to the caller without a record written here. An empty result means the
    // error was not recognised and falls through.
    if (auto replaced = opts.classify(err)) return *replaced;
  }
  ev.Msg(other_message);
  if (opts.passthrough_unhandled) return err;
  // The details stay in the record. With passthrough off, an unclassified "disk full" is logged
  // and the caller sees only this general Unknown status.
  return rpc::StatusError(rpc::Code::Unknown, "未知错误");
}

errors::Error handleCrash(const Logger& logger, const rpc::CallContext& ctx, crash c,
                          const ErrorInterceptorOptions& opts) {
  logging::Event ev = createLogEvent(logger, ctx, c.err);
  ev.Str("stacktrace", c.stack);
  // A thrown error follows the same rules as a returned one, except that its event also has the
  // stack trace. Thrown values of other types skip classify and passthrough and are always
  // recorded.
  if (c.err) return handleError(std::move(ev), c.err, opts, "unhandled panic");
  ev.Str("panic", c.panic);
  ev.Msg("unhandled panic");
  return rpc::StatusError(rpc::Code::Unknown, "未知错误");
}

boost::asio::awaitable<errors::Result<std::string>> unaryGuard(Logger logger, ErrorInterceptorOptions opts,
                                                               rpc::CallContext ctx, std::string request,
                                                               rpc::UnaryHandler next) {
  std::exception_ptr thrown;
  errors::Result<std::string> res;
  try {
    // ctx is not moved, because the log event below still needs its method and peer.
    res = co_await next(ctx, std::move(request));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) co_return handleCrash(logger, ctx, capture(thrown), opts);
  if (res) co_return res;
  co_return handleError(createLogEvent(logger, ctx, res.error()), res.error(), opts, "unhandled error");
}

boost::asio::awaitable<errors::Error> streamGuard(Logger logger, ErrorInterceptorOptions opts, rpc::CallContext ctx,
                                                  std::string request, rpc::MessageWriter writer,
                                                  rpc::StreamHandler next) {
  std::exception_ptr thrown;
  errors::Error err;
  try {
    err = co_await next(ctx, std::move(request), std::move(writer));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) co_return handleCrash(logger, ctx, capture(thrown), opts);
  // An empty error means the stream ended well. Only this final result is examined, so failures
  // after some messages were written take the same path.
  if (!err) co_return err;
  co_return handleError(createLogEvent(logger, ctx, err), err, opts, "unhandled error");
}

}  // namespace

Logger DefaultLogger() {
  return [](logging::Level level) { return logging::At(level); };
}

std::optional<boost::asio::ip::address> GetPeerIp(const rpc::CallContext& ctx) { return ctx.Peer().ip; }

rpc::UnaryServerInterceptor ErrorUnaryServerInterceptor(Logger logger, ErrorInterceptorOptions opts) {
  // An empty logger is replaced here, once, so the guards can call it without checking.
  if (!logger) logger = DefaultLogger();
  return [logger, opts](rpc::CallContext ctx, std::string request, rpc::UnaryHandler next) {
    return unaryGuard(logger, opts, std::move(ctx), std::move(request), std::move(next));
  };
}

rpc::StreamServerInterceptor ErrorStreamServerInterceptor(Logger logger, ErrorInterceptorOptions opts) {
  if (!logger) logger = DefaultLogger();
  return [logger, opts](rpc::CallContext ctx, std::string request, rpc::MessageWriter writer,
                        rpc::StreamHandler next) {
    return streamGuard(logger, opts, std::move(ctx), std::move(request), std::move(writer), std::move(next));
  };
}

}  // namespace grpcserver

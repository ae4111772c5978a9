// Server interceptors shared by the child's pipe server and the dashboard
// server: they log handler errors and crashes and turn a crash (a C++
// exception escaping the handler) into a status instead of a dead process.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <optional>

#include "logging/log.h"
#include "rpc/server.h"
#include "utils/errors/errors.h"

namespace grpcserver {

// Where the interceptors write: a function starting a record at a level
// (a copy of the process logger). The default writes through logging::At.
using Logger = std::function<logging::Event(logging::Level)>;
Logger DefaultLogger();

struct ErrorInterceptorOptions {
  // Return unhandled errors unchanged; when false they become UNKNOWN with
  // the message "未知错误".
  bool passthrough_unhandled = true;
  // Write a record for errors that carry a gRPC status.
  bool log_status_errors = true;
  // Seam for storage-layer error kinds of a server data schema (not-found,
  // validation): returns the replacement status error for such an error,
  // which is then returned without a record; nullopt for every other error.
  std::function<std::optional<errors::Error>(const errors::Error&)> classify;
};

rpc::UnaryServerInterceptor ErrorUnaryServerInterceptor(Logger logger, ErrorInterceptorOptions opts = {});
rpc::StreamServerInterceptor ErrorStreamServerInterceptor(Logger logger, ErrorInterceptorOptions opts = {});

// The caller's IP address when the call came over TCP/UDP/IP.
std::optional<boost::asio::ip::address> GetPeerIp(const rpc::CallContext& ctx);

}  // namespace grpcserver

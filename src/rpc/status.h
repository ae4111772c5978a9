// gRPC status codes and the error values that carry them.
//
// A failed call returns an errors::Error whose chain holds an rpc::Status
// payload; StatusFromError finds it through any number of wraps, the way a
// caller looks for the status of a wrapped RPC error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace rpc {

enum class Code : int {
  OK = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "OK", "Canceled", "Unknown", ... "Unauthenticated"; "Code(N)" for others.
std::string CodeName(Code code);

struct Status {
  Code code = Code::OK;
  std::string message;

  bool ok() const { return code == Code::OK; }
  // "rpc error: code = Unauthenticated desc = token expired"
  std::string Text() const;
};

// An error carrying the status; its text is Status::Text(). Records no stack:
// the status is the peer's answer, not a failure site of ours.
errors::Error StatusError(Code code, std::string message);
errors::Error StatusError(Status status);

// The status carried by err or by anything it wraps; nullopt when none (also
// for an empty error).
std::optional<Status> StatusFromError(const errors::Error& err);

// What a server reports for a handler's error: the carried status, else
// Unknown with the error's text; OK for an empty error.
Status StatusOf(const errors::Error& err);

// grpc-message encoding: bytes outside printable ASCII and '%' become %XX.
std::string EncodeGrpcMessage(std::string_view message);
// Lenient: a malformed escape is kept as it stands.
std::string DecodeGrpcMessage(std::string_view wire);

}  // namespace rpc

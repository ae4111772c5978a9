/*
 * Converts between call statuses and the program's errors, and encodes status messages for the
 * wire. StatusError stores a Status as the payload of an Error, and StatusFromError and StatusOf
 * read it back. EncodeGrpcMessage and DecodeGrpcMessage are a percent-encoding pair, of which the
 * decoder accepts malformed input.
 */
#include "rpc/status.h"

#include <array>

namespace rpc {

std::string CodeName(Code code) {
  // Indexed by the numeric code, so the order must match the Code values. A number outside the
  // table, such as 17, gives "Code(17)".
  static constexpr std::array<const char*, 17> kNames = {
      "OK",           "Canceled",         "Unknown",       "InvalidArgument",   "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",        "OutOfRange",
      "Unimplemented", "Internal",         "Unavailable",   "DataLoss",          "Unauthenticated"};
  int c = static_cast<int>(code);
  if (c >= 0 && c < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(c)];
  return "Code(" + std::to_string(c) + ")";
}

std::string Status::Text() const { return "rpc error: code = " + CodeName(code) + " desc = " + message; }

errors::Error StatusError(Code code, std::string message) { return StatusError(Status{code, std::move(message)}); }

errors::Error StatusError(Status status) {
  // The text is built first because status is moved into the payload on the next line.
  std::string text = status.Text();
  return errors::Error::WithPayload(std::move(text), std::move(status), /*record_stack=*/false);
}

std::optional<Status> StatusFromError(const errors::Error& err) {
  if (!err) return std::nullopt;
  if (const Status* s = err.As<Status>()) return *s;
  return std::nullopt;
}

// Unlike StatusFromError, this gives a status for every error: no error yields a default Status,
// and an error without a payload becomes Unknown with its text.
Status StatusOf(const errors::Error& err) {
  if (!err) return {};
  if (const Status* s = err.As<Status>()) {
    // A carried OK status on a failure would read as success to the peer.
    if (s->ok()) return Status{Code::Unknown, err.Message()};
    return *s;
  }
  return Status{Code::Unknown, err.Message()};
}

std::string EncodeGrpcMessage(std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(message.size());
  // Works on bytes, and unsigned ones so that the shift below stays within the hex table. "50%"
  // becomes "50%25", and a newline becomes "%0A".
  for (unsigned char c : message) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string DecodeGrpcMessage(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  for (size_t i = 0; i < wire.size(); ++i) {
    // An escape needs two more bytes. A cut-off or non-hex one, as in "50%" or "%zz", is copied
    // through unchanged instead of failing.
    if (wire[i] == '%' && i + 2 < wire.size()) {
      int hi = hexValue(wire[i + 1]), lo = hexValue(wire[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(wire[i]);
  }
  return out;
}

}  // namespace rpc

#include "rpc/typed.h"

namespace rpc {

errors::Error ParseFailure(bool server_side) {
  return StatusError(Code::Internal, server_side ? "grpc: error unmarshalling request" : "grpc: failed to unmarshal the received message");
}

}  // namespace rpc

// The registry of named message compressors. Messages are compressed whole:
// the gRPC framing carries one length-prefixed, optionally compressed message
// at a time. "identity" and "gzip" are built in; "brotli" registers itself
// through brotli::Register() (utils/grpcserver/brotli).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"

namespace rpc {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // The grpc-encoding name ("gzip", "brotli").
  virtual std::string_view Name() const = 0;
  // Appends the compressed form of in to out.
  virtual errors::Error CompressMessage(std::string_view in, std::string& out) const = 0;
  // Appends the decompressed form of in to out; fails on corrupt input and
  // when the result would exceed limit bytes (without producing more than
  // limit + a small margin, so a compression bomb cannot exhaust memory).
  virtual errors::Error DecompressMessage(std::string_view in, size_t limit, std::string& out) const = 0;
};

// Registers c under c->Name(), replacing an earlier one. Safe at any time;
// calls already running keep the compressor they looked up.
void RegisterCompressor(std::shared_ptr<const Compressor> c);
// nullptr for an unknown name and for "identity".
std::shared_ptr<const Compressor> GetCompressor(std::string_view name);
// The names for grpc-accept-encoding: "identity" then every registered one.
std::vector<std::string> CompressorNames();
std::string AcceptEncodingHeader();

// Failure kind of DecompressMessage when the limit is exceeded (so the
// caller can answer RESOURCE_EXHAUSTED rather than INTERNAL).
struct DecompressLimitExceeded {};

}  // namespace rpc

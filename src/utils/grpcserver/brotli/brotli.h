// The "brotli" message compressor (RFC 7932 streams, quality 6, the
// library's default window), registered with the RPC compressor registry.
// Encoder and decoder memory is pooled and reused between messages.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/compressor.h"
#include "utils/errors/errors.h"

namespace brotli {

constexpr int kQuality = 6;

// Compressing side of one message. Close() finishes the stream and returns
// the writer to its pool; a writer destroyed without Close() is discarded.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Write(std::string_view data) = 0;
  // Emits all pending compressed output to the destination.
  virtual errors::Error Flush() = 0;
  virtual errors::Error Close() = 0;
};

// Decompressing side. Read returns 0 at the end of the stream, at which
// point the reader returns itself to its pool.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Compressor final : public rpc::Compressor {
 public:
  std::string_view Name() const override { return "brotli"; }
  // Compressed bytes are appended to *dst, which must outlive the writer.
  std::unique_ptr<Writer> Compress(std::string* dst) const;
  // src must outlive the reader.
  errors::Result<std::unique_ptr<Reader>> Decompress(std::string_view src) const;

  errors::Error CompressMessage(std::string_view in, std::string& out) const override;
  errors::Error DecompressMessage(std::string_view in, size_t limit, std::string& out) const override;
};

// Registers the compressor under "brotli"; idempotent, call at start-up.
void Register();

}  // namespace brotli

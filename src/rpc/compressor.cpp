/*
 * Implements gzip on top of zlib and keeps the process-wide table that maps encoding names to
 * compressors. The table is an immutable map behind an atomic shared pointer: lookups load the
 * current snapshot without taking the writer mutex, while registration copies the map, changes the
 * copy and publishes it. The gzip entry is put in when the table is first touched. The
 * accept-encoding header is derived from the same table and cached until a different snapshot
 * appears.
 */
#include "rpc/compressor.h"

#include <zlib.h>

#include <atomic>
#include <map>
#include <mutex>

namespace rpc {
namespace {

class gzipCompressor final : public Compressor {
 public:
  std::string_view Name() const override { return "gzip"; }

  errors::Error CompressMessage(std::string_view in, std::string& out) const override {
    z_stream z{};
    // 15 selects the 32 KB window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return errors::Error::New("gzip: deflateInit failed");
    }
    size_t base = out.size();
    // Room for the worst case lets a single Z_FINISH call complete, so anything but Z_STREAM_END
    // below is a failure.
    out.resize(base + deflateBound(&z, static_cast<uLong>(in.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data() + base);
    z.avail_out = static_cast<uInt>(out.size() - base);
    int rc = deflate(&z, Z_FINISH);
    size_t produced = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) {
      out.resize(base);
      return errors::Error::New("gzip: deflate failed");
    }
    out.resize(base + produced);
    return {};
  }

  errors::Error DecompressMessage(std::string_view in, size_t limit, std::string& out) const override {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return errors::Error::New("gzip: inflateInit failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    size_t base = out.size();
    errors::Error err;
    for (;;) {
      size_t have = out.size() - base;
      if (have > limit) {
        err = errors::Error::WithPayload("gzip: message larger than the limit", DecompressLimitExceeded{});
        break;
      }
      // Allows one byte past the limit so that overflow shows: with limit 10 and nothing produced
      // yet, the chunk is min(4096, 11) = 11, and an 11th byte proves the message too large.
      size_t chunk = std::min<size_t>(std::max<size_t>(in.size() * 2, 4096), limit + 1 - have);
      chunk = std::max<size_t>(chunk, 1);
      out.resize(base + have + chunk);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + base + have);
      z.avail_out = static_cast<uInt>(chunk);
      int rc = inflate(&z, Z_NO_FLUSH);
      // Trims the unused part of the chunk, so the next round's have equals the bytes really
      // produced.
      out.resize(base + z.total_out);
      if (rc == Z_STREAM_END) {
        if (z.avail_in != 0) err = errors::Error::New("gzip: trailing data after the stream");
        if (out.size() - base > limit) {
          err = errors::Error::WithPayload("gzip: message larger than the limit", DecompressLimitExceeded{});
        }
        break;
      }
      // Output space was available, so no progress with no input left means the stream ended
      // early; empty input lands here too.
      if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        err = errors::Error::New("gzip: truncated stream");
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = errors::Error::New(std::string("gzip: ") + (z.msg ? z.msg : "corrupt stream"));
        break;
      }
    }
    inflateEnd(&z);
    // Drops partial output, leaving the caller's earlier bytes in out as they were.
    if (err) out.resize(base);
    return err;
  }
};

using Registry = std::map<std::string, std::shared_ptr<const Compressor>, std::less<>>;

// Both are never destroyed: calls still in flight on the pool while the
// process exits keep reading the registry.
std::mutex& writeMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::atomic<std::shared_ptr<const Registry>>& registry() {
  static auto* r = new std::atomic<std::shared_ptr<const Registry>>([] {
    auto m = std::make_shared<Registry>();
    auto gz = std::make_shared<gzipCompressor>();
    (*m)[std::string(gz->Name())] = gz;
    return std::shared_ptr<const Registry>(std::move(m));
  }());
  return *r;
}

}  // namespace

void RegisterCompressor(std::shared_ptr<const Compressor> c) {
  // Serializes writers; otherwise two concurrent registrations could copy the same map and one
  // would be lost.
  std::lock_guard lock(writeMu());
  auto next = std::make_shared<Registry>(*registry().load());
  (*next)[std::string(c->Name())] = std::move(c);
  registry().store(std::move(next));
}

std::shared_ptr<const Compressor> GetCompressor(std::string_view name) {
  auto r = registry().load();
  auto it = r->find(name);
  return it == r->end() ? nullptr : it->second;
}

std::vector<std::string> CompressorNames() {
  // Registered names follow in map order, so brotli would precede gzip.
  std::vector<std::string> names{"identity"};
  for (const auto& [k, v] : *registry().load()) names.push_back(k);
  return names;
}

std::string AcceptEncodingHeader() {
  // Rebuilt only when the registry changes.
  static std::mutex mu;
  // Holding the snapshot keeps its address from being reused, which makes the pointer comparison
  // reliable.
  static std::shared_ptr<const Registry> seen;
  static std::string cached;
  auto cur = registry().load();
  std::lock_guard lock(mu);
  if (cur != seen) {
    cached.clear();
    for (const auto& n : CompressorNames()) {
      if (!cached.empty()) cached += ",";
      cached += n;
    }
    seen = cur;
  }
  return cached;
}

}  // namespace rpc

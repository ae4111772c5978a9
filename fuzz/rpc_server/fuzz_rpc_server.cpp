// Arbitrary bytes as the client side of one HTTP/2 connection to our gRPC
// server (preface, frames, HPACK, gRPC framing, compressed messages).
// The first input byte picks the chunking, so that frame boundaries fall
// anywhere within reads.
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstring>
#include <string>

#include "rpc/rpc_test_util.h"
#include "rpc/server.h"
#include "utils/grpcserver/brotli/brotli.h"
#include "utils/runtime/runtime.h"

namespace {

namespace asio = boost::asio;

class MemoryStream final : public rpc::ByteStream {
 public:
  MemoryStream(std::string in, size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
  asio::any_io_executor get_executor() override { return runtime::Executor(); }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (closed_ || off_ >= in_.size()) co_return std::make_tuple(asio::error::eof, size_t(0));
    size_t n = std::min({buf.size(), chunk_, in_.size() - off_});
    std::memcpy(buf.data(), in_.data() + off_, n);
    off_ += n;
    co_return std::make_tuple(boost::system::error_code(), n);
  }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> Write(asio::const_buffer buf) override {
    co_return std::make_tuple(boost::system::error_code(), buf.size());
  }
  asio::awaitable<void> Shutdown() override { co_return; }
  void Close() override { closed_ = true; }
  rpc::Peer RemotePeer() override { return rpc::Peer{"fuzz", std::nullopt}; }

 private:
  std::string in_;
  size_t chunk_;
  size_t off_ = 0;
  bool closed_ = false;
};

std::shared_ptr<rpc::Server> server() {
  static std::shared_ptr<rpc::Server> s = [] {
    brotli::Register();
    rpc::ServerOptions o;
    o.max_receive_message_size = 64 * 1024;
    auto srv = rpc::Server::New(o);
    rpctest::RegisterEcho(*srv);
    srv->RegisterHealthService();
    return srv;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  if (data[0] >= 192) chunk = 65536;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto srv = server();
  runtime::BlockOn([](std::shared_ptr<rpc::Server> srv, std::string in, size_t chunk) -> asio::awaitable<void> {
    // Sniffed bytes take the same path as read ones; use a few of them.
    std::string sniffed = in.substr(0, std::min<size_t>(in.size(), chunk % 7));
    co_await srv->ServeConnection(std::make_unique<MemoryStream>(in.substr(sniffed.size()), chunk), sniffed);
  }(srv, std::move(in), chunk));
  return 0;
}

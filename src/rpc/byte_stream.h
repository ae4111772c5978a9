// ByteStream: the transport under one HTTP/2 connection, erased from its
// Asio type so that the same connection code runs over a TCP socket, a TLS
// stream, a unix socket or a Windows pipe handle.
//
// Every operation is started from the connection's strand; one read and one
// write may be outstanding at a time, as on any Asio stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace rpc {

namespace asio = boost::asio;

// Who is on the other end of a connection.
struct Peer {
  // "1.2.3.4:5678", "[::1]:80", a unix socket path, "pipe", or "inprocess".
  std::string address;
  // The IP address when the transport is TCP/UDP/IP.
  std::optional<asio::ip::address> ip;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::any_io_executor get_executor() = 0;
  // Reads at least one byte; an error (eof included) ends the stream.
  virtual asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Writes the whole buffer.
  virtual asio::awaitable<std::tuple<boost::system::error_code, size_t>> Write(asio::const_buffer buf) = 0;
  // Writes what the transport takes at once, without waiting: the count
  // taken, 0 with no error when it takes nothing now. Streams that cannot
  // write this way (TLS, pipes) say so with CanTryWrite and take nothing.
  // Never called while a Write is outstanding.
  virtual bool CanTryWrite() const { return false; }
  virtual size_t TryWrite(asio::const_buffer, boost::system::error_code& ec) {
    ec = {};
    return 0;
  }
  // Orderly end of the sending side (TLS close_notify, TCP FIN); best effort.
  virtual asio::awaitable<void> Shutdown() = 0;
  // Aborts outstanding operations and closes the transport.
  virtual void Close() = 0;
  virtual Peer RemotePeer() = 0;
};

namespace detail {

template <class S>
Peer peerOf(S& s) {
  Peer p;
  if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
    boost::system::error_code ec;
    auto ep = s.remote_endpoint(ec);
    if (!ec) {
      p.ip = ep.address();
      p.address = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                       : ep.address().to_string() + ":" + std::to_string(ep.port());
    }
  } else if constexpr (requires { s.next_layer(); }) {
    return peerOf(s.next_layer());
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  } else if constexpr (std::is_same_v<S, asio::local::stream_protocol::socket>) {
    boost::system::error_code ec;
    auto ep = s.local_endpoint(ec);  // the peer of an accepted unix socket is unnamed
    p.address = ec ? std::string("unix") : std::string(ep.path());
#endif
  } else {
    p.address = "pipe";
  }
  return p;
}

template <class S>
auto& lowestLayer(S& s) {
  if constexpr (requires { s.lowest_layer(); }) {
    return s.lowest_layer();
  } else {
    return s;
  }
}

template <class S>
constexpr bool isPlainSocket() {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS)
  if constexpr (std::is_same_v<S, asio::local::stream_protocol::socket>) return true;
#endif
  return std::is_same_v<S, asio::ip::tcp::socket>;
}

template <class S>
class StreamAdapter final : public ByteStream {
 public:
  explicit StreamAdapter(S s) : s_(std::move(s)) {}
  bool CanTryWrite() const override { return isPlainSocket<S>(); }
  size_t TryWrite(asio::const_buffer buf, boost::system::error_code& ec) override {
    ec = {};
    if constexpr (isPlainSocket<S>()) {
      // Only the synchronous calls see this mode; the asynchronous ones
      // behave as before.
      if (!s_.non_blocking()) s_.non_blocking(true, ec);
      if (ec) return 0;
      size_t n = s_.write_some(buf, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        return 0;
      }
      return n;
    } else {
      return 0;
    }
  }
  asio::any_io_executor get_executor() override { return s_.get_executor(); }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await s_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> Write(asio::const_buffer buf) override {
    co_return co_await asio::async_write(s_, buf, asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> Shutdown() override {
    if constexpr (requires { s_.async_shutdown(asio::use_awaitable); }) {
      co_await s_.async_shutdown(asio::as_tuple(asio::use_awaitable));
    } else if constexpr (requires { s_.shutdown(asio::socket_base::shutdown_send); }) {
      boost::system::error_code ec;
      s_.shutdown(asio::socket_base::shutdown_send, ec);
    }
    co_return;
  }
  void Close() override {
    boost::system::error_code ec;
    lowestLayer(s_).close(ec);
  }
  Peer RemotePeer() override { return peerOf(s_); }

 private:
  S s_;
};

}  // namespace detail

// Wraps any Asio byte stream (moved in).
template <class S>
std::unique_ptr<ByteStream> WrapStream(S stream) {
  return std::make_unique<detail::StreamAdapter<S>>(std::move(stream));
}

}  // namespace rpc

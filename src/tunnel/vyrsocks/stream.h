// Stream: the byte streams a relay moves data between, a TCP socket or a TLS
// stream over one, behind one small interface so that the relay and the
// handshake steps are written once.
//
// Threading: a stream is not safe for concurrent use. Every operation of one
// stream (and of the stream it is relayed with) runs on one strand, which the
// owner picks when it creates the coroutines that use it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace vyrsocks {

using ErrorCode = boost::system::error_code;
using IoResult = std::tuple<ErrorCode, size_t>;

// A read that failed or reached end of stream is answered the same way from
// then on without touching the socket: Boost 1.81's edge-triggered reactor
// never completes a second read after end of stream, which would hold the
// connection open for ever.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte unless it fails; end of stream is
  // boost::asio::error::eof.
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b) = 0;
  // Writes every byte unless it fails.
  virtual boost::asio::awaitable<IoResult> WriteAll(boost::asio::const_buffer b) = 0;
  // Closes the stream; pending operations end with an error. A second call
  // does nothing.
  virtual void Close() = 0;
  // Reads exactly b.size() bytes.
  boost::asio::awaitable<IoResult> ReadExact(boost::asio::mutable_buffer b);

  // Reads what has already arrived without waiting: nothing (no value) when
  // a read would have to wait. Only for streams whose CanTryRead is true.
  virtual bool CanTryRead() const { return false; }
  virtual std::optional<IoResult> TryReadSome(boost::asio::mutable_buffer) { return std::nullopt; }
  // Waits until a read may find something, holding no buffer meanwhile.
  virtual boost::asio::awaitable<ErrorCode> WaitReadable() { co_return ErrorCode{}; }

  // Streams that can take bytes back let a handshake read ahead in one call
  // and return what follows its message; the next read gets them first.
  virtual bool CanUnread() const { return false; }
  virtual void Unread(std::string_view) {}
};

// A TCP connection. `prefix` holds bytes that were already taken from the
// socket (a multiplexer sniffing the protocol) and are read back first.
class TcpStream final : public Stream {
 public:
  // peer: the remote end when the caller knows it (from accept or connect);
  // else it is asked of the socket when first wanted.
  TcpStream(boost::asio::ip::tcp::socket s, std::string prefix = {}, boost::asio::ip::tcp::endpoint peer = {});

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<IoResult> WriteAll(boost::asio::const_buffer b) override;
  void Close() override;

  bool CanTryRead() const override { return true; }
  std::optional<IoResult> TryReadSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<ErrorCode> WaitReadable() override;
  bool CanUnread() const override { return true; }
  void Unread(std::string_view bytes) override;

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  // The remote end; port 0 when the socket cannot tell.
  boost::asio::ip::tcp::endpoint Peer();

 private:
  size_t takePrefix(boost::asio::mutable_buffer b);

  boost::asio::ip::tcp::socket socket_;
  std::string prefix_;
  size_t prefix_pos_ = 0;
  ErrorCode read_err_;
  boost::asio::ip::tcp::endpoint peer_;
};

// A TLS connection whose handshake is done.
class TlsStream final : public Stream {
 public:
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  explicit TlsStream(std::unique_ptr<Tls> s) : tls_(std::move(s)) {}

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<IoResult> WriteAll(boost::asio::const_buffer b) override;
  void Close() override;

  Tls& Native() { return *tls_; }

 private:
  std::unique_ptr<Tls> tls_;
  ErrorCode read_err_;
};

// A TLS connection, either end, that OpenSSL runs straight on the socket. Unlike
// asio's ssl::stream it keeps no record buffers of its own (two 17 KiB ones
// filled with zeros, plus a 17 KiB BIO pair per direction): the only buffers
// are OpenSSL's, which SSL_MODE_RELEASE_BUFFERS frees whenever the connection
// is idle, and read-ahead lets one receive take in several records.
class TlsSocketStream final : public Stream {
 public:
  enum class Role { Client, Server };

  // Takes `ssl`, made from the caller's context and not yet attached to a
  // socket.
  TlsSocketStream(boost::asio::ip::tcp::socket s, SSL* ssl, Role role = Role::Client);
  ~TlsSocketStream() override;
  TlsSocketStream(const TlsSocketStream&) = delete;
  TlsSocketStream& operator=(const TlsSocketStream&) = delete;

  // The handshake of the stream's role; errors read as asio's TLS errors do
  // ("certificate verify failed ...").
  boost::asio::awaitable<ErrorCode> Handshake();

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<IoResult> WriteAll(boost::asio::const_buffer b) override;
  bool CanTryRead() const override { return true; }
  std::optional<IoResult> TryReadSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<ErrorCode> WaitReadable() override;
  void Close() override;

  SSL* NativeHandle() { return ssl_; }

 private:
  // OpenSSL's receive buffer while a connection is busy: room for a few
  // full records, so that one receive takes them all.
  static constexpr size_t kReadAheadSize = 4 * (16384 + 256);
  // A record carries at most 16 KiB and adds at most this much around it
  // (header, padding, MAC or tag, explicit IV).
  static constexpr size_t kMaxRecordPayload = 16384;
  static constexpr size_t kRecordOverhead = 320;

  // Reads what is there; otherwise what to wait for.
  std::variant<IoResult, boost::asio::socket_base::wait_type> readNow(boost::asio::mutable_buffer b);

  // Sends what collected in sink_.out; waits while the socket is full.
  boost::asio::awaitable<ErrorCode> flush();

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
  ErrorCode read_err_;

 public:
  // Where the stream's BIO sends. OpenSSL hands the BIO one record at a
  // time, which would be one send (and, on loopback, one pass through the
  // peer's receive path) per 16 KiB: while WriteAll runs, the records
  // collect in `out` instead and leave in one send once the write has made
  // them all. Anything written while `out` still holds bytes joins them, so
  // records never overtake each other. `out` keeps no memory between writes.
  struct Sink {
    // The raw socket: on Windows the socket's native handle type is a
    // wrapper that cannot be default-constructed.
    boost::asio::detail::socket_type fd{};
    bool collect = false;
    std::string out;
  };

 private:
  Sink sink_;
};

}  // namespace vyrsocks

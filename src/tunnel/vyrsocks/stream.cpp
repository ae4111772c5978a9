#include "tunnel/vyrsocks/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vyrsocks {

namespace asio = boost::asio;

namespace {

// The end goes out at once. close() only drops this thread's reference to
// the socket: when another pool thread's epoll_wait holds one at that
// moment (it was just polling this socket), the last reference, and with it
// the FIN, waits in that thread until it next leaves the kernel, which an
// idle reactor may not do for a long time. shutdown() sends the FIN itself.
void closeNow(asio::basic_socket<asio::ip::tcp, asio::any_io_executor>& s) {
  ErrorCode ignored;
  s.shutdown(asio::socket_base::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<IoResult> Stream::ReadExact(asio::mutable_buffer b) {
  size_t got = 0;
  while (got < b.size()) {
    auto [ec, n] = co_await ReadSome(b + got);
    got += n;
    if (ec) co_return IoResult{ec, got};
  }
  co_return IoResult{ErrorCode{}, got};
}

TcpStream::TcpStream(asio::ip::tcp::socket s, std::string prefix, asio::ip::tcp::endpoint peer)
    : socket_(std::move(s)), prefix_(std::move(prefix)), peer_(peer) {
  // Lets TryReadSome answer at once. Asio would make the socket
  // non-blocking on its first asynchronous operation anyway, so this costs
  // no extra call (none at all for a socket that is already).
  ErrorCode ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

asio::ip::tcp::endpoint TcpStream::Peer() {
  if (peer_.port() == 0) {
    ErrorCode ec;
    auto p = socket_.remote_endpoint(ec);
    if (!ec) peer_ = p;
  }
  return peer_;
}

size_t TcpStream::takePrefix(asio::mutable_buffer b) {
  size_t n = std::min(b.size(), prefix_.size() - prefix_pos_);
  std::memcpy(b.data(), prefix_.data() + prefix_pos_, n);
  prefix_pos_ += n;
  if (prefix_pos_ == prefix_.size()) {
    std::string().swap(prefix_);  // give the memory back for the connection's life
    prefix_pos_ = 0;
  }
  return n;
}

std::optional<IoResult> TcpStream::TryReadSome(asio::mutable_buffer b) {
  if (prefix_pos_ < prefix_.size()) return IoResult{ErrorCode{}, takePrefix(b)};
  if (read_err_) return IoResult{read_err_, 0};
  if (b.size() == 0) return IoResult{ErrorCode{}, 0};
  ErrorCode ec;
  size_t n = socket_.read_some(b, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  read_err_ = ec;
  return IoResult{ec, n};
}

asio::awaitable<ErrorCode> TcpStream::WaitReadable() {
  if (prefix_pos_ < prefix_.size() || read_err_) co_return ErrorCode{};
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
  co_return ec;
}

asio::awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer b) {
  if (prefix_pos_ < prefix_.size()) co_return IoResult{ErrorCode{}, takePrefix(b)};
  if (read_err_) co_return IoResult{read_err_, 0};
  auto [ec, n] = co_await socket_.async_read_some(b, kTuple);
  read_err_ = ec;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TcpStream::WriteAll(asio::const_buffer b) {
  // What the socket takes at once is written here: an asynchronous write
  // that completes at once still hands its completion to the scheduler,
  // which wakes another pool thread for every chunk a relay moves.
  ErrorCode ec;
  size_t done = 0;
  while (done < b.size()) {
    done += socket_.write_some(b + done, ec);
    if (ec) break;
  }
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return IoResult{ec, done};
  auto [wec, n] = co_await asio::async_write(socket_, b + done, kTuple);
  co_return IoResult{wec, done + n};
}

void TcpStream::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string rest(bytes);
  rest.append(prefix_, prefix_pos_, std::string::npos);
  prefix_ = std::move(rest);
  prefix_pos_ = 0;
}

void TcpStream::Close() { closeNow(socket_); }

asio::awaitable<IoResult> TlsStream::ReadSome(asio::mutable_buffer b) {
  if (read_err_) co_return IoResult{read_err_, 0};
  auto [ec, n] = co_await tls_->async_read_some(b, kTuple);
  read_err_ = ec;
  // A peer that closes TCP without close_notify has still ended the stream;
  // the relay treats both as end of stream.
  if (ec == asio::ssl::error::stream_truncated) read_err_ = ec = asio::error::eof;
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsStream::WriteAll(asio::const_buffer b) {
  co_return co_await asio::async_write(*tls_, b, kTuple);
}

void TlsStream::Close() { closeNow(tls_->lowest_layer()); }

namespace {

// What an SSL call that did not succeed asks for.
struct SslOutcome {
  asio::socket_base::wait_type wait = asio::socket_base::wait_read;
  ErrorCode ec;  // set when the call failed for good
};

// Reads the error state right after the call, before anything else can
// touch errno or the thread's OpenSSL error queue. Callers clear both before
// the call, so that an end of stream is not mistaken for an old error.
SslOutcome sslOutcome(SSL* ssl, int ret) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ: return {asio::socket_base::wait_read, {}};
    case SSL_ERROR_WANT_WRITE: return {asio::socket_base::wait_write, {}};
    case SSL_ERROR_ZERO_RETURN: return {{}, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      if (unsigned long e = ERR_get_error()) {
        return {{}, ErrorCode(static_cast<int>(e), asio::error::get_ssl_category())};
      }
      if (saved_errno == 0) return {{}, asio::ssl::error::stream_truncated};
      return {{}, ErrorCode(saved_errno, boost::system::system_category())};
    }
    default: {
      unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return {{}, asio::ssl::error::stream_truncated};
      if (e == 0) return {{}, asio::error::fault};
      // The same category asio's TLS stream reports in, so messages read
      // alike ("certificate verify failed (SSL routines)").
      return {{}, ErrorCode(static_cast<int>(e), asio::error::get_ssl_category())};
    }
  }
}

using NativeSocket = asio::detail::socket_type;

TlsSocketStream::Sink* bioSink(BIO* b) { return static_cast<TlsSocketStream::Sink*>(BIO_get_data(b)); }
NativeSocket bioSocket(BIO* b) { return bioSink(b)->fd; }

// OpenSSL's own socket BIO sends with write(), which raises SIGPIPE on a
// connection the peer has already reset, and nothing in the process handles
// SIGPIPE: one peer going away would end every connection. This one sends
// with MSG_NOSIGNAL and is otherwise the same.
int bioWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  if (auto* sink = bioSink(b); sink->collect || !sink->out.empty()) {
    sink->out.append(in, static_cast<size_t>(len));
    return len;
  }
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  int r = static_cast<int>(::send(bioSocket(b), in, len, kFlags));
  if (r <= 0 && BIO_sock_should_retry(r)) BIO_set_retry_write(b);
  return r;
}

int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  int r = static_cast<int>(::recv(bioSocket(b), out, len, 0));
  if (r <= 0) {
    if (BIO_sock_should_retry(r)) {
      BIO_set_retry_read(b);
    } else if (r == 0) {
      // Lets OpenSSL tell a peer that closed without close_notify.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
  }
  return r;
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = static_cast<int>(bioSocket(b));
      return static_cast<long>(bioSocket(b));
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Reads and writes the socket without owning it: asio closes it.
BIO* newSocketBio(TlsSocketStream::Sink* sink) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vyrsocks socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b) BIO_set_data(b, sink);
  return b;
}

}  // namespace

TlsSocketStream::TlsSocketStream(asio::ip::tcp::socket s, SSL* ssl, Role role) : socket_(std::move(s)), ssl_(ssl) {
  if (role == Role::Server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
  ErrorCode ignored;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
  // Without a BIO every SSL call fails, and the stream reports that.
  sink_.fd = socket_.native_handle();
  if (BIO* bio = newSocketBio(&sink_)) SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One receive takes in as many records as have arrived (up to the buffer
  // below), not one record header and then its body.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAheadSize);
}

TlsSocketStream::~TlsSocketStream() { SSL_free(ssl_); }

// Every SSL call below first checks that the socket is still open: OpenSSL
// holds the bare descriptor, whose number a closed socket may already have
// passed on to another connection.

asio::awaitable<ErrorCode> TlsSocketStream::Handshake() {
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) co_return ErrorCode{};
    auto out = sslOutcome(ssl_, r);
    if (out.ec) co_return out.ec;
    auto [ec] = co_await socket_.async_wait(out.wait, kTuple);
    if (ec) co_return ec;
  }
}

std::variant<IoResult, asio::socket_base::wait_type> TlsSocketStream::readNow(asio::mutable_buffer b) {
  if (read_err_) return IoResult{read_err_, 0};
  if (b.size() == 0) return IoResult{ErrorCode{}, 0};
  size_t got = 0;
  // SSL_read hands out one record at a time; the records read ahead are
  // taken too while they fit, so that the relay writes them on in one go.
  while (got < b.size()) {
    if (!socket_.is_open()) {
      read_err_ = asio::error::bad_descriptor;
      break;
    }
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int r = SSL_read_ex(ssl_, static_cast<uint8_t*>(b.data()) + got, b.size() - got, &n);
    if (r == 1) {
      got += n;
      if (!SSL_has_pending(ssl_)) break;
      continue;
    }
    auto out = sslOutcome(ssl_, r);
    if (!out.ec) {
      if (got == 0) return out.wait;
      break;
    }
    // A peer that closes TCP without close_notify has still ended the
    // stream; the relay treats both as end of stream.
    if (out.ec == asio::ssl::error::stream_truncated) out.ec = asio::error::eof;
    read_err_ = out.ec;
    break;
  }
  // Bytes read before a failure go out first; the failure answers the next
  // read.
  if (got > 0) return IoResult{ErrorCode{}, got};
  return IoResult{read_err_, 0};
}

asio::awaitable<IoResult> TlsSocketStream::ReadSome(asio::mutable_buffer b) {
  for (;;) {
    auto now = readNow(b);
    if (auto* r = std::get_if<IoResult>(&now)) co_return *r;
    auto [ec] = co_await socket_.async_wait(std::get<asio::socket_base::wait_type>(now), kTuple);
    if (ec) {
      read_err_ = ec;
      co_return IoResult{ec, 0};
    }
  }
}

asio::awaitable<ErrorCode> TlsSocketStream::flush() {
  size_t sent = 0;
  ErrorCode ec;
  while (sent < sink_.out.size()) {
    if (!socket_.is_open()) {
      ec = asio::error::bad_descriptor;
      break;
    }
    sent += socket_.write_some(asio::buffer(sink_.out.data() + sent, sink_.out.size() - sent), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_write, kTuple);
    }
    if (ec) break;
  }
  std::string().swap(sink_.out);
  co_return ec;
}

asio::awaitable<IoResult> TlsSocketStream::WriteAll(asio::const_buffer b) {
  const auto* p = static_cast<const uint8_t*>(b.data());
  size_t left = b.size(), done = 0;
  while (left > 0) {
    if (!socket_.is_open()) co_return IoResult{asio::error::bad_descriptor, done};
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    // The records of the whole write collect in the sink (which never makes
    // OpenSSL wait) and go out in one send below.
    sink_.collect = true;
    // Room for every record at once: growing as they come would copy the
    // first ones again.
    sink_.out.reserve(left + (left / kMaxRecordPayload + 1) * kRecordOverhead);
    int r = SSL_write_ex(ssl_, p, left, &n);
    sink_.collect = false;
    // Read before the flush, which may move the coroutine to another
    // thread (the error queue is per thread) and set errno.
    const SslOutcome out = r == 1 ? SslOutcome{} : sslOutcome(ssl_, r);
    if (auto ec = co_await flush()) co_return IoResult{ec, done};
    if (r == 1) {
      p += n;
      left -= n;
      done += n;
      continue;
    }
    if (out.ec) co_return IoResult{out.ec, done};
    // Without partial writes a call succeeds only once every byte is in
    // records; after a wait it is repeated with the same bytes.
    auto [ec] = co_await socket_.async_wait(out.wait, kTuple);
    if (ec) co_return IoResult{ec, done};
  }
  co_return IoResult{ErrorCode{}, done};
}

std::optional<IoResult> TlsSocketStream::TryReadSome(asio::mutable_buffer b) {
  auto now = readNow(b);
  if (auto* r = std::get_if<IoResult>(&now)) return *r;
  return std::nullopt;  // ReadSome does the waiting
}

asio::awaitable<ErrorCode> TlsSocketStream::WaitReadable() {
  // Records already taken in (read-ahead) need no wait.
  if (read_err_ || SSL_has_pending(ssl_)) co_return ErrorCode{};
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, kTuple);
  co_return ec;
}

void TlsSocketStream::Close() { closeNow(socket_); }

}  // namespace vyrsocks

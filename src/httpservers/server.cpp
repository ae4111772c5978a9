/*
 * Serves HTTP/1.x on accepted sockets, with one coroutine per connection. ServeConn starts serve,
 * which loops: read a header, reset the exchange state, run the handler, finish the response,
 * drain what is left of the request body. Request and ResponseWriter work on the same ConnState,
 * so what a handler reads, writes, aborts or hijacks decides whether another request follows.
 * WriteHeader has to come before the body, since it picks the framing that Write obeys; Write
 * calls it with 200 if the handler did not.
 */
#include "httpservers/server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <charconv>
#include <chrono>
#include <exception>

#include "logging/log.h"
#include "utils/httpdates/httpdates.h"
#include "utils/runtime/runtime.h"

namespace httpservers {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBodyReadRoom = 32 * 1024;

// How the client learns where the body ends: there is none, a declared number of bytes, a
// zero-size last chunk, or the closing of the connection.
enum class Framing { kNone, kLength, kChunked, kClose };

// Field values copied from elsewhere must not break the header apart.
std::string safeValue(std::string_view v) {
  // Each such byte becomes a space, so "a\r\nX: b" stays on one line as "a  X: b".
  std::string out(v);
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  }
  return out;
}

bool containsToken(std::string_view list, std::string_view token) {
  for (auto part : http::token_list(list)) {
    if (beast::iequals(part, token)) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// One per connection. The buffer outlives each request, so bytes the client sent ahead are still
// there for the next header. hijacked and broken are not cleared by reset, as no request follows
// either.
struct ConnState {
  explicit ConnState(tcp::socket s) : sock(std::move(s)) {}

  tcp::socket sock;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::string remote;
  std::optional<tcp::endpoint> local_ep;
  std::optional<tcp::endpoint> remote_ep;

  // The exchange in progress.
  http::fields res_fields;
  bool header_written = false;
  Framing framing = Framing::kNone;
  uint64_t remaining = 0;
  bool keep_alive = true;
  bool hijacked = false;
  bool broken = false;  // a write or read failed: the connection is unusable
  bool expect_continue = false;
  bool sent_continue = false;

  // Needs a fully read header, since keep-alive and Expect come from the parser.
  void reset() {
    res_fields = http::fields();
    header_written = false;
    framing = Framing::kNone;
    remaining = 0;
    keep_alive = parser->get().keep_alive();
    expect_continue =
        parser->get().version() >= 11 && beast::iequals(parser->get()[http::field::expect], "100-continue");
    sent_continue = false;
  }

  // Up to three pieces gathered into one write.
  asio::awaitable<errors::Error> write(asio::const_buffer a, asio::const_buffer b = {},
                                       asio::const_buffer c = {}) {
    // The buffers only point at the caller's memory, which has to stay alive until the write ends.
    // Pieces left out are empty and add nothing.
    std::array<asio::const_buffer, 3> bufs{a, b, c};
    auto [ec, n] = co_await asio::async_write(sock, bufs, kTuple);
    if (ec) {
      broken = true;
      co_return errors::Error::New("http: write failed: " + ec.message());
    }
    co_return errors::Error();
  }
};

}  // namespace detail

using detail::ConnState;

// ---- Request ----

const http::request_header<>& Request::Header() const { return c_->parser->get().base(); }
// Header() and the string views taken from it refer to the current request, which serve replaces
// for the next one; copy what must outlast the handler.
http::verb Request::Method() const { return Header().method(); }
std::string_view Request::MethodString() const { return Header().method_string(); }
std::string_view Request::Target() const { return Header().target(); }
unsigned Request::Version() const { return Header().version(); }
const std::string& Request::RemoteAddr() const { return c_->remote; }
const std::optional<tcp::endpoint>& Request::LocalEndpoint() const { return c_->local_ep; }
const std::optional<tcp::endpoint>& Request::RemoteEndpoint() const { return c_->remote_ep; }
bool Request::Chunked() const { return c_->parser->chunked(); }

std::optional<uint64_t> Request::ContentLength() const {
  auto cl = c_->parser->content_length();
  if (!cl) return std::nullopt;
  return *cl;
}

bool Request::HasBody() const {
  if (Chunked()) return true;
  auto cl = ContentLength();
  return cl && *cl > 0;
}

asio::awaitable<errors::Result<size_t>> Request::ReadSome(asio::mutable_buffer buf) {
  auto c = c_;
  if (c->hijacked) co_return errors::Error::New("http: connection has been hijacked");
  // Zero marks the end of the body, and ReadAll relies on it. It comes before the broken check, so
  // a body read to its end still reports a plain end.
  if (c->parser->is_done()) co_return size_t{0};
  if (c->broken) co_return errors::Error::New("http: connection broken");
  // Such a client may hold its body back until told to go on. It is told once, on the first read,
  // and not after the response header, where an interim answer would land inside the response.
  if (c->expect_continue && !c->sent_continue && !c->header_written) {
    c->sent_continue = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto err = co_await c->write(asio::buffer(kContinue))) co_return err;
  }
  // Socket reads are sized by the buffer's free room; give a body room.
  if (c->buf.capacity() < kBodyReadRoom) c->buf.reserve(kBodyReadRoom);
  for (;;) {
    auto& body = c->parser->get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] = co_await http::async_read_some(c->sock, c->buf, *c->parser, kTuple);
    // The parser leaves in size the room it did not fill: of a 16384-byte buffer with 16000 left,
    // 384 bytes were used. need_buffer only says that the buffer is full, so it is no failure.
    size_t got = buf.size() - c->parser->get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      c->broken = true;
      c->keep_alive = false;
      if (ec == http::error::partial_message || ec == http::error::end_of_stream)
        co_return errors::Error::New("unexpected EOF");
      co_return errors::Error::New("http: reading request body: " + ec.message());
    }
    // A read can take in framing alone, such as a chunk's size line. Returning 0 then would look
    // like the end of the body, so the loop reads on.
    if (got > 0 || c->parser->is_done() || buf.size() == 0) co_return got;
  }
}

asio::awaitable<errors::Result<std::string>> Request::ReadAll(size_t limit) {
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    auto n = co_await ReadSome(asio::buffer(chunk));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return out;
    // Checked before appending, so out never grows past limit and a body of exactly limit bytes
    // passes. Clearing keep_alive makes serve close the connection instead of draining the rest.
    if (out.size() + *n > limit) {
      c_->keep_alive = false;
      co_return errors::Error::New("http: request body too large");
    }
    out.append(chunk.data(), *n);
  }
}

// ---- ResponseWriter ----

http::fields& ResponseWriter::Header() { return c_->res_fields; }
bool ResponseWriter::HeaderWritten() const { return c_->header_written; }

// Later writes are refused, and serve closes the connection without sending the last chunk, so the
// client can tell that a chunked response is incomplete.
void ResponseWriter::Abort() {
  c_->broken = true;
  c_->keep_alive = false;
}

asio::awaitable<errors::Error> ResponseWriter::WriteHeader(unsigned status) {
  auto c = c_;
  if (c->hijacked) co_return errors::Error::New("http: connection has been hijacked");
  if (c->header_written) co_return errors::Error::New("http: superfluous WriteHeader call");
  if (c->broken) co_return errors::Error::New("http: connection broken");
  if (status < 100 || status > 999) status = 500;
  c->header_written = true;

  const auto& req = c->parser->get();
  bool is_head = req.method() == http::verb::head;
  // These responses end with the header. HEAD still keeps its Content-Length, which describes the
  // body a GET would have returned.
  bool bodyless = is_head || status / 100 == 1 || status == 204 || status == 304 ||
                  (req.method() == http::verb::connect && status / 100 == 2);
  auto& f = c->res_fields;
  // Transfer-Encoding and Connection are set below from the framing and keep_alive; of the
  // handler's own values only a "close" is honoured.
  f.erase(http::field::transfer_encoding);
  if (containsToken(f[http::field::connection], "close")) c->keep_alive = false;
  f.erase(http::field::connection);

  std::optional<uint64_t> length;
  if (auto it = f.find(http::field::content_length); it != f.end()) {
    uint64_t v = 0;
    auto text = it->value();
    // The whole text has to be a number: "12" sets the length, while "12a" is removed and the
    // framing chosen as if none had been given.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) {
      length = v;
    } else {
      f.erase(http::field::content_length);
    }
  }
  if (bodyless) {
    c->framing = Framing::kNone;
    if (!is_head) f.erase(http::field::content_length);
  } else if (length) {
    c->framing = Framing::kLength;
    c->remaining = *length;
  } else if (req.version() >= 11) {
    c->framing = Framing::kChunked;
    f.set(http::field::transfer_encoding, "chunked");
  } else {
    // HTTP/1.0 has no chunks, so a body of unknown length ends when the connection closes.
    c->framing = Framing::kClose;
    c->keep_alive = false;
  }
  if (!c->keep_alive) {
    f.set(http::field::connection, "close");
  } else if (req.version() < 11) {
    f.set(http::field::connection, "keep-alive");
  }
  if (f.find(http::field::date) == f.end())
    f.set(http::field::date, httpdates::Format(std::chrono::system_clock::now()));

  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  // Beast gives unknown codes a text in angle brackets; 299 goes out as "status code 299" instead.
  if (reason.empty() || reason.front() == '<') reason = "status code " + std::to_string(status);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& field : f) {
    head.append(field.name_string());
    head.append(": ");
    head.append(safeValue(field.value()));
    head.append("\r\n");
  }
  head.append("\r\n");
  co_return co_await c->write(asio::buffer(head));
}

asio::awaitable<errors::Error> ResponseWriter::Write(std::string data) {
  auto c = c_;
  if (!c->header_written) {
    if (auto err = co_await WriteHeader(200)) co_return err;
  }
  if (c->hijacked) co_return errors::Error::New("http: connection has been hijacked");
  if (c->broken) co_return errors::Error::New("http: connection broken");
  // A chunk of size zero would end a chunked body, so empty data sends nothing beyond the header.
  if (data.empty()) co_return errors::Error();
  switch (c->framing) {
    case Framing::kNone:
      co_return errors::Error::New("http: request method or response status code does not allow body");
    case Framing::kLength: {
      // Sends what still fits: with 4 bytes left and 10 given, 4 go out and the caller gets an
      // error. The client then has a complete body, so the connection can stay in use.
      if (data.size() > c->remaining) {
        size_t n = static_cast<size_t>(c->remaining);
        c->remaining = 0;
        if (n > 0) co_await c->write(asio::buffer(data.data(), n));
        co_return errors::Error::New("http: wrote more than the declared Content-Length");
      }
      c->remaining -= data.size();
      co_return co_await c->write(asio::buffer(data));
    }
    case Framing::kChunked: {
      char hex[20];
      // The size is in hex: 26 bytes give "1a\r\n". Sixteen digits, CR, LF and the final zero take
      // 19 bytes, which fits.
      int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
      std::string size(hex, static_cast<size_t>(n));
      co_return co_await c->write(asio::buffer(size), asio::buffer(data), asio::buffer("\r\n", 2));
    }
    case Framing::kClose:
      co_return co_await c->write(asio::buffer(data));
  }
  co_return errors::Error();
}

errors::Result<Hijacked> ResponseWriter::Hijack() {
  auto& c = *c_;
  if (c.hijacked) return errors::Error::New("http: connection has been hijacked");
  if (c.broken) return errors::Error::New("http: connection broken");
  c.hijacked = true;
  // Bytes already read beyond what the parser consumed go along with the socket, or the new owner
  // would miss them.
  Hijacked h{std::move(c.sock), beast::buffers_to_string(c.buf.data())};
  c.buf.consume(c.buf.size());
  return h;
}

asio::awaitable<errors::Error> Reply(ResponseWriter w, unsigned status, std::string content_type,
                                     std::string body) {
  if (!content_type.empty()) w.Header().set(http::field::content_type, content_type);
  w.Header().set(http::field::content_length, std::to_string(body.size()));
  if (auto err = co_await w.WriteHeader(status)) co_return err;
  co_return co_await w.Write(std::move(body));
}

asio::awaitable<errors::Error> Error(ResponseWriter w, unsigned status, std::string text) {
  w.Header().erase(http::field::content_length);
  w.Header().set("X-Content-Type-Options", "nosniff");
  co_return co_await Reply(w, status, "text/plain; charset=utf-8", std::move(text) + "\n");
}

// ---- Server ----

std::shared_ptr<Server> Server::New(Handler handler, Options options) {
  return std::shared_ptr<Server>(new Server(std::move(handler), options));
}

void Server::ServeConn(tcp::socket socket, std::string sniffed) {
  auto c = std::make_shared<ConnState>(std::move(socket));
  if (!sniffed.empty()) {
    // Placed first in the buffer, so the parser sees these bytes before anything it reads from the
    // socket.
    auto dst = c->buf.prepare(sniffed.size());
    c->buf.commit(asio::buffer_copy(dst, asio::buffer(sniffed)));
  }
  error_code ec;
  auto ep = c->sock.remote_endpoint(ec);
  if (!ec) {
    c->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    c->remote_ep = ep;
  }
  auto local = c->sock.local_endpoint(ec);
  if (!ec) c->local_ep = local;
  asio::co_spawn(runtime::Executor(), shared_from_this()->serve(std::move(c)), asio::detached);
}

asio::awaitable<void> Server::Serve(std::shared_ptr<muxes::Listener> listener) {
  auto self = shared_from_this();
  for (;;) {
    auto conn = co_await listener->Accept();
    // Any Accept error ends the loop, while connections already started run on. ServeConn only
    // starts a coroutine, so a slow client does not hold up the next one.
    if (!conn.ok()) co_return;
    self->ServeConn(std::move(conn.value()));
  }
}

namespace {

// The answer to a request that could not be parsed; the connection closes.
asio::awaitable<void> rejectRequest(std::shared_ptr<ConnState> c, unsigned status, std::string reason,
                                    std::string detail) {
  // Written straight to the socket: reset has not run for this request, so header_written and the
  // fields may still be those of the one before.
  std::string body = std::to_string(status) + " " + reason + detail;
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await c->write(asio::buffer(text));
}

void closeConn(ConnState& c) {
  error_code ignored;
  c.sock.shutdown(tcp::socket::shutdown_send, ignored);
  c.sock.close(ignored);
}

}  // namespace

asio::awaitable<void> Server::serve(std::shared_ptr<ConnState> c) {
  auto self = shared_from_this();
  for (;;) {
    c->parser.emplace();
    c->parser->header_limit(options_.max_header_bytes);
    c->parser->body_limit(boost::none);  // handlers stream or bound the body themselves
    auto [ec, n] = co_await http::async_read_header(c->sock, c->buf, *c->parser, kTuple);
    if (ec) {
      // Oversized and malformed headers get an answer. The error category tells parser errors from
      // socket errors, which just close the connection, as does a client that left.
      if (ec == http::error::header_limit) {
        co_await rejectRequest(c, 431, "Request Header Fields Too Large", "");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await rejectRequest(c, 400, "Bad Request", "");
      }
      closeConn(*c);
      co_return;
    }
    const auto& req = c->parser->get();
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
      co_await rejectRequest(c, 400, "Bad Request", ": missing required Host header");
      closeConn(*c);
      co_return;
    }
    c->reset();

    bool failed = false;
    try {
      co_await handler_(ResponseWriter(c), Request(c));
    } catch (const std::exception& e) {
      logging::Error().Str("error", e.what()).Msg("http handler failed");
      // co_await is not allowed inside a catch block, so the 500 is sent after it.
      failed = true;
    }
    // Has to come before any other use of the connection, even when the handler threw: the socket
    // has been moved out.
    if (c->hijacked) co_return;
    if (failed) {
      if (!c->header_written) co_await Error(ResponseWriter(c), 500, "Internal Server Error");
      closeConn(*c);
      co_return;
    }

    // Complete the response.
    if (!c->broken && !c->header_written) {
      if (c->res_fields.find(http::field::content_length) == c->res_fields.end())
        c->res_fields.set(http::field::content_length, "0");
      co_await ResponseWriter(c).WriteHeader(200);
    }
    if (!c->broken && c->framing == Framing::kChunked) {
      co_await c->write(asio::buffer("0\r\n\r\n", 5));
    }
    // With 10 bytes declared and 7 written, the client would take the first 3 bytes of the next
    // response as body, so the connection cannot be used again.
    if (c->framing == Framing::kLength && c->remaining > 0) c->broken = true;  // the body fell short
    if (c->broken || !c->keep_alive) {
      closeConn(*c);
      co_return;
    }

    // Discard what the handler left of the body, unless the client still waits
    // for "100 Continue" before sending it.
    if (!c->parser->is_done()) {
      if (c->expect_continue && !c->sent_continue) {
        closeConn(*c);
        co_return;
      }
      uint64_t drained = 0;
      std::array<char, 8192> sink;
      Request r(c);
      // Without this the next header would be read from the middle of the body. The total can pass
      // the limit by one read of up to 8192 bytes; a body that ends there still keeps the
      // connection.
      while (!c->parser->is_done() && drained <= options_.max_drain_bytes) {
        auto got = co_await r.ReadSome(asio::buffer(sink));
        if (!got.ok()) break;
        drained += *got;
      }
      if (!c->parser->is_done()) {
        closeConn(*c);
        co_return;
      }
    }
  }
}

// ---- Dispatch ----

bool HasScheme(std::string_view target) {
  if (target.empty()) return false;
  auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  if (!alpha(target[0])) return false;
  for (size_t i = 1; i < target.size(); ++i) {
    char ch = target[i];
    if (ch == ':') return true;
    if (!(alpha(ch) || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.')) return false;
  }
  return false;
}

Handler NewDispatchHandler(Handler proxy, Handler other) {
  return [proxy = std::move(proxy), other = std::move(other)](ResponseWriter w, Request r) {
    if (r.Method() == http::verb::connect || HasScheme(r.Target())) return proxy(std::move(w), std::move(r));
    return other(std::move(w), std::move(r));
  };
}

Handler NotFoundHandler() {
  return [](ResponseWriter w, Request) -> asio::awaitable<void> {
    co_await Error(std::move(w), 404, "404 page not found");
  };
}

}  // namespace httpservers

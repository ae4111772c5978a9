// An HTTP/1.1 server on Boost.Beast for connections the port multiplexer
// has already sniffed (their first bytes are replayed into the parser).
//
// A handler is a coroutine taking (ResponseWriter, Request), both cheap
// handles on the connection. The request header is read before the handler
// runs; the body is read on demand (ReadSome/ReadAll), so a handler can stream
// it. Responses are written straight to the connection: WriteHeader sends the
// status line and the header, Write sends body bytes, framed by the handler's
// Content-Length or else chunked (close-delimited for HTTP/1.0 clients).
// Hijack hands the raw connection over, with any bytes the client already
// sent past the request.
//
// Requests on one connection are served in order (pipelined requests wait in
// the read buffer). After the handler the server completes the response,
// discards a small unread body and goes on with the next request while both
// sides keep the connection alive. Malformed requests get 400 (431 for an
// oversized header) and the connection is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "muxes/mux.h"
#include "utils/errors/errors.h"

namespace httpservers {

namespace http = boost::beast::http;

struct Options {
  // Request line plus header fields.
  uint32_t max_header_bytes = 1 << 20;
  // An unread request body up to this size is discarded to keep the
  // connection; a longer one closes it.
  uint64_t max_drain_bytes = 256 << 10;
};

namespace detail {
struct ConnState;
}

// The connection taken over by a handler.
struct Hijacked {
  boost::asio::ip::tcp::socket socket;
  // Bytes the client sent after the request that the server had already read.
  std::string buffered;
};

class Request {
 public:
  explicit Request(std::shared_ptr<detail::ConnState> c) : c_(std::move(c)) {}

  const http::request_header<>& Header() const;
  http::verb Method() const;
  std::string_view MethodString() const;
  std::string_view Target() const;
  unsigned Version() const;  // 10 or 11
  // The peer's "address:port".
  const std::string& RemoteAddr() const;
  // The connection's own endpoints (empty when the system could not tell):
  // enough to ask the system who is at the other end.
  const std::optional<boost::asio::ip::tcp::endpoint>& LocalEndpoint() const;
  const std::optional<boost::asio::ip::tcp::endpoint>& RemoteEndpoint() const;
  // True for a chunked body or a Content-Length above zero.
  bool HasBody() const;
  bool Chunked() const;
  std::optional<uint64_t> ContentLength() const;

  // Reads the next body bytes into buf; 0 once the body has ended. Sends
  // "100 Continue" first when the client asked for it.
  boost::asio::awaitable<errors::Result<size_t>> ReadSome(boost::asio::mutable_buffer buf);
  // The whole body; fails with "http: request body too large" past limit.
  boost::asio::awaitable<errors::Result<std::string>> ReadAll(size_t limit);

 private:
  std::shared_ptr<detail::ConnState> c_;
};

class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<detail::ConnState> c) : c_(std::move(c)) {}

  // The response header fields, to be set before WriteHeader. Framing fields
  // (Transfer-Encoding, Connection) are the server's; a Content-Length set
  // here fixes the body size.
  http::fields& Header();
  boost::asio::awaitable<errors::Error> WriteHeader(unsigned status);
  // Sends body bytes (after an implicit WriteHeader(200)).
  boost::asio::awaitable<errors::Error> Write(std::string data);
  bool HeaderWritten() const;
  // Ends the exchange as failed: the server closes the connection without
  // completing the response, so the client sees a truncated body rather than
  // a complete-looking one.
  void Abort();

  // Takes the connection over. A header already written has been sent; the
  // server no longer touches the connection.
  errors::Result<Hijacked> Hijack();

 private:
  std::shared_ptr<detail::ConnState> c_;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter, Request)>;

// A complete response with a fixed-length body.
boost::asio::awaitable<errors::Error> Reply(ResponseWriter w, unsigned status, std::string content_type,
                                            std::string body);
// A plain-text error answer: text/plain; charset=utf-8, nosniff, the text and
// a line end as the body.
boost::asio::awaitable<errors::Error> Error(ResponseWriter w, unsigned status, std::string text);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Handler handler, Options options = {});

  // Serves one connection on a task of its own; `sniffed` are the bytes
  // already read from it.
  void ServeConn(boost::asio::ip::tcp::socket socket, std::string sniffed);
  void ServeConn(muxes::Conn conn) { ServeConn(std::move(conn.socket), std::move(conn.sniffed)); }
  // Serves every connection of a mux sub-listener until it is closed.
  boost::asio::awaitable<void> Serve(std::shared_ptr<muxes::Listener> listener);

 private:
  Server(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {}
  boost::asio::awaitable<void> serve(std::shared_ptr<detail::ConnState> c);

  Handler handler_;
  Options options_;
};

// True when the request target starts with a URI scheme ("http:", "ws:").
bool HasScheme(std::string_view target);
// The service core's dispatch: CONNECT and absolute-form targets to `proxy`,
// everything else to `other`.
Handler NewDispatchHandler(Handler proxy, Handler other);
// 404 "404 page not found" for every request: what the dashboard's router
// answers for unknown paths, and the stand-in until a dashboard is wired.
Handler NotFoundHandler();

}  // namespace httpservers

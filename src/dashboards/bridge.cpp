/*
 * Carries gRPC-web calls from an accepted HTTP request to rpc::Server::Invoke and streams the
 * answer back, as an HTTP/1.1 body or as WebSocket messages. A request enters at route, passes the
 * host and origin, peer and key checks, and goes to Bridge::Serve or the other handler. The bridge
 * hijacks the connection and runs the call on a strand of its own, next to a watcher coroutine
 * that cancels it when the client hangs up. Call and watcher share one HttpCall or WsCall, whose
 * flags need no lock because both run on that strand. A completed HTTP/1.1 exchange can hand its
 * socket to a server that leads back into route.
 */
#include "dashboards/bridge.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "apikeys/apikeys.h"
#include "dashboards/grpcweb.h"
#include "logging/log.h"
#include "rpc/channel.h"
#include "rpc/metadata.h"
#include "utils/peerowner/peer_owner.h"
#include "utils/runtime/runtime.h"

namespace dashboards {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using grpcweb::Format;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so each coroutine
// decides for itself what a failed read or write means.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

constexpr char kFrameOptions[] = "DENY";
constexpr char kFrameCsp[] = "frame-ancestors 'none'";
constexpr char kUnauthenticated[] = "401 Unauthorized";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: tolower on a negative char is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares whole elements of a comma-separated header value, ignoring case: "close" is found in
// "keep-alive, Close" but not in "closed".
bool hasToken(std::string_view list, std::string_view token) {
  for (auto part : http::token_list(list)) {
    if (beast::iequals(part, token)) return true;
  }
  return false;
}

// Cuts the query: "/pkg.Svc/Get?x=1" gives "/pkg.Svc/Get". Without a '?', find returns npos and
// substr keeps the whole target.
std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Fields of the HTTP request that are the transport's, not the call's.
bool transportField(std::string_view key) {
  // The entries are lower case and compared exactly, so the key must be lowered first, as
  // setupFrom does.
  static constexpr std::string_view kSkip[] = {
      "host",    "connection", "keep-alive", "upgrade", "content-length", "transfer-encoding", "expect",
      "trailer", "proxy-connection", "proxy-authorization", "accept-encoding", "grpc-timeout"};
  for (auto s : kSkip) {
    if (key == s) return true;
  }
  // Dropping the key header here keeps the run's key out of the metadata handed to the handlers.
  return key.starts_with("sec-websocket-") || key == apikeys::kHeader || rpc::IsReservedHeader(key);
}

// What the request's fields say about the call. A set failure means the handler is not invoked and
// this status goes out in the trailers instead.
struct CallSetup {
  rpc::Metadata md;
  std::optional<rpc::Clock::time_point> deadline;
  std::optional<rpc::Status> failure;
};

// Serves both transports: the fields are HTTP headers in serveHttp and the first message's
// metadata in runWsCall.
CallSetup setupFrom(const rpc::Metadata& fields) {
  CallSetup s;
  for (const auto& [k, v] : fields) {
    std::string key = lower(k);
    if (key == "grpc-timeout") {
      auto d = rpc::DecodeTimeout(v);
      if (!d) {
        s.failure = rpc::Status{rpc::Code::Internal, "malformed grpc-timeout"};
      } else {
        // The relative timeout becomes a fixed time as of now: "5S" decoded at 12:00:00 ends the
        // call at 12:00:05. Over HTTP this runs before the body is read, so a slow upload uses up
        // the same allowance.
        s.deadline = rpc::Clock::now() + *d;
      }
      continue;
    }
    if (transportField(key)) continue;
    s.md.emplace_back(std::move(key), v);
  }
  return s;
}

rpc::Peer peerOf(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  // The endpoint cannot be read once the client has disconnected; the call then still gets a peer,
  // but one without an address.
  if (ec) return rpc::Peer{"unknown", std::nullopt};
  std::string addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return rpc::Peer{addr + ":" + std::to_string(ep.port()), ep.address()};
}

// The hijacked socket, moved onto a strand so that the watcher's read and
// the call's writes are never started at the same time from two threads.
// Where a socket cannot be taken back from its completion port (Wine, and
// Windows before 8.1) it keeps its executor: still safe, as the call and its
// watcher both run on the strand and every completion resumes them there.
std::optional<tcp::socket> adopt(tcp::socket sock, const Strand& strand) {
  boost::system::error_code ec;
  // Asked before the release, since afterwards the old socket has no handle to ask, and assign
  // needs the protocol.
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  tcp::socket out(strand);
  auto fd = sock.release(ec);
  if (ec == asio::error::operation_not_supported) {
    out = tcp::socket(std::move(sock));
  } else if (ec) {
    return std::nullopt;
  } else {
    out.assign(protocol, fd, ec);
    if (ec) return std::nullopt;
  }
  // Frames and trailers are small writes each; waiting to fill a segment
  // would hold every answer back by a delayed acknowledgement.
  out.set_option(tcp::no_delay(true), ec);
  return out;
}

// ---- HTTP/1.1 ----

struct HttpCall {
  // watcher_done takes its executor from sock, so sock must stay declared before it: members are
  // initialised in order of declaration. Its capacity of 1 lets the watcher signal and leave even
  // when nobody is waiting yet.
  HttpCall(tcp::socket s, Format f, bool c, bool k)
      : sock(std::move(s)), format(f), chunked(c), keep_alive(k), watcher_done(sock.get_executor(), 1) {}
  tcp::socket sock;
  Format format;
  bool chunked;
  bool keep_alive;  // the connection goes back to the HTTP server afterwards
  // Set by a failed write; later sends then return an error without touching the socket.
  bool broken = false;
  // Set by the watcher when its read fails while the call still owns the connection.
  bool peer_gone = false;
  // Set just before the watcher's read is cancelled on purpose, so that the watcher does not take
  // the cancellation for a hang-up.
  bool handing_back = false;
  // Bytes of the client's next request, read while this call ran.
  std::string next_request;
  rpc::CancelHandle cancel;
  asio::experimental::channel<void(boost::system::error_code)> watcher_done;

  // Sends one whole frame, encoded on its own so that it need not wait for the next. The chunk
  // size is counted after base64: a 10-byte frame goes out as "a" plus 10 bytes in binary, but as
  // "10" (hex for 16) plus 16 characters in text. An empty string would be written as the closing
  // chunk, so callers must pass complete frames.
  asio::awaitable<errors::Error> send(std::string bytes) {
    if (broken) co_return errors::Error::New("grpc-web: connection closed");
    if (format == Format::Text) bytes = grpcweb::Base64Encode(bytes);
    std::string out;
    if (chunked) {
      // Room for the 16 hex digits of a 64-bit size, CR, LF and the terminating zero: 19
      // characters.
      char hex[20];
      int n = std::snprintf(hex, sizeof hex, "%zx\r\n", bytes.size());
      out.append(hex, static_cast<size_t>(n));
      out += bytes;
      out += "\r\n";
    } else {
      // Without chunks the body has no length, so the close of the connection marks its end.
      out = std::move(bytes);
    }
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(out), kTuple);
    if (ec) {
      broken = true;
      // Stops a handler that would otherwise go on producing messages for a dead connection.
      cancel.Cancel();
      co_return errors::Error::New("grpc-web: write failed: " + ec.message());
    }
    co_return errors::Error();
  }
};

// Tested before each read, not after it: from 65535 bytes one more read of 4096 can take the
// buffer to 69631.
constexpr size_t kMaxNextRequest = 64 * 1024;

// A client that hangs up ends its call: nothing else tells a server-streaming
// call over HTTP/1.1 that nobody listens any more. Bytes of a pipelined next
// request are kept for the HTTP server (up to a bound, then reading pauses).
asio::awaitable<void> watchHttp(std::shared_ptr<HttpCall> call) {
  std::array<char, 4096> buf;
  while (call->next_request.size() < kMaxNextRequest) {
    auto [ec, n] = co_await call->sock.async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      // An error during the handover is the cancel issued by runHttpCall, so the call's state
      // stays as it is.
      if (!call->handing_back) {
        call->peer_gone = true;
        call->cancel.Cancel();
      }
      break;
    }
    call->next_request.append(buf.data(), n);
    if (call->handing_back) break;  // a read that completed as it was cancelled
  }
  // Reached on every way out of the loop. runHttpCall waits for this signal before it gives the
  // socket away, and would hang without it.
  call->watcher_done.try_send(boost::system::error_code{});
}

// Returns true when the connection may serve another request.
asio::awaitable<bool> runHttpCall(std::shared_ptr<rpc::Server> server, std::shared_ptr<HttpCall> call,
                                  std::string method, CallSetup setup, std::string request) {
  // The status line is 200 before the outcome is known: a gRPC failure, setup.failure included,
  // travels in the trailers frame at the end of the body.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + grpcweb::ResponseContentType(call->format) +
                     "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: " +
                     kFrameOptions + "\r\nContent-Security-Policy: " + kFrameCsp + "\r\n";
  head += call->keep_alive ? "" : "Connection: close\r\n";
  if (call->chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  auto [ec, n] = co_await asio::async_write(call->sock, asio::buffer(head), kTuple);
  if (ec) co_return false;
  // Started after the head is written. The watcher holds its own reference to the call, so the
  // HttpCall lives until the later of the two is done.
  asio::co_spawn(co_await asio::this_coro::executor, watchHttp(call), asio::detached);

  rpc::Status status;
  rpc::Metadata trailers;
  if (setup.failure) {
    status = *setup.failure;
  } else {
    rpc::InvokeOptions opts;
    opts.peer = peerOf(call->sock);
    opts.deadline = setup.deadline;
    opts.cancel = call->cancel;
    // The writer shares ownership of the call, and each message the handler writes becomes one
    // frame and one send.
    rpc::MessageWriter writer([call](std::string bytes) -> asio::awaitable<errors::Error> {
      co_return co_await call->send(grpcweb::EncodeMessage(bytes));
    });
    auto r = co_await server->Invoke(std::move(method), std::move(setup.md), std::move(request), writer, opts);
    status = std::move(r.status);
    trailers = std::move(r.trailers);
  }
  // Becomes true only once the last chunk is written; an unchunked answer thus leaves it false and
  // ends in a close.
  bool complete = false;
  // An Error tests true when something failed, so the negation means that the trailers went out.
  if (!call->broken && !(co_await call->send(grpcweb::EncodeTrailers(status, trailers)))) {
    if (call->chunked) {
      // The gRPC trailers are a frame within the body, so the closing chunk carries no HTTP
      // trailer fields.
      static constexpr std::string_view kLast = "0\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(call->sock, asio::buffer(kLast), kTuple);
      complete = !wec;
    }
  }
  boost::system::error_code ignored;
  if (complete && call->keep_alive && !call->peer_gone) {
    // The order matters: set the flag, cancel the read, then wait for the watcher. Until it has
    // signalled, it may still append to next_request or have a read pending on the socket.
    call->handing_back = true;
    call->sock.cancel(ignored);
    co_await call->watcher_done.async_receive(kTuple);
    // With next_request at its bound the connection is closed instead of being handed back.
    if (!call->peer_gone && call->next_request.size() < kMaxNextRequest) co_return true;
  }
  // For an unchunked answer this end of stream tells the client that the body is complete. The
  // close also aborts the watcher's pending read, which lets it finish and drop its reference.
  call->sock.shutdown(tcp::socket::shutdown_send, ignored);
  call->sock.close(ignored);
  co_return false;
}

// ---- WebSocket ----

struct WsCall {
  explicit WsCall(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  bool headers_sent = false;
  bool broken = false;
  rpc::CancelHandle cancel;

  // One frame becomes one WebSocket message. `bytes` is taken by value so that the buffer lives in
  // the coroutine until the write is done.
  asio::awaitable<errors::Error> write(std::string bytes) {
    if (broken) co_return errors::Error::New("grpc-web: websocket closed");
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), kTuple);
    if (ec) {
      broken = true;
      cancel.Cancel();
      co_return errors::Error::New("grpc-web: websocket write failed: " + ec.message());
    }
    co_return errors::Error();
  }
  // The client takes the first 0x80 frame for the response headers and the
  // second for the trailers, so the header frame always goes first.
  asio::awaitable<errors::Error> send(std::string frame) {
    // A call that fails before its first message still passes here with its trailers, so the
    // client gets two frames: headers, then trailers.
    if (!headers_sent) {
      headers_sent = true;
      rpc::Metadata h{{"content-type", grpcweb::ResponseContentType(Format::Binary)}};
      if (auto err = co_await write(grpcweb::EncodeHeaderFrame(h))) co_return err;
    }
    co_return co_await write(std::move(frame));
  }
};

// Keeps a read pending for the length of the call: Beast handles pings and close frames as part of
// reading, and a failed read is how a hang-up shows.
asio::awaitable<void> watchWs(std::shared_ptr<WsCall> call) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await call->ws.async_read(buf, kTuple);
    if (ec) break;
    buf.consume(buf.size());  // the request is complete; later messages are not the call's
  }
  call->cancel.Cancel();
}

asio::awaitable<void> runWsCall(std::shared_ptr<rpc::Server> server, std::shared_ptr<WsCall> call,
                                http::request<http::empty_body> upgrade, std::string method, size_t max_message,
                                std::string key) {
  auto& ws = call->ws;
  websocket::stream_base::timeout t;
  t.handshake_timeout = std::chrono::seconds(30);
  // A streaming call may be silent for a long time; an idle limit would cut it off.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  // The handshake's answer is written by the WebSocket stream and not by the ResponseWriter, so
  // the frame headers that route has set must be added again. A browser also expects the
  // subprotocol it offered to be confirmed.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, "grpc-websockets");
        SetFrameHeaders(res.base());
      }));
  // With the default max_message of 4 MiB a WebSocket message may hold 4194368 bytes, while the
  // reader below gets the bare max_message.
  ws.read_message_max(max_message + 64);
  ws.binary(true);
  // The HTTP server has already read the upgrade request from the socket, so it is passed in
  // rather than read again.
  auto [aec] = co_await ws.async_accept(upgrade, kTuple);
  if (aec) co_return;

  grpcweb::WsRequestReader reader(max_message);
  beast::flat_buffer buf;
  // The key comes with the call's metadata, the first message: a call
  // without it ends there, before its request is read.
  std::optional<rpc::Status> refused;
  while (reader.Current() == grpcweb::WsRequestReader::State::NeedMore) {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) co_return;
    reader.Feed(beast::buffers_to_string(buf.data()));
    buf.consume(buf.size());
    // Checked as soon as the metadata is there, without waiting for the rest of the request. A
    // missing key field is compared as an empty string.
    if (reader.HaveHeaders() &&
        !apikeys::Matches(rpc::MetadataGet(reader.Metadata(), apikeys::kHeader).value_or(""), key)) {
      refused = rpc::Status{rpc::Code::Unauthenticated, kUnauthenticated};
      break;
    }
  }

  rpc::Status status;
  rpc::Metadata trailers;
  CallSetup setup = setupFrom(reader.Metadata());
  // The first cause wins: a refused key, then a malformed request, then a bad timeout. Each skips
  // Invoke but still ends in a trailers frame.
  if (refused) {
    status = *refused;
  } else if (reader.Current() == grpcweb::WsRequestReader::State::Failed) {
    status = reader.Failure();
  } else if (setup.failure) {
    status = *setup.failure;
  } else {
    // A WebSocket stream allows one pending read at a time, so the watcher may start only now that
    // the loop above has finished reading.
    asio::co_spawn(co_await asio::this_coro::executor, watchWs(call), asio::detached);
    rpc::InvokeOptions opts;
    opts.peer = peerOf(ws.next_layer());
    opts.deadline = setup.deadline;
    opts.cancel = call->cancel;
    rpc::MessageWriter writer([call](std::string bytes) -> asio::awaitable<errors::Error> {
      co_return co_await call->send(grpcweb::EncodeMessage(bytes));
    });
    auto r = co_await server->Invoke(std::move(method), std::move(setup.md), reader.Request(), writer, opts);
    status = std::move(r.status);
    trailers = std::move(r.trailers);
  }
  if (call->broken) co_return;
  // An error here means that the trailers were not written, and a closing handshake on that
  // connection would be pointless.
  if (co_await call->send(grpcweb::EncodeTrailers(status, trailers))) co_return;
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

}  // namespace

// The port must be present and equal: for 8080, "LocalHost:8080" passes, while "localhost" and
// "example.com:8080" do not.
bool HostAllowed(std::string_view host, int port) {
  std::string h = lower(host);
  std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  return lower(origin) == "http://" + lower(host);
}

bool RequestAllowed(const httpservers::Request& req, int port, bool websocket) {
  const auto& h = req.Header();
  auto host = h.find(http::field::host);
  if (host == h.end() || !HostAllowed(host->value(), port)) return false;
  auto origin = h.find(http::field::origin);
  // Browsers omit Origin on ordinary page loads, so its absence is accepted there; they do send it
  // with a WebSocket upgrade, so there it is required.
  if (origin == h.end()) return !websocket;
  return SameOrigin(origin->value(), host->value());
}

// Uses set, which replaces, so a repeated call leaves one of each. runHttpCall writes the same two
// headers as text, so a new header belongs in both places.
void SetFrameHeaders(http::fields& h) {
  h.set("X-Frame-Options", kFrameOptions);
  h.set("Content-Security-Policy", kFrameCsp);
}

bool Bridge::IsGrpcWebRequest(const httpservers::Request& req) {
  if (req.Method() != http::verb::post) return false;
  auto kind = grpcweb::ClassifyContentType(req.Header()[http::field::content_type]);
  // An unsupported codec counts as gRPC-web too, so that serveHttp answers it with 415 instead of
  // the other handler seeing it.
  return kind != grpcweb::ContentKind::NotGrpcWeb;
}

bool Bridge::IsGrpcWebSocketRequest(const httpservers::Request& req) {
  const auto& h = req.Header();
  return req.Method() == http::verb::get && beast::iequals(h[http::field::upgrade], "websocket") &&
         hasToken(h[http::field::sec_websocket_protocol], "grpc-websockets");
}

asio::awaitable<void> Bridge::Serve(httpservers::ResponseWriter w, httpservers::Request req,
                                   KeepAlive keep_alive) const {
  if (IsGrpcWebSocketRequest(req)) {
    // keep_alive is not passed on: a WebSocket connection ends with its call.
    co_await serveWebSocket(w, req);
  } else {
    co_await serveHttp(w, req, std::move(keep_alive));
  }
}

asio::awaitable<void> Bridge::serveHttp(httpservers::ResponseWriter w, httpservers::Request req,
                                       KeepAlive keep_alive) const {
  // Up to the hijack, a refusal is a plain HTTP error; the key is checked before any of the body
  // is read.
  if (!apikeys::Matches(req.Header()[apikeys::kHeader], key_)) {
    co_await httpservers::Error(w, 401, kUnauthenticated);
    co_return;
  }
  auto kind = grpcweb::ClassifyContentType(req.Header()[http::field::content_type]);
  if (kind == grpcweb::ContentKind::UnsupportedCodec) {
    co_await httpservers::Error(w, 415, "415 unsupported media type");
    co_return;
  }
  Format format = kind == grpcweb::ContentKind::Text ? Format::Text : Format::Binary;
  rpc::Metadata fields;
  for (const auto& f : req.Header()) fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  CallSetup setup = setupFrom(fields);

  // One request message: stop reading as soon as the body cannot be one.
  grpcweb::RequestDecoder dec(format, max_message_);
  std::array<char, 16384> chunk;
  // True once the body was read to its end. After an early stop, unread body bytes may remain,
  // which would be mistaken for the next request, so the connection is then not kept.
  bool complete = false;
  while (!setup.failure) {
    auto n = co_await req.ReadSome(asio::buffer(chunk));
    if (!n.ok()) {
      w.Abort();
      co_return;
    }
    if (*n == 0) {
      complete = true;
      if (auto st = dec.Finish()) setup.failure = st;
      break;
    }
    if (auto st = dec.Feed(std::string_view(chunk.data(), *n))) setup.failure = st;
    if (!setup.failure && dec.Messages().size() > 1) {
      setup.failure = rpc::Status{rpc::Code::Internal, "grpc: expected exactly one request message"};
    }
  }
  // Catches the body that ended without any message; more than one was already refused in the
  // loop.
  if (complete && !setup.failure && dec.Messages().size() != 1) {
    setup.failure = rpc::Status{rpc::Code::Internal, "grpc: expected exactly one request message"};
  }
  // The loop ends with a failure or a complete body, so without a failure there is exactly one
  // message here.
  std::string request = setup.failure ? std::string() : std::move(dec.Messages().front());
  // Version 11 is HTTP/1.1; a 1.0 client (10) does not know chunks and gets a plain body ended by
  // the close.
  bool chunked = req.Version() >= 11;
  // The call owns the connection while it runs, so that a client hanging up
  // cancels it; a complete exchange on a kept-alive connection then goes
  // back to the HTTP server.
  bool kept = chunked && keep_alive && complete && !hasToken(req.Header()[http::field::connection], "close");

  auto hijacked = w.Hijack();
  if (!hijacked.ok()) co_return;
  auto strand = asio::make_strand(runtime::Executor());
  auto sock = adopt(std::move(hijacked->socket), strand);
  if (!sock) co_return;
  auto call = std::make_shared<HttpCall>(std::move(*sock), format, chunked, kept);
  // What the server read beyond this request is the start of the next one; the watcher appends
  // behind it, which keeps the bytes in order.
  call->next_request = std::move(hijacked->buffered);
  bool again = co_await asio::co_spawn(
      strand, runHttpCall(server_, call, pathOf(req.Target()), std::move(setup), std::move(request)),
      asio::use_awaitable);
  // A true result implies `kept`, and so a keep_alive that is set. The watcher has signalled its
  // end by then, so the socket may be moved out.
  if (again) keep_alive(std::move(call->sock), std::move(call->next_request));
}

asio::awaitable<void> Bridge::serveWebSocket(httpservers::ResponseWriter w, httpservers::Request req) const {
  http::request<http::empty_body> upgrade;
  // The stream's accept needs a Beast request object, and the header is all of it that matters.
  upgrade.base() = req.Header();
  std::string method = pathOf(req.Target());
  auto hijacked = w.Hijack();
  if (!hijacked.ok()) co_return;
  // A client speaks only after the handshake's answer; bytes sent before it
  // are not a WebSocket client's.
  if (!hijacked->buffered.empty()) co_return;
  auto strand = asio::make_strand(runtime::Executor());
  auto sock = adopt(std::move(hijacked->socket), strand);
  if (!sock) co_return;
  auto call = std::make_shared<WsCall>(std::move(*sock));
  co_await asio::co_spawn(strand,
                          runWsCall(server_, call, std::move(upgrade), std::move(method), max_message_, key_),
                          asio::use_awaitable);
}

namespace {

struct Routing {
  std::shared_ptr<Bridge> bridge;
  // Asked again for every request, so the handler can be built before the port is known.
  std::function<int()> port;
  httpservers::Handler other;
  Access access;
  // Serves the connections a gRPC-web call hands back (keep-alive); its
  // handler holds Routing weakly.
  std::shared_ptr<httpservers::Server> again;
};

bool peerTrusted(const Routing& r, const httpservers::Request& req) {
  const auto& local = req.LocalEndpoint();
  const auto& remote = req.RemoteEndpoint();
  // A connection with either endpoint missing is refused without asking the callback.
  return local && remote && r.access.peerTrusted(*local, *remote);
}

bool keyedPath(const Routing& r, std::string_view target) {
  // The query is cut first, so "/diagnostics?x=1" needs the key just as "/diagnostics" does.
  std::string path = pathOf(target);
  for (const auto& p : r.access.keyedPaths) {
    if (p == path) return true;
  }
  return false;
}

asio::awaitable<void> route(std::shared_ptr<Routing> r, httpservers::ResponseWriter w, httpservers::Request req) {
  // Set before the checks, so that the 403 and 401 answers carry these headers too.
  SetFrameHeaders(w.Header());
  bool ws = Bridge::IsGrpcWebSocketRequest(req);
  if (!RequestAllowed(req, r->port(), ws)) {
    // Debug only: a hostile page could otherwise fill the log files.
    logging::Debug()
        .Str("host", req.Header()[http::field::host])
        .Str("origin", req.Header()[http::field::origin])
        .Str("remote", req.RemoteAddr())
        .Msg("dashboard request refused");
    co_await httpservers::Error(w, 403, "403 Forbidden");
    co_return;
  }
  // Before any handler runs: another account's process gets nothing, not
  // even the page.
  if (!peerTrusted(*r, req)) {
    logging::Debug().Str("remote", req.RemoteAddr()).Msg("dashboard request from another account refused");
    co_await httpservers::Error(w, 403, "403 Forbidden");
    co_return;
  }
  // Covers the paths served by `other`; for gRPC-web calls the bridge checks the key itself.
  if (keyedPath(*r, req.Target()) && !apikeys::Matches(req.Header()[apikeys::kHeader], r->access.key)) {
    co_await httpservers::Error(w, 401, kUnauthenticated);
    co_return;
  }
  if (ws || Bridge::IsGrpcWebRequest(req)) {
    // Held weakly, so a call still running does not keep the server alive; if it is gone, the
    // socket is dropped and thereby closed.
    std::weak_ptr<httpservers::Server> again = r->again;
    Bridge::KeepAlive keep = [again](tcp::socket sock, std::string next) {
      if (auto s = again.lock()) s->ServeConn(std::move(sock), std::move(next));
    };
    co_await r->bridge->Serve(w, req, std::move(keep));
  } else {
    co_await r->other(w, req);
  }
}

}  // namespace

// The returned handler owns Routing, which owns `again`, whose own handler refers back weakly. A
// strong reference there would form a cycle that is never freed.
httpservers::Handler NewBridgeHandler(std::shared_ptr<rpc::Server> server, std::function<int()> port,
                                      httpservers::Handler other, Access access) {
  auto r = std::make_shared<Routing>();
  // The key is copied here because access is moved into Routing below, where route needs the key
  // as well.
  r->bridge = std::make_shared<Bridge>(std::move(server), access.key);
  r->port = std::move(port);
  r->other = std::move(other);
  if (!access.peerTrusted) {
    access.peerTrusted = [](const tcp::endpoint& local, const tcp::endpoint& remote) {
      auto owner = peerowner::FindOwner(local, remote);
      if (!owner.ok()) {
        logging::Debug().Err(owner.error()).Msg("dashboard peer not found");
        return false;
      }
      // Where the system keeps no socket owners (Wine), the run's key, read
      // from a file only our user can read, is the one wall left: every
      // call still needs it, and the page alone holds nothing of the user's.
      if (owner->unknowable) {
        logging::Debug().Str("remote", remote.address().to_string()).Msg("dashboard peer's account unknowable");
        return true;
      }
      return owner->trusted;
    };
  }
  r->access = std::move(access);
  std::weak_ptr<Routing> weak = r;
  r->again = httpservers::Server::New(
      [weak](httpservers::ResponseWriter w, httpservers::Request req) -> asio::awaitable<void> {
        auto r = weak.lock();
        // Once the last copy of the returned handler is gone, requests on handed-back connections
        // end here unanswered.
        if (!r) co_return;
        co_await route(std::move(r), w, req);
      });
  return [r](httpservers::ResponseWriter w, httpservers::Request req) { return route(r, w, req); };
}

}  // namespace dashboards

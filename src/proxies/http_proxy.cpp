/*
 * Serves an HTTP proxy whose outgoing connections all go through a SOCKS5 dialer. The handler
 * sends CONNECT requests to a raw two-way tunnel and absolute-URL requests to a single HTTP
 * exchange, over TLS when the scheme is https. Requests share one core holding the dialer and TLS
 * context, which is filled before the handler is built and read as const afterwards. Failures
 * before a response header is written become an error page; later ones abort the response, since
 * its status can no longer change.
 */
#include "proxies/http_proxy.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <memory>
#include <set>

#include "logging/log.h"
#include "proxies/socks5_dialer.h"
#include "proxies/targets.h"
#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"

namespace proxies {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using httpservers::Request;
using httpservers::ResponseWriter;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so callers must
// check it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kCopyChunk = 32 * 1024;

// Either dialer is set or dialer_error says why it could not be made; the handler tests dialer
// before anything uses it.
struct ProxyCore {
  std::optional<Socks5Dialer> dialer;
  std::string dialer_error;
  std::shared_ptr<asio::ssl::context> tls;
};

bool isTokenChar(unsigned char ch) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(ch) || kSpecials.find(static_cast<char>(ch)) != std::string_view::npos;
}

// Fields that describe one hop and never cross the proxy, plus those named
// by the message's own Connection field.
std::set<std::string> hopByHop(const http::fields& f) {
  std::set<std::string> out = {
      "connection", "proxy-connection",  "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  for (auto name : {http::field::connection, http::field::proxy_connection}) {
    // Beast keeps fields of the same name next to each other, so walking on from the first match
    // visits every repeat.
    for (auto it = f.find(name); it != f.end() && it->name() == name; ++it) {
      for (auto token : http::token_list(it->value())) {
        std::string t(token);
        for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // "Connection: close, X-Trace" adds "close" and "x-trace". Names are stored in lower case,
        // so lookups must lower their key first.
        out.insert(t);
      }
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

asio::awaitable<void> replyError(ResponseWriter w, unsigned status, std::string text) {
  co_await httpservers::Error(std::move(w), status, std::move(text));
}

// The page a browser shows when a target cannot be reached: which target,
// and the innermost cause, without the chain of our own layers in between.
std::string unreachable(std::string_view host, uint16_t port, const errors::Error& err) {
  auto target = nets::JoinHostPort(host, std::to_string(port));
  return "无法连接 " + target + "\ncannot reach " + target + ": " + err.Root().Message() + "\n";
}

// Both ends of a CONNECT tunnel; touched only on the tunnel's strand.
struct Tunnel {
  tcp::socket client;
  tcp::socket upstream;
};

// Copies until the reader ends or a write fails, then closes the writer;
// the other direction then fails its read and closes this one's reader.
asio::awaitable<void> forward(std::shared_ptr<Tunnel> t, bool to_upstream, std::string pending) {
  tcp::socket& reader = to_upstream ? t->client : t->upstream;
  tcp::socket& writer = to_upstream ? t->upstream : t->client;
  bool open = true;
  // Bytes the client sent right behind its CONNECT header were already read by the server. They
  // must go upstream before anything read from the socket, or the stream would be out of order.
  if (!pending.empty()) {
    auto [ec, n] = co_await asio::async_write(writer, asio::buffer(pending), kTuple);
    open = !ec;
  }
  // Not zeroed: every byte written out was read in first.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  while (open) {
    auto [rec, n] = co_await reader.async_read_some(asio::buffer(buf.get(), kCopyChunk), kTuple);
    // Bytes that came with the read are passed on before its error is looked at.
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(writer, asio::buffer(buf.get(), n), kTuple);
      if (wec) break;
    }
    if (rec) break;
  }
  boost::system::error_code ignored;
  writer.close(ignored);
}

asio::awaitable<void> handelHttpProxyConnect(ResponseWriter w, Request r,
                                             std::shared_ptr<const ProxyCore> p) {
  auto target = ParseAuthority(r.Target());
  if (!target.ok()) {
    co_await replyError(w, 400, "malformed CONNECT target: " + target.error().Message());
    co_return;
  }
  // Dialing comes before the 200, so a target that cannot be reached still gets a proper 503.
  auto conn = co_await p->dialer->Dial(target->host, target->port);
  if (!conn.ok()) {
    co_await replyError(w, 503, unreachable(target->host, target->port, conn.error()));
    co_return;
  }
  if (auto err = co_await w.WriteHeader(200)) co_return;  // the client is gone; the tunnel closes with `conn`
  // Hijack takes the raw socket from the server once the 200 is out; from here the bytes are no
  // longer treated as HTTP.
  auto h = w.Hijack();
  if (!h.ok()) {
    w.Abort();
    co_return;
  }
  // Both directions use the same two sockets, and one may close a socket the other is reading. The
  // shared strand keeps them from running at the same moment.
  auto strand = asio::make_strand(runtime::Executor());
  auto t = std::make_shared<Tunnel>(Tunnel{std::move(h->socket), std::move(*conn)});
  // Each coroutine holds a reference to the tunnel, so the sockets last until both have finished,
  // after this handler has returned.
  asio::co_spawn(strand, forward(t, true, std::move(h->buffered)), asio::detached);
  asio::co_spawn(strand, forward(t, false, ""), asio::detached);
}

// The upstream request header: origin-form target, Host from the URL, the
// client's end-to-end fields and the body's framing.
std::string upstreamHead(const Request& r, const AbsoluteUrl& u) {
  const auto& h = r.Header();
  auto drop = hopByHop(h);
  // These are dropped because the proxy writes its own: Host comes from the URL and the length
  // from the parsed request. Expect is left out because the body is sent without waiting for an
  // interim answer.
  drop.insert({"host", "expect", "content-length"});
  std::string out(r.MethodString());
  out += " " + u.origin + " HTTP/1.1\r\nHost: " + u.authority + "\r\n";
  for (const auto& f : h) {
    if (drop.count(lower(f.name_string()))) continue;
    out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  // The body is reframed the way exchange will send it. A zero length is written only for POST and
  // PUT, so a GET with length 0 goes out with no length field.
  if (r.Chunked()) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (auto cl = r.ContentLength();
             cl && (*cl > 0 || r.Method() == http::verb::post || r.Method() == http::verb::put)) {
    out += "Content-Length: " + std::to_string(*cl) + "\r\n";
  }
  out += "\r\n";
  return out;
}

// One exchange on an established upstream stream. An error is returned only
// while nothing has been answered yet; later failures abort the response.
template <class Stream>
asio::awaitable<errors::Error> exchange(std::shared_ptr<Stream> s, ResponseWriter w, Request r,
                                        AbsoluteUrl u) {
  std::string head = upstreamHead(r, u);
  bool sent = true;
  // Nothing has been answered at this point, so the error is returned and the caller can still
  // send a 503.
  if (auto [ec, n] = co_await asio::async_write(*s, asio::buffer(head), kTuple); ec)
    co_return errors::Error::New("write request: " + ec.message());

  // The body, streamed; an upstream that stops reading may still answer.
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto n = co_await r.ReadSome(asio::buffer(buf));
    if (!n.ok()) {
      // The client's body broke off, so there is nobody to answer; the empty error tells the
      // caller not to add an error page.
      w.Abort();
      co_return errors::Error();
    }
    // A read of 0 bytes marks the end of the body. With a known length nothing more is sent, while
    // a chunked body still needs its closing chunk.
    if (!r.Chunked() && *n == 0) break;
    if (r.Chunked()) {
      char hex[20];
      // The chunk size is in hex: a full 32768-byte buffer is sent as "8000", and the final read
      // of 0 bytes yields "0" and two line ends, which closes the body.
      int len = std::snprintf(hex, sizeof hex, "%zx\r\n", *n);
      std::string frame(hex, static_cast<size_t>(len));
      frame.append(buf.data(), *n);
      frame.append("\r\n");
      auto [ec, m] = co_await asio::async_write(*s, asio::buffer(frame), kTuple);
      if (ec) {
        sent = false;
        break;
      }
      if (*n == 0) break;
    } else {
      auto [ec, m] = co_await asio::async_write(*s, asio::buffer(buf.data(), *n), kTuple);
      if (ec) {
        sent = false;
        break;
      }
    }
  }
  (void)sent;

  beast::flat_buffer in;
  // Beast sizes each socket read by the buffer's free room: without room the
  // body would come in 512-byte reads.
  in.reserve(kCopyChunk);
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    // A parser handles one message, so each interim answer needs a fresh one. The buffer is kept,
    // as it may already hold the start of the next header.
    parser.emplace();
    parser->header_limit(1 << 20);
    // Beast's default body limit would otherwise cut off large downloads.
    parser->body_limit(boost::none);
    // An answer to HEAD may state a length but carries no body; without the skip the parser would
    // wait for bytes that do not come.
    if (r.Method() == http::verb::head) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(*s, in, *parser, kTuple);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
      co_return errors::Error::New("unexpected EOF");
    if (ec) co_return errors::Error::New("malformed HTTP response: " + ec.message());
    unsigned status = parser->get().result_int();
    // Answers such as 100 and 103 are swallowed and the next header is read; 101 is final and goes
    // to the client.
    if (status / 100 != 1 || status == 101) break;  // interim answers are the proxy's business
  }

  const auto& res = parser->get();
  auto drop = hopByHop(res.base());
  for (const auto& f : res.base()) {
    if (drop.count(lower(f.name_string()))) continue;
    // Inserting rather than setting keeps repeated fields such as Set-Cookie apart.
    w.Header().insert(CanonicalHeaderKey(f.name_string()), f.value());
  }
  // The parser has no length for a chunked or close-delimited answer, so none may be promised to
  // the client.
  if (!parser->content_length()) w.Header().erase(http::field::content_length);
  if (auto err = co_await w.WriteHeader(res.result_int())) {
    w.Abort();
    co_return errors::Error();
  }
  while (!parser->is_done()) {
    parser->get().body().data = buf.data();
    parser->get().body().size = buf.size();
    auto [ec, n] = co_await http::async_read_some(*s, in, *parser, kTuple);
    // Beast leaves the unused room in size: with 30000 of 32768 left, 2768 bytes arrived.
    size_t got = buf.size() - parser->get().body().size;
    // This code means the buffer is full, not that the read failed; the next round offers it
    // again.
    if (ec == http::error::need_buffer) ec = {};
    // Body bytes are delivered before the error check below, so the client gets what arrived ahead
    // of a break.
    if (got > 0) {
      if (auto err = co_await w.Write(std::string(buf.data(), got))) {
        w.Abort();
        break;
      }
    }
    if (ec) {
      w.Abort();  // truncated upstream body: let the client see it truncated
      break;
    }
  }
  co_return errors::Error();
}

asio::awaitable<void> handelHttpProxy(ResponseWriter w, Request r, std::shared_ptr<const ProxyCore> p) {
  auto u = ParseAbsoluteUrl(r.Target());
  if (!u.ok()) {
    co_await replyError(w, 400, "malformed request URL: " + u.error().Message());
    co_return;
  }
  if (u->scheme != "http" && u->scheme != "https") {
    co_await replyError(w, 503, "unsupported protocol scheme \"" + u->scheme + "\"");
    co_return;
  }
  auto conn = co_await p->dialer->Dial(u->host, u->port);
  if (!conn.ok()) {
    co_await replyError(w, 503, unreachable(u->host, u->port, conn.error()));
    co_return;
  }
  errors::Error err;
  if (u->scheme == "http") {
    auto s = std::make_shared<tcp::socket>(std::move(*conn));
    err = co_await exchange(s, w, r, *u);
  } else {
    auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(*conn), *p->tls);
    boost::system::error_code ec;
    // Parsing is used as a test: a host name fails and sets ec, while an address literal leaves it
    // clear and gets no server name in the handshake.
    asio::ip::make_address(u->host, ec);
    if (ec) SSL_set_tlsext_host_name(s->native_handle(), u->host.c_str());  // names only, never literals
    s->set_verify_mode(asio::ssl::verify_peer);
    // The certificate must both chain to the loaded roots and match the host in the URL; a
    // mismatch makes the handshake fail.
    s->set_verify_callback(asio::ssl::host_name_verification(u->host));
    auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      err = errors::Error::New("tls: " + hec.message());
    } else {
      err = co_await exchange(s, w, r, *u);
    }
  }
  // Once a header has gone out a second response cannot be started, so the error page depends on
  // HeaderWritten.
  if (err && !w.HeaderWritten()) co_await replyError(w, 503, unreachable(u->host, u->port, err));
}

// A failed dialer setup is answered with 503 on every request. A target that is neither CONNECT
// nor an absolute URL matches no branch, and nothing is written here.
httpservers::Handler makeHandler(std::shared_ptr<const ProxyCore> core) {
  return [core](ResponseWriter w, Request r) -> asio::awaitable<void> {
    if (!core->dialer) {
      co_await replyError(w, 503, core->dialer_error);
    } else if (r.Method() == http::verb::connect) {
      co_await handelHttpProxyConnect(w, r, core);
    } else if (httpservers::HasScheme(r.Target())) {
      co_await handelHttpProxy(w, r, core);
    }
  };
}

// A bad address does not stop construction: the reason is logged and kept for the handler to
// report. The TLS context has no roots yet; the callers add them before building the handler.
std::shared_ptr<ProxyCore> newCore(std::string address) {
  auto core = std::make_shared<ProxyCore>();
  auto dialer = Socks5Dialer::New(address);
  if (dialer.ok()) {
    core->dialer = std::move(*dialer);
  } else {
    core->dialer_error = dialer.error().Message();
    logging::Error().Err(dialer.error()).Msg("failed to create socks5 dialer");
  }
  core->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  return core;
}

}  // namespace

// Upper-cases the first letter and those after a hyphen, and lowers the rest: "x-forwarded-FOR"
// becomes "X-Forwarded-For". A name holding any character not allowed in a token, such as a space,
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char ch : out) {
    if (!isTokenChar(ch)) return out;
  }
  bool upper = true;
  for (char& ch : out) {
    ch = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch)))
               : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

httpservers::Handler NewHttpProxyHandler(std::string address) {
  auto core = newCore(std::move(address));
  // A failure to load roots is only logged, so plain http and CONNECT, which do not use the
  // context, keep working.
  if (auto err = certpool::CertPool::System().ApplyTo(*core->tls)) logging::Error().Err(err).Msg("failed to load roots");
  return makeHandler(core);
}

// Differs from NewHttpProxyHandler only in where the roots come from: the caller's pool replaces
// the system's.
httpservers::Handler NewHttpProxyHandlerWithRoots(std::string address, certpool::CertPool roots) {
  auto core = newCore(std::move(address));
  if (auto err = roots.ApplyTo(*core->tls)) logging::Error().Err(err).Msg("failed to load roots");
  return makeHandler(core);
}

}  // namespace proxies

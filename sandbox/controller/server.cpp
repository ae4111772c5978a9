/*
 * Serves the controller's gRPC service over plain TCP or TLS, next to a small HTTP page that hands
 * out sign-in codes. Start creates the Controller and the Server; Init binds both listeners and
 * reports any failure before Run spawns the accept loops and, given a settings path, the poll
 * loop. The page asks the same Controller that later redeems the codes. Changed settings go only
 * to Controller::Reload, so the listeners and the TLS context stay as Init made them. Stop raises
 * a flag, then closes the listeners and wakes the poll loop, which lets the coroutines end.
 */
#include "sandbox/controller/server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>

#include "clients/oauth.h"
#include "logging/log.h"
#include "rpc/byte_stream.h"
#include "rpc/server.h"
#include "utils/grpcserver/brotli/brotli.h"
#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"

namespace sandbox::controller {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Takes an IP address, not a host name; port 0 lets the system choose. Each step runs only while
// ec is clear, so the error reported is that of the first step to fail.
errors::Result<tcp::acceptor> listen(const std::string& hostport) {
  auto hp = nets::SplitHostPort(hostport);
  if (!hp) return errors::Error::New("bad listen address " + hostport);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return errors::Error::New("listen address must be an IP address: " + hostport);
  tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoi(hp->second)));
  tcp::acceptor acc(runtime::Executor());
  acc.open(ep.protocol(), ec);
  // Must come before bind to have an effect; it allows a quick restart on a port that still has
  // old connections winding down.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Error::New("failed to listen on " + hostport + ": " + ec.message());
  return acc;
}

// Picks h2 from the client's ALPN list, in which each name follows a byte with its length. For 8
// "http/1.1" 2 "h2", i goes from 0 to 9, where n is 2 and the name matches, so out points at
// offset 10 inside the client's own list. A list without h2, or with an entry running past the
// end, fails the handshake.
int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string plainPage(std::string_view text) { return std::string(text) + "\n"; }

// Has to be owned by a shared_ptr: the coroutines and the posted part of Stop hold references to
// it, so it lives until they are done.
class Server final : public Running, public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<Controller> c, ServeOptions o) : controller_(std::move(c)), opts_(std::move(o)) {}

  errors::Error Init(const Config& cfg) {
    brotli::Register();
    rpc::ServerOptions ro;
    ro.date_clock = opts_.now;
    rpc_ = rpc::Server::New(std::move(ro));
    rpc_->RegisterHealthService();
    // The calls are registered before the server is handed any connection.
    controller_->Register(*rpc_);
    if (!cfg.tlsCert.empty()) {
      tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      boost::system::error_code ec;
      tls_->use_certificate_chain_file(cfg.tlsCert, ec);
      if (ec) return errors::Error::New("failed to load tls_cert " + cfg.tlsCert + ": " + ec.message());
      tls_->use_private_key_file(cfg.tlsKey, asio::ssl::context::pem, ec);
      if (ec) return errors::Error::New("failed to load tls_key " + cfg.tlsKey + ": " + ec.message());
      SSL_CTX_set_alpn_select_cb(tls_->native_handle(), selectH2, nullptr);
    }
    auto g = listen(cfg.listen);
    if (!g.ok()) return g.error();
    grpc_ = std::make_shared<tcp::acceptor>(std::move(g.value()));
    auto a = listen(cfg.oauth.authorizeListen);
    if (!a.ok()) return a.error();
    authorize_ = std::make_shared<tcp::acceptor>(std::move(a.value()));
    grpcPort_ = grpc_->local_endpoint().port();
    authorizePort_ = authorize_->local_endpoint().port();
    // The optional can be dereferenced because listen has already split this same string.
    auto host = nets::SplitHostPort(cfg.oauth.authorizeListen)->first;
    // Passes on the port really bound, so that the authorize URL works when the settings ask for
    // port 0.
    controller_->SetAuthorizeAddress(nets::JoinHostPort(host, std::to_string(authorizePort_)));
    // The baseline for watch; without it the first poll would reload settings that are already in
    // force.
    if (!opts_.configPath.empty()) lastText_ = readText(opts_.configPath);
    return {};
  }

  void Run() {
    auto self = shared_from_this();
    if (tls_) {
      runtime::Spawn(self->acceptTls());
    } else {
      // The server is passed as a parameter, kept in the coroutine frame, because the lambda
      // object itself is gone once this statement ends.
      runtime::Spawn([](std::shared_ptr<Server> s) -> asio::awaitable<void> {
        // ServeTcp takes the acceptor over, leaving grpc_ pointing at a moved-from one. That is
        // why Stop checks is_open before closing it.
        auto err = co_await s->rpc_->ServeTcp(std::move(*s->grpc_));
        if (err && !s->stopped_) logging::Error().Err(err).Msg("grpc server failed");
      }(self));
    }
    runtime::Spawn(self->acceptAuthorize());
    if (!opts_.configPath.empty()) runtime::Spawn(self->watch());
  }

  int GrpcPort() const override { return grpcPort_; }
  int AuthorizePort() const override { return authorizePort_; }
  std::shared_ptr<Controller> Service() const override { return controller_; }

  void Stop() override {
    // Makes a second call do nothing.
    if (stopped_.exchange(true)) return;
    rpc_->Stop();
    // The closing is posted to the executor used by the accept loops. Closing completes their
    // pending accepts with an error, on which they return, and cancelling the timer wakes watch to
    // see the flag.
    asio::post(runtime::Executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->grpc_->is_open()) self->grpc_->close(ignored);
      self->authorize_->close(ignored);
      self->watchTimer_.cancel();
    });
  }

 private:
  asio::awaitable<void> acceptTls() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await grpc_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The handshake runs in a coroutine of its own, so a slow client does not hold up the next
      // accept.
      runtime::Spawn([](std::shared_ptr<Server> s, tcp::socket sock) -> asio::awaitable<void> {
        asio::ssl::stream<tcp::socket> tls(std::move(sock), *s->tls_);
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        co_await s->rpc_->ServeConnection(rpc::WrapStream(std::move(tls)), "");
      }(self, std::move(sock)));
    }
  }

  asio::awaitable<void> acceptAuthorize() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await authorize_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      runtime::Spawn(self->servePage(beast::tcp_stream(std::move(sock))));
    }
  }

  // The authorize page: checks the request and sends the browser back to
  // the client's callback with a one-time code and the state unchanged.
  asio::awaitable<void> servePage(beast::tcp_stream stream) {
    // Kept across requests, because a read may already have taken in the start of the next request
    // on the connection.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(16 * 1024);
      // Covers reading the request and writing its answer, and starts afresh for each request on a
      // kept-alive connection.
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto req = parser.release();
      std::string_view target = req.target();
      auto q = target.find('?');
      // Without a question mark q is npos, and substr then gives the whole target.
      auto path = target.substr(0, q);
      auto params = clients::ParseQuery(q == std::string_view::npos ? "" : target.substr(q + 1));
      // Starts out as a 404, which stays in place for every path but /authorize.
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::cache_control, "no-store");
      res.body() = plainPage("not found");
      if (path == "/authorize") {
        auto redirect = clients::QueryFirst(params, "redirect_uri");
        auto user = controller_->CheckAuthorize(clients::QueryFirst(params, "client_id"), redirect,
                                                clients::QueryFirst(params, "response_type"),
                                                clients::QueryFirst(params, "user"));
        // A code is issued only for a request that passed the check. Errors from either step end
        // up in code, so one branch handles both.
        errors::Result<std::string> code = user.ok() ? controller_->IssueCode(user.value(), redirect) : user.error();
        if (!code.ok()) {
          res.result(http::status::bad_request);
          res.body() = plainPage("授权请求无效: " + code.error().Message());
        } else {
          res.result(http::status::found);
          // Keeps a query the callback already has: /cb becomes /cb?code=..., while /cb?a=1
          // becomes /cb?a=1&code=...
          res.set(http::field::location, redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                                             "code=" + clients::FormEscape(code.value()) +
                                             "&state=" + clients::FormEscape(clients::QueryFirst(params, "state")));
          res.body() = plainPage("redirecting");
        }
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Polls the file's text. Modification times are not enough: two writes
  // within one kernel clock tick share a time, and the second would go
  // unseen. A file that does not parse keeps the settings in force and says
  // why (with the line) in the log.
  asio::awaitable<void> watch() {
    auto self = shared_from_this();
    while (!stopped_) {
      watchTimer_.expires_after(opts_.pollInterval);
      co_await watchTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
      // Stop cancels the timer, so the wait can end early; the flag tells that apart from a normal
      // tick.
      if (stopped_) co_return;
      auto text = readText(opts_.configPath);
      // A file that cannot be read at the moment counts as unchanged and is tried again at the
      // next poll.
      if (!text || text == lastText_) continue;
      // Stored before parsing, so that a broken text is logged once and not at every poll.
      lastText_ = text;
      auto cfg = ParseConfig(*text, opts_.configPath);
      if (!cfg.ok()) {
        logging::Error().Err(cfg.error()).Msg("failed to reload settings");
        continue;
      }
      controller_->Reload(std::move(cfg.value()));
      logging::Info().Str("path", opts_.configPath).Msg("settings reloaded");
    }
  }

  static std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::shared_ptr<Controller> controller_;
  ServeOptions opts_;
  std::shared_ptr<rpc::Server> rpc_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<tcp::acceptor> grpc_;
  std::shared_ptr<tcp::acceptor> authorize_;
  int grpcPort_ = 0;
  int authorizePort_ = 0;
  // Atomic because Stop can be called from a thread other than those running the coroutines, as
  // main does.
  std::atomic<bool> stopped_{false};
  std::optional<std::string> lastText_;
  asio::steady_timer watchTimer_{runtime::Executor()};
};

}  // namespace

errors::Result<std::shared_ptr<Running>> Start(Config cfg, ServeOptions options) {
  if (!options.now) {
    // The skew is copied here, so a later settings change does not alter it. A clock supplied by
    // the caller is used as it is, without the skew.
    options.now = [skew = cfg.clockSkew] { return std::chrono::system_clock::now() + skew; };
  }
  // Passes copies of cfg and the clock, since Init still reads cfg and the options are moved into
  // the server on the next line.
  auto controller = Controller::New(cfg, options.now);
  auto srv = std::make_shared<Server>(controller, std::move(options));
  if (auto err = srv->Init(cfg)) return err;
  srv->Run();
  return std::shared_ptr<Running>(srv);
}

}  // namespace sandbox::controller

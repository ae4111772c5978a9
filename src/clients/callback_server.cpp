/*
 * Serves one OAuth redirect on a local port with coroutines. The accept loop gives each connection
 * its own strand and a serve coroutine; the first callback or a listener failure goes through
 * finish, which reports it and closes the listener and the open connections. The coroutines hold
 * the server by shared_ptr, so it lives until they have ended. finished_ is atomic and mu_ guards
 * closing_ and conns_, since finish can run on any connection's strand.
 */
#include "clients/callback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "clients/oauth.h"
#include "utils/runtime/runtime.h"

namespace clients {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(60);

class CallbackServer : public std::enable_shared_from_this<CallbackServer> {
 public:
  CallbackServer(std::shared_ptr<tcp::acceptor> acceptor, std::string path, std::string state,
                 std::function<void(oauthResult)> done)
      : acceptor_(std::move(acceptor)),
        strand_(asio::make_strand(runtime::Executor())),
        path_(std::move(path)),
        state_(std::move(state)),
        done_(std::move(done)) {}

  // Needs an owning shared_ptr already in place, as shared_from_this throws without one.
  void Start() {
    asio::co_spawn(strand_, [self = shared_from_this()]() { return self->acceptLoop(); }, asio::detached);
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_->async_accept(asio::make_strand(runtime::Executor()),
                                                         asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor in finish also ends up here; finished_ is then set, and the loop ends
      // without a second outcome.
      if (ec) {
        if (!finished_.load()) {
          finish(oauthResult{"", errors::Error::Wrap(errors::Error::New(ec.message()), kListenFailed)});
        }
        co_return;
      }
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      {
        std::lock_guard lock(mu_);
        // A connection accepted between finish and the acceptor's close would miss the list that
        // finish took, so it is closed here.
        if (closing_) {
          beast::error_code ignored;
          stream->socket().close(ignored);
          continue;
        }
        // Only open connections are worth a record: a browser (or anything
        // else on the machine) may open and drop any number of them.
        if (conns_.size() >= kPruneAt) {
          // Expired entries belong to connections whose serve has ended, since the list does not
          // own the streams.
          std::erase_if(conns_, [](const auto& w) { return w.expired(); });
        }
        conns_.push_back(stream);
      }
      asio::co_spawn(stream->get_executor(),
                     [self = shared_from_this(), stream]() { return self->serve(stream); }, asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> stream) {
    // Lives across requests: a read may take in bytes of the next request, which stay here for the
    // next round.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles one message, so each request gets a new one. Going over a limit is a read
      // error, and the connection then closes without a reply.
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(64 * 1024);
      stream->expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(*stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto req = parser.release();
      std::string_view target = req.target();
      auto q = target.find('?');
      std::string_view path = target.substr(0, q);
      std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

      if (path != path_) {
        http::response<http::string_body> res{http::status::not_found, req.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = "404 page not found\n";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !req.keep_alive()) break;
        continue;
      }

      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = kCallbackPage;
      res.keep_alive(false);
      res.prepare_payload();
      // The page is written before finish runs, because finish also closes this connection. A
      // write error is ignored: the code in the request counts even if the browser has gone.
      co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));

      auto params = ParseQuery(query);
      auto code = QueryFirst(params, "code");
      // The state must equal the one this sign-in sent out; otherwise, or without a code, the
      // sign-in ends as failed rather than waiting on.
      if (QueryFirst(params, "state") != state_ || code.empty()) {
        finish(oauthResult{"", errors::Error::New(kCallbackFailed)});
      } else {
        finish(oauthResult{std::move(code), {}});
      }
      break;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->close();
  }

  // The first outcome wins; then the listener and every idle connection close.
  void finish(oauthResult r) {
    // exchange returns the old value, so of two connections finishing together just one gets past.
    if (finished_.exchange(true)) return;
    done_(std::move(r));
    std::vector<std::weak_ptr<beast::tcp_stream>> conns;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      conns.swap(conns_);
    }
    // The accept loop uses the acceptor on strand_, so it is closed there too and not from two
    // threads at once. The streams below are closed on their own executors for the same reason.
    asio::dispatch(strand_, [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_->close(ignored);
    });
    for (auto& weak : conns) {
      if (auto s = weak.lock()) asio::post(s->get_executor(), [s] { s->close(); });
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  asio::strand<asio::any_io_executor> strand_;
  std::string path_;
  std::string state_;
  std::function<void(oauthResult)> done_;
  std::atomic<bool> finished_{false};
  std::mutex mu_;
  bool closing_ = false;
  std::vector<std::weak_ptr<beast::tcp_stream>> conns_;

 public:
  static constexpr size_t kPruneAt = 32;
  size_t Tracked() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
};

}  // namespace

std::function<size_t()> StartCallbackServer(std::shared_ptr<tcp::acceptor> acceptor, std::string callbackPath,
                                            std::string state, std::function<void(oauthResult)> done) {
  auto srv =
      std::make_shared<CallbackServer>(std::move(acceptor), std::move(callbackPath), std::move(state), std::move(done));
  srv->Start();
  // The returned function holds a weak_ptr, so keeping it does not keep the server alive; it gives
  // 0 once the server is gone.
  return [weak = std::weak_ptr<CallbackServer>(srv)]() -> size_t {
    auto s = weak.lock();
    return s ? s->Tracked() : 0;
  };
}

}  // namespace clients

#include "muxes/mux.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "logging/log.h"

namespace muxes {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Verdict for a literal that must start the stream.
Verdict prefixVerdict(std::string_view prefix, std::string_view literal) {
  size_t n = std::min(prefix.size(), literal.size());
  if (prefix.substr(0, n) != literal.substr(0, n)) return Verdict::kNoMatch;
  return prefix.size() >= literal.size() ? Verdict::kMatch : Verdict::kNeedMore;
}

}  // namespace

Matcher Socks5() {
  return [](std::string_view prefix) {
    if (static_cast<unsigned char>(prefix[0]) != 5) return Verdict::kNoMatch;
    return prefix.size() >= 2 ? Verdict::kMatch : Verdict::kNeedMore;
  };
}

Matcher Http1Fast() {
  return [](std::string_view prefix) {
    static constexpr std::array<std::string_view, 8> kMethods = {"OPTIONS ", "GET ",    "HEAD ",  "POST ",
                                                                 "PUT ",     "DELETE ", "TRACE ", "CONNECT "};
    Verdict best = Verdict::kNoMatch;
    for (auto m : kMethods) {
      Verdict v = prefixVerdict(prefix, m);
      if (v == Verdict::kMatch) return v;
      if (v == Verdict::kNeedMore) best = v;
    }
    return best;
  };
}

Matcher Http2() {
  return [](std::string_view prefix) {
    static constexpr std::string_view kPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};
    return prefixVerdict(prefix, kPreface);
  };
}

Listener::Listener(size_t backlog) : queue_(events::MakeQueue<std::shared_ptr<Conn>>(backlog)) {}

asio::awaitable<errors::Result<Conn>> Listener::Accept() {
  auto [ec, c] = co_await queue_->async_receive(kTuple);
  if (ec || !c) co_return errors::Error::New("listener closed");
  co_return std::move(*c);
}

void Listener::Close() { queue_->close(); }

asio::awaitable<void> Listener::deliver(Conn c) {
  // Waits while the consumer is behind: the connection is simply held.
  auto [ec] = co_await queue_->async_send(error_code{}, std::make_shared<Conn>(std::move(c)), kTuple);
  (void)ec;  // a closed listener drops (closes) the connection
}

// A connection under sniffing. Its socket is touched only on `strand`, so
// Close can reach it from any thread.
struct Mux::Pending {
  asio::strand<asio::any_io_executor> strand;
  tcp::socket sock;
  tcp::endpoint peer;
};

Mux::Mux(std::shared_ptr<tcp::acceptor> acceptor, size_t max_waiting)
    : acceptor_(std::move(acceptor)),
      accept_strand_(asio::make_strand(acceptor_->get_executor())),
      max_waiting_(std::max<size_t>(max_waiting, 1)) {}

std::shared_ptr<Mux> Mux::New(std::shared_ptr<tcp::acceptor> acceptor, size_t max_waiting) {
  return std::shared_ptr<Mux>(new Mux(std::move(acceptor), max_waiting));
}

void Mux::Handle(Matcher matcher, Handler handler) {
  routes_.push_back(Route{std::move(matcher), std::move(handler)});
}

std::shared_ptr<Listener> Mux::Match(Matcher matcher, size_t backlog) {
  auto l = std::make_shared<Listener>(backlog);
  listeners_.push_back(l);
  routes_.push_back(Route{std::move(matcher), nullptr, l});
  return l;
}

int Mux::decide(std::string_view prefix) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    switch (routes_[i].matcher(prefix)) {
      case Verdict::kMatch:
        return static_cast<int>(i);
      case Verdict::kNeedMore:
        return -2;
      case Verdict::kNoMatch:
        break;
    }
  }
  return -1;
}

asio::awaitable<void> Mux::Serve() {
  auto self = shared_from_this();
  co_await asio::co_spawn(accept_strand_, self->acceptLoop(), asio::use_awaitable);
}

asio::awaitable<void> Mux::acceptLoop() {
  auto self = shared_from_this();
  auto ex = acceptor_->get_executor();
  for (;;) {
    // The peer's address comes with the accept itself; asking for it later
    // would cost every connection a call.
    tcp::endpoint peer;
    auto [ec, sock] = co_await acceptor_->async_accept(peer, kTuple);
    if (closed_.load() || !acceptor_->is_open()) co_return;
    // Checked with the connection in hand (the count may have risen while
    // the accept waited); meanwhile the next ones wait unaccepted.
    while (!ec && waiting_.load() >= max_waiting_ && !closed_.load()) {
      paused_.store(true);
      auto [wec, woken] = co_await wake_->async_receive(kTuple);
      (void)woken;
      if (wec) co_return;
    }
    paused_.store(false);
    if (ec) {
      logging::Error().Err(errors::Error::New(ec.message())).Msg("mux accept failed");
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Non-blocking from here on, as every consumer wants it: set by us
    // rather than left to asio's first operation, so that a consumer asking
    // for it again costs no further call.
    error_code nbec;
    sock.non_blocking(true, nbec);
    auto strand = asio::make_strand(ex);
    auto p = std::make_shared<Pending>(Pending{strand, std::move(sock), peer});
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      pending_[id] = p;
    }
    asio::co_spawn(strand, self->sniff(p, id), asio::detached);
  }
}

asio::awaitable<void> Mux::sniff(std::shared_ptr<Pending> p, uint64_t id) {
  auto self = shared_from_this();
  std::array<char, kMaxSniffBytes> buf;
  size_t have = 0;
  int route = -1;
  if (!closed_.load()) {
    for (;;) {
      auto [ec, n] =
          co_await p->sock.async_read_some(asio::buffer(buf.data() + have, buf.size() - have), kTuple);
      if (ec || n == 0) break;  // ended or reset before a decision
      have += n;
      route = decide(std::string_view(buf.data(), have));
      if (route != -2) break;
      if (have == buf.size()) {
        route = -1;
        break;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }
  if (route < 0 || closed_.load()) {
    error_code ignored;
    p->sock.close(ignored);
    co_return;
  }
  Conn c{std::move(p->sock), std::string(buf.data(), have), p->peer};
  if (auto& l = routes_[route].listener) {
    // Counted until the consumer takes it: a consumer that falls behind
    // pauses the accept loop instead of piling connections up here.
    waiting_.fetch_add(1);
    co_await l->deliver(std::move(c));
    waiting_.fetch_sub(1);
    // A full wake-up queue already holds the wake-up the loop needs.
    wake_->try_send(error_code{}, true);
  } else {
    routes_[route].handler(std::move(c));
  }
}

void Mux::Close() {
  if (closed_.exchange(true)) return;
  asio::post(accept_strand_, [a = acceptor_] {
    error_code ignored;
    a->close(ignored);
  });
  wake_->close();
  std::vector<std::shared_ptr<Pending>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, w] : pending_) {
      if (auto p = w.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& p : live) {
    asio::post(p->strand, [p] {
      error_code ignored;
      p->sock.close(ignored);
    });
  }
  for (auto& l : listeners_) l->Close();
}

size_t Mux::Sniffing() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace muxes

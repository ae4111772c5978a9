#include "dns/dns.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <set>
#include <thread>

#include "dns/handler.h"
#include "dns/upstreams.h"
#include "logging/log.h"
#include "utils/nets/nets.h"
#include "utils/nets/socket_opts.h"
#include "utils/runtime/runtime.h"

namespace dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

NameInfo lookupIn(routing::Router& router, std::string_view name) {
  auto route = router.Resolve(name, "");
  NameInfo info;
  info.managed = !route->Gateways.empty();
  if (!info.managed || route->FakeIp.is_unspecified()) return info;
  // The router gives IPv4 addresses in their own form, whatever the wire form.
  if (route->FakeIp.is_v4()) info.a = route->FakeIp.to_v4().to_bytes();
  return info;
}

}  // namespace

MemoryAnswer AnswerFromMemory(std::shared_ptr<routing::Router> router) {
  return [router = std::move(router)](std::span<const uint8_t> datagram, std::vector<uint8_t>& reply) {
    thread_local Request req;
    const Lookup lookup = [&router](std::string_view name) { return lookupIn(*router, name); };
    switch (HandleRequest(datagram, lookup, req, reply)) {
      case Verdict::kDrop:
        reply.clear();
        return true;
      case Verdict::kReply:
        return true;
      case Verdict::kForward:
        return false;
    }
    return false;
  };
}

// The TCP side: the listener and the connections it has open, so that the
// cap can be kept and Close can end them.
struct Dns::TcpListener : std::enable_shared_from_this<TcpListener> {
  explicit TcpListener(int maxConnections)
      : acceptor(asio::make_strand(runtime::Executor())), maxConnections(maxConnections) {}

  // Takes a freshly accepted connection on; false (and the caller drops it)
  // when closed or full.
  bool Admit(const std::shared_ptr<tcp::socket>& sock) {
    std::lock_guard lock(mu);
    if (closed || static_cast<int>(conns.size()) >= maxConnections) return false;
    conns.insert(sock);
    return true;
  }
  void Forget(const std::shared_ptr<tcp::socket>& sock) {
    std::lock_guard lock(mu);
    conns.erase(sock);
  }
  int Count() {
    std::lock_guard lock(mu);
    return static_cast<int>(conns.size());
  }

  // Stops accepting and closes every connection, each on its own strand.
  void Close() {
    std::set<std::shared_ptr<tcp::socket>> open;
    {
      std::lock_guard lock(mu);
      closed = true;
      open.swap(conns);
    }
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
    for (const auto& s : open) {
      asio::post(s->get_executor(), [s] {
        boost::system::error_code ec;
        s->close(ec);
      });
    }
  }

  tcp::acceptor acceptor;
  const int maxConnections;
  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<tcp::socket>> conns;
};

Dns::Dns(Tag, std::shared_ptr<routing::Router> router, DnsOptions opts)
    : router_(std::move(router)), opts_(std::move(opts)) {
  if (!opts_.ReadSystemConfig) opts_.ReadSystemConfig = ReadSystemDnsConfig;
  systemServers_.store(std::make_shared<const Upstreams>());
  timeoutNs_.store(std::chrono::nanoseconds(SystemDnsConfig{}.Timeout).count());
}

std::shared_ptr<Dns> New(std::shared_ptr<routing::Router> router, DnsOptions opts) {
  return std::make_shared<Dns>(Dns::Tag{}, std::move(router), std::move(opts));
}

void Dns::ConfigureFromSystem() {
  SystemDnsConfig cfg;
  if (auto read = opts_.ReadSystemConfig(); read.ok()) {
    cfg = std::move(*read);
  } else {
    logging::Error().Err(read.error()).Msg("failed to get system dns config");
  }
  auto port = opts_.UpstreamPort.empty() ? cfg.Port : opts_.UpstreamPort;
  SetSystemServers(BuildUpstreams(cfg.Servers, router_->GetOptions().FakeIpSubnet, port));
  auto timeout = opts_.Timeout.count() ? opts_.Timeout : std::chrono::nanoseconds(cfg.Timeout);
  timeoutNs_.store(timeout.count());
}

std::vector<std::string> Dns::SystemServers() const {
  std::vector<std::string> out;
  for (const auto& u : *systemServers_.load()) out.push_back(u.text);
  return out;
}

void Dns::SetSystemServers(const std::vector<std::string>& servers) {
  auto list = std::make_shared<Upstreams>();
  for (const auto& s : servers) {
    auto hp = nets::SplitHostPort(s);
    if (!hp) continue;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->first, ec);
    uint16_t port = 0;
    auto [ptr, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
    if (ec || perr != std::errc() || ptr != hp->second.data() + hp->second.size()) continue;
    list->push_back(Upstream{s, udp::endpoint(addr, port)});
  }
  systemServers_.store(std::move(list));
}

errors::Error Dns::Start() {
  std::lock_guard lock(mu_);
  ConfigureFromSystem();
  if (isStarted_.load()) return {};
  if (!packetConn_) {
    // The system picks a free UDP port; the same TCP port may still be
    // held (a connection of ours lingering in TIME_WAIT on it, say), so a
    // few other ports are tried before UDP is served alone.
    constexpr int kPortAttempts = 8;
    for (int attempt = 1; !packetConn_; ++attempt) {
      auto conn = PacketConn::Listen();
      if (!conn.ok()) return errors::Error::Wrap(conn.error(), "failed to listen dns port");
      auto listener = listenTcp((*conn)->Port());
      if (!listener.ok() && attempt < kPortAttempts) {
        (*conn)->Close();
        continue;
      }
      if (!listener.ok()) {
        logging::Warn()
            .Err(listener.error())
            .Int("port", (*conn)->Port())
            .Msg("dns over tcp unavailable, serving udp only");
      } else {
        tcpListener_ = std::move(*listener);
      }
      port_.store((*conn)->Port());
      router_->SetDnsPort((*conn)->Port());
      packetConn_ = std::move(*conn);
    }
  }
  isStarted_.store(true);
  // Reading blocks, so the serving loop has a thread of its own.
  std::thread(serve, shared_from_this(), packetConn_).detach();
  return {};
}

void Dns::Close() {
  std::shared_ptr<PacketConn> conn;
  std::shared_ptr<TcpListener> listener;
  {
    std::lock_guard lock(mu_);
    conn = std::move(packetConn_);
    listener = std::move(tcpListener_);
    port_.store(0);
    isStarted_.store(false);
  }
  if (conn) conn->Close();
  if (listener) listener->Close();
}

void Dns::serve(std::shared_ptr<Dns> self, std::shared_ptr<PacketConn> conn) {
  PacketConn::Batch batch;
  std::array<std::vector<uint8_t>, PacketConn::Batch::kSize> replies;
  std::vector<PacketConn::Outgoing> out;
  out.reserve(PacketConn::Batch::kSize);
  Request req;
  auto router = self->router_;
  const Lookup lookup = [&router](std::string_view name) { return lookupIn(*router, name); };

  errors::Error failure;
  for (;;) {
    auto n = conn->Receive(batch);
    if (!n.ok()) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;  // closed
    out.clear();
    for (size_t i = 0; i < *n; ++i) {
      std::span<const uint8_t> datagram(batch.data[i].data(), batch.size[i]);
      switch (HandleRequest(datagram, lookup, req, replies[i])) {
        case Verdict::kDrop:
          break;
        case Verdict::kReply:
          out.push_back({replies[i], batch.from[i]});
          break;
        case Verdict::kForward:
          if (self->forwardsInFlight_.fetch_add(1) >= kMaxForwardsInFlight) {
            self->forwardsInFlight_.fetch_sub(1);
            out.push_back({replies[i], batch.from[i]});
            break;
          }
          // Its own task, so that a slow upstream holds up nobody else.
          asio::co_spawn(asio::make_strand(runtime::Executor()),
                         forward(self, conn, std::vector<uint8_t>(datagram.begin(), datagram.end()),
                                 batch.from[i], std::string(TrimTrailingDots(req.name)), replies[i]),
                         asio::detached);
          break;
      }
    }
    if (!out.empty()) conn->Send(out);
  }
  {
    // After Close the server may already serve again on a new socket.
    std::lock_guard lock(self->mu_);
    if (self->packetConn_ == conn) self->isStarted_.store(false);
  }
  if (failure) logging::Error().Err(failure).Msg("dns server exit with error");
}

asio::awaitable<std::optional<std::vector<uint8_t>>> Dns::askUpstreams(std::shared_ptr<Dns> self,
                                                                       std::vector<uint8_t> request,
                                                                       std::string name, bool tcp) {
  // The list as it is now; a replacement meanwhile applies to later requests.
  auto servers = self->systemServers_.load();
  auto timeout = std::chrono::nanoseconds(self->timeoutNs_.load());
  errors::Error last = errors::Error::New("no upstream dns server");
  for (const auto& s : *servers) {
    // (No co_await inside ?: — GCC mishandles the temporaries there.)
    errors::Result<std::vector<uint8_t>> r;
    if (tcp) {
      r = co_await exchangeTcp(request, tcp::endpoint(s.endpoint.address(), s.endpoint.port()), timeout);
    } else {
      r = co_await exchange(request, s.endpoint, timeout);
    }
    if (r.ok()) co_return std::move(*r);
    last = errors::Error::Wrap(r.error(), "exchange with " + s.text);
  }
  logging::Error().Err(last).Str("name", name).Msg("failed to resolve");
  co_return std::nullopt;
}

asio::awaitable<void> Dns::forward(std::shared_ptr<Dns> self, std::shared_ptr<PacketConn> conn,
                                   std::vector<uint8_t> request, udp::endpoint from, std::string name,
                                   std::vector<uint8_t> fallback) {
  struct Release {
    Dns* dns;
    ~Release() { dns->forwardsInFlight_.fetch_sub(1); }
  } release{self.get()};
  // A truncated answer goes back as it came: the asker's resolver then
  // retries over TCP, where the whole answer fits.
  auto answer = co_await askUpstreams(self, std::move(request), std::move(name), false);
  if (answer) {
    conn->SendTo(*answer, from);
  } else {
    conn->SendTo(fallback, from);
  }
}

// The smallest buffer an upstream answer is read into (the classic UDP
// message limit).
constexpr size_t kMinUdpAnswer = 512;

asio::awaitable<errors::Result<std::vector<uint8_t>>> Dns::exchange(std::vector<uint8_t> request,
                                                                    udp::endpoint server,
                                                                    std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  // A socket of its own per exchange: a fresh random source port, and the
  // kernel reports an unreachable server on it.
  udp::socket up(ex);
  boost::system::error_code ec;
  up.open(server.protocol(), ec);
  if (!ec) up.connect(server, ec);
  if (ec) co_return errors::Error::New(ec.message());

  asio::steady_timer deadline(ex);
  deadline.expires_after(timeout);
  auto sent = co_await (up.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable)) ||
                        deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (sent.index() == 1) co_return errors::Error::New("i/o timeout");
  if (auto [sec, n] = std::get<0>(sent); sec) co_return errors::Error::New(sec.message());

  const uint16_t id = MessageId(request);
  std::vector<uint8_t> buf;
  udp::endpoint src;
  for (;;) {
    // No buffer while waiting: a query towards a dead server holds only its
    // socket. The arrived datagram's own size sizes the buffer.
    auto ready = co_await (up.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ready.index() == 1) co_return errors::Error::New("i/o timeout");
    if (auto [wec] = std::get<0>(ready); wec) co_return errors::Error::New(wec.message());
    size_t avail = up.available(ec);
    buf.resize(std::clamp<size_t>(ec ? PacketConn::Batch::kMaxDatagram : avail, kMinUdpAnswer,
                                  PacketConn::Batch::kMaxDatagram));
    auto [rec, n] =
        co_await up.async_receive_from(asio::buffer(buf), src, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return errors::Error::New(rec.message());
    // Only the server's own reply to this request counts; anything else
    // (a stray or forged datagram) is ignored and the wait goes on.
    if (src != server || n < kHeaderSize || MessageId(std::span<const uint8_t>(buf.data(), n)) != id)
      continue;
    buf.resize(n);
    co_return buf;
  }
}

// DNS over TCP (RFC 7766): every message is preceded by its length as two
// bytes, most significant first.

namespace {

// Reads one length-prefixed message into msg; false when the stream ended
// or failed.
asio::awaitable<bool> readFrame(tcp::socket& sock, std::vector<uint8_t>& msg) {
  std::array<uint8_t, 2> len{};
  auto [lec, ln] = co_await asio::async_read(sock, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
  if (lec) co_return false;
  msg.resize(static_cast<size_t>(len[0]) << 8 | len[1]);
  auto [mec, mn] = co_await asio::async_read(sock, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
  co_return !mec;
}

// Writes msg (at most 65535 bytes) with its length prefix; false on failure.
asio::awaitable<bool> writeFrame(tcp::socket& sock, std::span<const uint8_t> msg) {
  std::array<uint8_t, 2> len = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
  std::array<asio::const_buffer, 2> out = {asio::buffer(len), asio::buffer(msg.data(), msg.size())};
  auto [ec, n] = co_await asio::async_write(sock, out, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<errors::Result<std::vector<uint8_t>>> roundTripTcp(tcp::socket& up, tcp::endpoint server,
                                                                   const std::vector<uint8_t>& request) {
  auto [cec] = co_await up.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return errors::Error::New(cec.message());
  if (!co_await writeFrame(up, request)) co_return errors::Error::New("write failed");
  const uint16_t id = MessageId(request);
  std::vector<uint8_t> answer;
  for (;;) {
    if (!co_await readFrame(up, answer)) co_return errors::Error::New("connection closed before the answer");
    // Only the answer to this request counts.
    if (answer.size() >= kHeaderSize && MessageId(answer) == id) co_return answer;
  }
}

}  // namespace

bool Dns::ServesTcp() const {
  std::lock_guard lock(mu_);
  return tcpListener_ != nullptr;
}

int Dns::TcpConnections() const {
  std::shared_ptr<TcpListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = tcpListener_;
  }
  return listener ? listener->Count() : 0;
}

errors::Result<std::shared_ptr<Dns::TcpListener>> Dns::listenTcp(uint16_t port) {
  auto listener = std::make_shared<TcpListener>(opts_.MaxTcpConnections);
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  listener->acceptor.open(at.protocol(), ec);
  if (!ec) nets::SetListenerAddressUse(listener->acceptor, ec);
  if (!ec) listener->acceptor.bind(at, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Error::New(ec.message());
  asio::co_spawn(listener->acceptor.get_executor(), acceptTcp(shared_from_this(), listener), asio::detached);
  return listener;
}

asio::awaitable<void> Dns::acceptTcp(std::shared_ptr<Dns> self, std::shared_ptr<TcpListener> listener) {
  for (;;) {
    auto [ec, sock] = co_await listener->acceptor.async_accept(asio::make_strand(runtime::Executor()),
                                                               asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!listener->acceptor.is_open()) co_return;  // closed
      // Out of descriptors or a connection reset before it was taken: wait
      // a moment rather than spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto conn = std::make_shared<tcp::socket>(std::move(sock));
    // Past the cap the connection is closed at once, so the asker sees it
    // end instead of waiting in the backlog.
    if (!listener->Admit(conn)) continue;
    asio::co_spawn(conn->get_executor(), serveTcp(self, listener, conn), asio::detached);
  }
}

asio::awaitable<void> Dns::serveTcp(std::shared_ptr<Dns> self, std::shared_ptr<TcpListener> listener,
                                    std::shared_ptr<tcp::socket> sock) {
  struct Forget {
    TcpListener* listener;
    std::shared_ptr<tcp::socket> sock;
    ~Forget() {
      boost::system::error_code ec;
      sock->close(ec);
      listener->Forget(sock);
    }
  } forget{listener.get(), sock};
  auto router = self->router_;
  const Lookup lookup = [&router](std::string_view name) { return lookupIn(*router, name); };
  const auto idleTimeout = self->opts_.TcpIdleTimeout;
  asio::steady_timer idle(co_await asio::this_coro::executor);
  std::vector<uint8_t> msg, reply;
  Request req;
  // Queries are answered one after the other, in the order they came.
  for (;;) {
    idle.expires_after(idleTimeout);
    auto got = co_await (readFrame(*sock, msg) || idle.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1 || !std::get<0>(got)) co_return;
    switch (HandleRequest(msg, lookup, req, reply)) {
      case Verdict::kDrop:
        continue;
      case Verdict::kReply:
        break;
      case Verdict::kForward: {
        if (self->forwardsInFlight_.fetch_add(1) >= kMaxForwardsInFlight) {
          self->forwardsInFlight_.fetch_sub(1);
          break;  // SERVFAIL at once
        }
        struct Release {
          Dns* dns;
          ~Release() { dns->forwardsInFlight_.fetch_sub(1); }
        } release{self.get()};
        auto answer = co_await askUpstreams(self, msg, std::string(TrimTrailingDots(req.name)), true);
        if (answer) reply = std::move(*answer);
        break;
      }
    }
    // An asker that does not read its answers is closed like an idle one.
    idle.expires_after(idleTimeout);
    auto sent = co_await (writeFrame(*sock, reply) || idle.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (sent.index() == 1 || !std::get<0>(sent)) co_return;
  }
}

asio::awaitable<errors::Result<std::vector<uint8_t>>> Dns::exchangeTcp(std::vector<uint8_t> request,
                                                                       tcp::endpoint server,
                                                                       std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket up(ex);
  asio::steady_timer deadline(ex);
  deadline.expires_after(timeout);
  auto r = co_await (roundTripTcp(up, server, request) ||
                     deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return errors::Error::New("i/o timeout");
  co_return std::move(std::get<0>(r));
}

}  // namespace dns

#include "dns/dns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>

#include "dns/handler.h"
#include "dns/upstreams.h"
#include "logging/log.h"
#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"

namespace dns {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Largest UDP payload; a request or reply is never cut short.
constexpr size_t kMaxDatagram = 65536;
// Datagrams read in one go before the strand lets forwarded replies through.
constexpr int kBatch = 64;

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Errors a datagram socket reports for one peer (an ICMP error for an
// earlier reply, a datagram too large for the buffer) that say nothing about
// the socket itself: serving goes on.
bool transientReceiveError(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::message_size || ec == asio::error::interrupted ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable;
}

NameInfo lookupIn(routing::Router& router, std::string_view name) {
  auto route = router.Resolve(name, "");
  NameInfo info;
  info.managed = !route->Gateways.empty();
  if (!info.managed || route->FakeIp.is_unspecified()) return info;
  if (route->FakeIp.is_v4()) {
    info.a = route->FakeIp.to_v4().to_bytes();
  } else if (route->FakeIp.to_v6().is_v4_mapped()) {
    info.a = asio::ip::make_address_v4(asio::ip::v4_mapped, route->FakeIp.to_v6()).to_bytes();
  }
  return info;
}

}  // namespace

Dns::Dns(Tag, std::shared_ptr<routing::Router> router, DnsOptions opts)
    : router_(std::move(router)), opts_(std::move(opts)), strand_(asio::make_strand(runtime::Executor())) {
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
    auto sock = std::make_shared<Socket>(strand_);
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (!ec) sock->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    // Reads and replies are tried at once and only wait when the socket is
    // not ready, so a burst of requests costs one wake-up.
    if (!ec) sock->non_blocking(true, ec);
    udp::endpoint local;
    if (!ec) local = sock->local_endpoint(ec);
    if (ec) return errors::Error::Wrap(errors::Error::New(ec.message()), "failed to listen dns port");
    port_.store(local.port());
    router_->SetDnsPort(local.port());
    packetConn_ = std::move(sock);
  }
  isStarted_.store(true);
  asio::co_spawn(strand_, serve(shared_from_this(), packetConn_), asio::detached);
  return {};
}

void Dns::Close() {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lock(mu_);
    sock = std::move(packetConn_);
    port_.store(0);
    isStarted_.store(false);
  }
  if (!sock) return;
  auto done = std::make_shared<std::promise<void>>();
  auto closed = done->get_future();
  asio::post(strand_, [sock, done] {
    boost::system::error_code ec;
    sock->close(ec);
    done->set_value();
  });
  if (!runtime::InPool()) closed.wait();
}

asio::awaitable<void> Dns::serve(std::shared_ptr<Dns> self, std::shared_ptr<Socket> sock) {
  std::vector<uint8_t> buf(kMaxDatagram);
  std::vector<uint8_t> reply;
  Request req;
  udp::endpoint from;
  auto router = self->router_;
  const Lookup lookup = [&router](std::string_view name) { return lookupIn(*router, name); };

  auto handle = [&](size_t n) {
    std::span<const uint8_t> datagram(buf.data(), n);
    switch (HandleRequest(datagram, lookup, req, reply)) {
      case Verdict::kDrop:
        break;
      case Verdict::kReply:
        self->sendReply(sock, reply, from);
        break;
      case Verdict::kForward:
        asio::co_spawn(self->strand_,
                       forward(self, sock, std::vector<uint8_t>(datagram.begin(), datagram.end()), from,
                               std::string(TrimTrailingDots(req.name)), reply),
                       asio::detached);
        break;
    }
  };

  boost::system::error_code failure;
  while (!failure) {
    // The asynchronous read tries the socket first and registers for
    // readiness only when it is empty, so no datagram that arrives
    // meanwhile is missed.
    auto [ec, n] =
        co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!transientReceiveError(ec)) failure = ec;
      continue;
    }
    handle(n);
    // Whatever else has arrived is read at once, without another wait.
    for (int i = 1; i < kBatch; ++i) {
      n = sock->receive_from(asio::buffer(buf), from, 0, ec);
      if (wouldBlock(ec)) break;
      if (ec) {
        if (transientReceiveError(ec)) continue;
        failure = ec;
        break;
      }
      handle(n);
    }
  }
  {
    // After Close the server may already serve again on a new socket.
    std::lock_guard lock(self->mu_);
    if (self->packetConn_ == sock) self->isStarted_.store(false);
  }
  // A socket closed by Close is an orderly end, not a failure.
  if (sock->is_open()) {
    logging::Error().Err(errors::Error::New(failure.message())).Msg("dns server exit with error");
  }
}

void Dns::sendReply(const std::shared_ptr<Socket>& sock, const std::vector<uint8_t>& reply,
                    const udp::endpoint& to) {
  boost::system::error_code ec;
  sock->send_to(asio::buffer(reply), to, 0, ec);
  if (!wouldBlock(ec)) return;  // sent, or the asker cannot be reached: nothing more to do
  auto copy = std::make_shared<std::vector<uint8_t>>(reply);
  sock->async_send_to(asio::buffer(*copy), to, [copy](boost::system::error_code, size_t) {});
}

asio::awaitable<void> Dns::forward(std::shared_ptr<Dns> self, std::shared_ptr<Socket> sock,
                                   std::vector<uint8_t> request, udp::endpoint from, std::string name,
                                   std::vector<uint8_t> fallback) {
  // The list as it is now; a replacement meanwhile applies to later requests.
  auto servers = self->systemServers_.load();
  auto timeout = std::chrono::nanoseconds(self->timeoutNs_.load());
  errors::Error last = errors::Error::New("no upstream dns server");
  for (const auto& s : *servers) {
    auto r = co_await exchange(request, s.endpoint, timeout);
    if (r.ok()) {
      self->sendReply(sock, *r, from);
      co_return;
    }
    last = errors::Error::Wrap(r.error(), "exchange with " + s.text);
  }
  logging::Error().Err(last).Str("name", name).Msg("failed to resolve");
  self->sendReply(sock, fallback, from);
}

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
  std::vector<uint8_t> buf(kMaxDatagram);
  udp::endpoint src;
  for (;;) {
    auto got = co_await (up.async_receive_from(asio::buffer(buf), src, asio::as_tuple(asio::use_awaitable)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) co_return errors::Error::New("i/o timeout");
    auto [rec, n] = std::get<0>(got);
    if (rec) co_return errors::Error::New(rec.message());
    // Only the server's own reply to this request counts; anything else
    // (a stray or forged datagram) is ignored and the wait goes on.
    if (src != server || n < kHeaderSize || MessageId(std::span<const uint8_t>(buf.data(), n)) != id)
      continue;
    buf.resize(n);
    co_return buf;
  }
}

}  // namespace dns

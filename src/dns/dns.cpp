#include "dns/dns.h"

#include <algorithm>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <thread>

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
    auto conn = PacketConn::Listen();
    if (!conn.ok()) return errors::Error::Wrap(conn.error(), "failed to listen dns port");
    port_.store((*conn)->Port());
    router_->SetDnsPort((*conn)->Port());
    packetConn_ = std::move(*conn);
  }
  isStarted_.store(true);
  // Reading blocks, so the serving loop has a thread of its own.
  std::thread(serve, shared_from_this(), packetConn_).detach();
  return {};
}

void Dns::Close() {
  std::shared_ptr<PacketConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(packetConn_);
    port_.store(0);
    isStarted_.store(false);
  }
  if (conn) conn->Close();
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

asio::awaitable<void> Dns::forward(std::shared_ptr<Dns> self, std::shared_ptr<PacketConn> conn,
                                   std::vector<uint8_t> request, udp::endpoint from, std::string name,
                                   std::vector<uint8_t> fallback) {
  struct Release {
    Dns* dns;
    ~Release() { dns->forwardsInFlight_.fetch_sub(1); }
  } release{self.get()};
  // The list as it is now; a replacement meanwhile applies to later requests.
  auto servers = self->systemServers_.load();
  auto timeout = std::chrono::nanoseconds(self->timeoutNs_.load());
  errors::Error last = errors::Error::New("no upstream dns server");
  for (const auto& s : *servers) {
    auto r = co_await exchange(request, s.endpoint, timeout);
    if (r.ok()) {
      conn->SendTo(*r, from);
      co_return;
    }
    last = errors::Error::Wrap(r.error(), "exchange with " + s.text);
  }
  logging::Error().Err(last).Str("name", name).Msg("failed to resolve");
  conn->SendTo(fallback, from);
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
    auto [rec, n] = co_await up.async_receive_from(asio::buffer(buf), src, asio::as_tuple(asio::use_awaitable));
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

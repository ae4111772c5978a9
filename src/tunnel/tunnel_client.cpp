#include "tunnel/tunnel_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "utils/nets/hostnames.h"
#include "utils/nets/nets.h"
#include "utils/nets/socket_opts.h"
#include "utils/runtime/runtime.h"

namespace tunnel {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using errors::Error;
using vyrsocks::VyrConn;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReplyBufferSize = 2048;

#ifdef MSG_TRUNC
// Reports a datagram's full length so that one too big for the buffer is
// dropped rather than passed on cut short.
constexpr int kTruncFlag = MSG_TRUNC;
#else
constexpr int kTruncFlag = 0;
#endif

asio::awaitable<void> send(events::Queue<TunnelMsg> q, TunnelMsgType type, int code, std::string msg, Error err = {}) {
  if (!q) co_return;
  // A named value: GCC 12 mishandles class temporaries inside a co_await
  // expression (destroying a moved-into copy's buffer).
  TunnelMsg m{type, code, std::move(msg), std::move(err)};
  boost::system::error_code none;
  co_await q->async_send(none, std::move(m), kTuple);
}

bool selfAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return selfAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return a.is_loopback() || a.is_unspecified() || (a.is_v4() && (a.to_v4().to_uint() >> 24) == 127);
}

// Pauses a loop that keeps failing: 5 ms after the first failure, doubling up
// to 1 s, back to nothing after a success.
class Backoff {
 public:
  asio::awaitable<void> Fail() {
    delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
    asio::steady_timer t(co_await asio::this_coro::executor, delay_);
    co_await t.async_wait(kTuple);
  }
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

class AcceptorSource final : public Listener {
 public:
  explicit AcceptorSource(std::shared_ptr<tcp::acceptor> a) : acc_(std::move(a)) {}
  asio::awaitable<std::tuple<boost::system::error_code, Conn>> Accept() override {
    tcp::endpoint peer;
    auto [ec, s] = co_await acc_->async_accept(peer, kTuple);
    co_return std::tuple{ec, Conn{std::move(s), {}, peer}};
  }
  tcp::endpoint LocalEndpoint() const override {
    boost::system::error_code ec;
    return acc_->local_endpoint(ec);
  }
  bool IsOpen() const override { return acc_->is_open(); }

 private:
  std::shared_ptr<tcp::acceptor> acc_;
};

asio::awaitable<errors::Result<udp::endpoint>> resolveUDP(std::string host, std::string port, bool v4_only) {
  udp::resolver r(co_await asio::this_coro::executor);
  // Written as two statements: GCC 12 destroys the result of a co_await
  // inside a conditional expression twice.
  boost::system::error_code ec;
  udp::resolver::results_type results;
  if (v4_only) {
    std::tie(ec, results) = co_await r.async_resolve(udp::v4(), host, port, kTuple);
  } else {
    std::tie(ec, results) = co_await r.async_resolve(host, port, kTuple);
  }
  if (ec) co_return Error::Wrap(Error::New(ec.message()), "resolve " + nets::JoinHostPort(host, port));
  if (results.empty()) co_return Error::New("no address for " + nets::JoinHostPort(host, port));
  co_return results.begin()->endpoint();
}

}  // namespace

std::shared_ptr<Listener> AcceptorListener(std::shared_ptr<tcp::acceptor> acceptor) {
  return std::make_shared<AcceptorSource>(std::move(acceptor));
}

size_t TunnelClient::EndpointHash::operator()(const udp::endpoint& e) const noexcept {
  size_t h = e.port();
  if (e.address().is_v4()) return h ^ (std::hash<uint32_t>{}(e.address().to_v4().to_uint()) << 1);
  const auto b = e.address().to_v6().to_bytes();
  return h ^ (std::hash<std::string_view>{}({reinterpret_cast<const char*>(b.data()), b.size()}) << 1);
}

std::shared_ptr<TunnelClient> TunnelClient::New(TunnelClientOptions opts) {
  return std::shared_ptr<TunnelClient>(new TunnelClient(std::move(opts)));
}

TunnelClient::TunnelClient(TunnelClientOptions opts)
    : opts_(std::move(opts)),
      ticket_(std::make_shared<const std::string>(opts_.Ticket)),
      tls_(std::make_shared<ssl::context>(ssl::context::tls_client)),
      gate_(Gate::New(std::max<size_t>(opts_.MaxGatewayHandshakes, 1))),
      health_(std::make_shared<GatewayHealth>(GatewayHealth::Backoff{opts_.GatewayBackoff, opts_.GatewayMaxBackoff})),
      udp_strand_(asio::make_strand(runtime::Executor())) {
  SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
  TlsSessions::Attach(tls_->native_handle());
  // Idle relayed connections keep no TLS record buffers.
  SSL_CTX_set_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (opts_.InsecureSkipVerify) {
    tls_->set_verify_mode(ssl::verify_none);
  } else {
    tls_->set_verify_mode(ssl::verify_peer);
    tls_err_ = (opts_.RootCAs ? *opts_.RootCAs : certpool::CertPool::System()).ApplyTo(*tls_);
  }
}

void TunnelClient::SetTicket(std::string ticket) {
  ticket_.store(std::make_shared<const std::string>(std::move(ticket)));
}

std::optional<udp::endpoint> TunnelClient::UDPRelayEndpoint() const {
  auto s = localUDPConn.load();
  if (!s) return std::nullopt;
  boost::system::error_code ec;
  auto ep = s->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

void TunnelClient::Close() {
  auto self = shared_from_this();
  asio::post(udp_strand_, [self] {
    if (auto s = self->localUDPConn.load()) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
    for (const auto& [addr, s] : self->sessions_) {
      boost::system::error_code ignored;
      s->ServerConn->close(ignored);
    }
  });
}

std::function<void()> TunnelClient::list(VyrConnPair sides, const vyrsocks::ConnectRequest& req,
                                         const std::string& gateway) {
  ConnTable::Entry e;
  if (auto* tcp = dynamic_cast<vyrsocks::TcpStream*>(sides.app->conn.get())) e.ClientPort = tcp->Peer().port();
  e.Host = req.Addr;
  unsigned port = 0;
  std::from_chars(req.Port.data(), req.Port.data() + req.Port.size(), port);
  e.Port = static_cast<uint16_t>(port);
  e.Gateway = gateway;
  auto handle = conns_.Add(std::move(e));
  sides.app->Tally = handle->Up();
  sides.remote->Tally = handle->Down();
  return [handle] {};
}

void TunnelClient::DropUDPFlows() {
  auto self = shared_from_this();
  asio::post(udp_strand_, [self] {
    // Gone from the table first, so the next datagram finds no flow; each
    // flow's receive loop then ends on its closed socket.
    auto dropped = std::move(self->sessions_);
    self->sessions_.clear();
    self->sessionCount_.store(0, std::memory_order_relaxed);
    for (auto& [addr, s] : dropped) {
      boost::system::error_code ignored;
      s->ServerConn->close(ignored);
    }
  });
}

bool TargetsOwnPort(std::string_view host, std::string_view port, unsigned short ownPort) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value != ownPort) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(std::string(host), aec);
  if (!aec) return selfAddress(addr);
  std::string scratch;
  auto name = nets::CanonicalHost(host, scratch);
  return name == "localhost" || name.ends_with(".localhost");
}

bool ReachesOwnPort(const tcp::endpoint& local, const tcp::endpoint& remote, unsigned short ownPort) {
  if (remote.port() != ownPort) return false;
  return selfAddress(remote.address()) || remote.address() == local.address();
}

std::tuple<bool, std::vector<std::string>, std::string> TunnelClient::rule(const std::string& host,
                                                                          const std::string& port) const {
  if (!opts_.Ruler) return {false, {}, ""};
  return opts_.Ruler(host, port);
}

asio::awaitable<void> TunnelClient::Serve(std::shared_ptr<tcp::acceptor> listener, events::Queue<TunnelMsg> queue) {
  co_await ServeListener(AcceptorListener(std::move(listener)), std::move(queue));
}

asio::awaitable<Error> TunnelClient::StartUDPRelay(tcp::endpoint local, events::Queue<TunnelMsg> queue) {
  auto self = shared_from_this();
  ownPort_.store(local.port());
  auto ep = co_await resolveUDP(local.address().to_string(), std::to_string(local.port()), false);
  if (!ep) {
    co_await send(queue, TunnelMsgTypeState, 1000, "udp listen failed, resolve error", ep.error());
    co_return ep.error();
  }
  auto sock = std::make_shared<udp::socket>(udp_strand_);
  boost::system::error_code ec;
  sock->open(ep->protocol(), ec);
  if (!ec) nets::IgnoreUnreachablePeers(*sock);
  if (!ec) sock->bind(*ep, ec);
  if (ec) {
    auto err = Error::New("udp " + nets::JoinHostPort(local.address().to_string(), std::to_string(local.port())) + ": " + ec.message());
    co_await send(queue, TunnelMsgTypeState, 1000, "udp listen failed", err);
    co_return err;
  }
  localUDPConn.store(sock);
  asio::co_spawn(udp_strand_, receivingFromClient(queue), asio::detached);
  co_return Error();
}

asio::awaitable<void> TunnelClient::ServeListener(std::shared_ptr<Listener> listener, events::Queue<TunnelMsg> queue) {
  auto self = shared_from_this();
  const bool serving = !co_await StartUDPRelay(listener->LocalEndpoint(), queue);
  state_.store(serving ? ServeState::Serving : ServeState::Failed);
  Backoff backoff;
  while (listener->IsOpen()) {
    auto [ec, conn] = co_await listener->Accept();
    if (ec) {
      if (!listener->IsOpen()) break;
      co_await send(queue, TunnelMsgTypeConn, 1006, "local accept error", Error::New(ec.message()));
      // Out of descriptors or memory: accepting again at once would spin.
      co_await backoff.Fail();
      continue;
    }
    backoff.Reset();
    if (!serving) {
      // Without the relay the tunnel does not serve, but connections keep
      // arriving: each is closed at once instead of waiting for ever.
      boost::system::error_code ignored;
      conn.socket.close(ignored);
      continue;
    }
    // Checked with the connection in hand: the count may have risen while
    // the accept waited. Meanwhile the next connections wait unaccepted.
    while (settingUp_.load() >= std::max<size_t>(opts_.MaxSettingUp, 1)) {
      auto [wec, woken] = co_await setupDone_->async_receive(kTuple);
      (void)woken;
    }
    ServeConn(std::move(conn.socket), std::move(conn.prefix), queue, conn.peer);
  }
}

void TunnelClient::setupEnded() {
  settingUp_.fetch_sub(1);
  // A full wake-up queue already holds the wake-up the loop needs.
  setupDone_->try_send(boost::system::error_code{}, true);
}

void TunnelClient::ServeConn(tcp::socket socket, std::string prefix, events::Queue<TunnelMsg> queue, tcp::endpoint peer) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  VyrConn conn{std::make_shared<vyrsocks::TcpStream>(std::move(socket), std::move(prefix), peer)};
  // One strand per connection: its handshake and both relay directions
  // (which close each other's streams) never run at once.
  asio::co_spawn(asio::make_strand(runtime::Executor()), process(std::move(conn), std::move(queue)), asio::detached);
}

asio::awaitable<void> TunnelClient::process(VyrConn conn, events::Queue<TunnelMsg> queue) {
  auto self = shared_from_this();
  co_await conn.AuthReply();  // a failed greeting shows in the request that follows
  auto req = co_await conn.ParseRequest();
  if (!req) {
    co_await send(queue, TunnelMsgTypeConn, 1006, "invalid socks5 request", req.error());
    conn.Close();
    co_return;
  }
  if (req->ConnectType == "udp") {
    co_await processUDP(std::move(*req), conn, queue);
    co_return;
  }
  auto [ok, gateways, redirect] = rule(req->Addr, req->Port);
  if (!redirect.empty()) {
    if (auto hp = nets::SplitHostPort(redirect)) {
      req->Addr = hp->first;
      req->Port = hp->second;
    }
  }
  if (ok) {
    co_await gatewayPath(conn, std::move(*req), std::move(gateways), queue);
  } else {
    co_await directPath(conn, std::move(*req), queue);
  }
}

asio::awaitable<void> TunnelClient::gatewayPath(VyrConn conn, vyrsocks::ConnectRequest req,
                                                std::vector<std::string> gateways, events::Queue<TunnelMsg> queue) {
  std::erase(gateways, std::string());
  if (gateways.empty()) {
    co_await send(queue, TunnelMsgTypeState, 1002, "invalid gateway address",
                  Error::New("no gateway address for " + nets::JoinHostPort(req.Addr, req.Port)));
    conn.Close();
    co_return;
  }
  auto ticket = ticket_.load();
  if (ticket->size() > vyrsocks::kMaxTicketLength) {
    // Its length would not fit the one length byte of the ticket request:
    // the gateway could only refuse it, so it is refused here.
    logging::Error()
        .Uint("ticketLength", ticket->size())
        .Str("gateway", gateways.front())
        .Msg("ticket longer than 255 bytes, not sent to the gateway");
    co_await send(queue, TunnelMsgTypeState, 1003, "invalid or expired ticket",
                  Error::New("ticket longer than 255 bytes, not sent to gateway " + gateways.front()));
    co_await conn.Reject();
    conn.Close();
    co_return;
  }

  // The gateways that answer lately first. All of them share the bound one
  // gateway has (its turn, dial and handshake): each gets an equal part of
  // what is left, the last one all of it.
  const auto order = health_->Order(gateways);
  const auto deadline = Clock::now() + 2 * opts_.DialTimeout + opts_.HandshakeTimeout;
  std::vector<std::string> failures;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string& gateway = order[i];
    const auto now = Clock::now();
    const auto end = now + std::max<Clock::duration>(deadline - now, {}) / static_cast<int64_t>(order.size() - i);
    // Counted from here until the handshake ended; every step of it is
    // bounded in time (the wait below, the dial and the handshake).
    settingUp_.fetch_add(1);
    struct SetupGuard {
      TunnelClient* c;
      void End() {
        if (auto* was = std::exchange(c, nullptr)) was->setupEnded();
      }
      ~SetupGuard() { End(); }
    } setup{this};
    // Waiting counts against the same bound as a slow dial would: the
    // application gives up on a connection that takes much longer anyway.
    auto pass = co_await gate_->Enter(gateway, std::min<Clock::duration>(opts_.DialTimeout, end - now));
    if (!pass) {
      // Our own queue for it is full: not a sign that the gateway failed.
      logging::Debug().Str("gateway", gateway).Msg("gateway busy, connection not served in time");
      failures.push_back(gateway + ": busy");
      continue;
    }
    auto trace = std::make_shared<nettrace::Trace>();
    auto dialed = co_await dialGateway(gateway, end, trace);
    pass.Release();
    setup.End();
    if (opts_.Tracer) opts_.Tracer(*trace);
    if (!dialed.tls) {
      if (dialed.gatewayFault) noteGateway(gateway, GatewayHealth::Outcome::Failed);
      failures.push_back(gateway + ": " + dialed.err.Message());
      continue;
    }

    VyrConn gw{std::move(dialed.tls)};
    co_await gw.TicketReq(*ticket);  // a failed write shows in the reply
    auto status = co_await gw.ReadTicketStatus();
    if (!status) {
      // The gateway went away without an answer: its failure, not the
      // ticket's. A route with one gateway reads it as a refusal, as it
      // always has; one with more tries the next.
      noteGateway(gateway, GatewayHealth::Outcome::Failed);
      gw.Close();
      if (order.size() > 1) {
        failures.push_back(gateway + ": " + status.error().Message());
        continue;
      }
    } else if (*status != 0) {
      noteGateway(gateway, GatewayHealth::Outcome::Answered);
      conn.Out = traffic_.Up;
      gw.Out = traffic_.Down;
      auto listed = list({&conn, &gw}, req, gateway);
      co_await gw.Write(req.MetaData);  // a failure ends the relay at once
      conn.Forwarding(gw, co_await asio::this_coro::executor, std::move(listed));
      co_return;
    } else {
      noteGateway(gateway, GatewayHealth::Outcome::TicketRefused);
    }
    Error why = status ? Error::New("gateway " + gateway + " refused the ticket")
                       : Error::Wrap(status.error(), "gateway " + gateway + " did not answer the ticket");
    co_await send(queue, TunnelMsgTypeState, 1003, "invalid or expired ticket", why);
    co_await conn.Reject();
    conn.Close();
    gw.Close();
    co_return;
  }

  // Every gateway failed: closed without a reply, as a failed dial always
  // was. With one gateway that is all; with several the record names each,
  // and the outage is announced before the application learns of it.
  if (order.size() > 1) {
    std::string text = "every gateway failed";
    for (size_t i = 0; i < failures.size(); ++i) text += (i == 0 ? ": " : "; ") + failures[i];
    logging::Warn()
        .Str("target", nets::JoinHostPort(req.Addr, req.Port))
        .Strs("gateways", order)
        .Err(Error::New(std::move(text)))
        .Msg("no gateway answered");
    if (health_->NewOutage(gateways)) OutageEvent.Publish(GatewayOutage{req.Addr, req.Port, gateways});
  }
  conn.Close();
}

asio::awaitable<TunnelClient::GatewayDial> TunnelClient::dialGateway(std::string gateway, Clock::time_point end,
                                                                     std::shared_ptr<nettrace::Trace> trace) {
  auto ex = co_await asio::this_coro::executor;
  auto left = [end](Clock::duration bound) {
    return std::min(bound, std::max<Clock::duration>(end - Clock::now(), {}));
  };
  GatewayDial out;
  asio::steady_timer dialTimer(ex, left(opts_.DialTimeout));
  auto dialed = co_await (nettrace::Dial(gateway, trace) || dialTimer.async_wait(kTuple));
  errors::Result<tcp::socket> sock = Error::New("dial " + gateway + ": i/o timeout");
  if (dialed.index() == 0) {
    sock = std::move(std::get<0>(dialed));
  } else if (trace) {
    trace->ConnectDone(sock.error());
  }
  if (!sock) {
    out.err = sock.error();
    out.gatewayFault = true;
    co_return out;
  }
  Error tls_err = tls_err_;  // our roots failed to load: no gateway is to blame
  std::shared_ptr<vyrsocks::TlsSocketStream> tls;
  if (!tls_err) {
    auto host = nets::SplitHostPort(gateway)->first;
    if (SSL* ssl = SSL_new(tls_->native_handle())) {
      tls = std::make_shared<vyrsocks::TlsSocketStream>(std::move(*sock), ssl);
      boost::system::error_code addr_ec;
      asio::ip::make_address(host, addr_ec);
      // SNI carries names only; an address literal is still verified.
      if (addr_ec) SSL_set_tlsext_host_name(ssl, host.c_str());
      if (!opts_.InsecureSkipVerify) {
        if (addr_ec) {
          SSL_set1_host(ssl, host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        }
      }
      // Kept by the gateway's address as written, which is also the name
      // sent and verified: a session never crosses to another name.
      tlsSessions_->Offer(ssl, gateway);
      // Closing the socket ends a handshake that the gateway never finishes.
      asio::steady_timer handshakeTimer(ex, left(opts_.HandshakeTimeout));
      auto timedOut = std::make_shared<bool>(false);
      handshakeTimer.async_wait([tls, timedOut](boost::system::error_code tec) {
        if (tec) return;
        *timedOut = true;
        tls->Close();
      });
      auto ec = co_await tls->Handshake();
      handshakeTimer.cancel();
      if (*timedOut) {
        tls_err = Error::New("tls handshake with " + gateway + ": i/o timeout");
      } else if (ec) {
        tls_err = Error::New(ec.message());
      }
      if (tls_err) {
        tlsSessions_->Drop(gateway);
        out.gatewayFault = true;
      }
    } else {
      tls_err = Error::New("failed to create a tls session");
    }
  }
  if (trace) trace->TlsDone(tls_err);
  if (tls_err) {
    if (tls) tls->Close();
    out.err = tls_err;
    co_return out;
  }
  out.tls = std::move(tls);
  co_return out;
}

void TunnelClient::noteGateway(const std::string& gateway, GatewayHealth::Outcome outcome) {
  announce(gateway, health_->Record(gateway, outcome, Clock::now()));
}

void TunnelClient::announce(const std::string& gateway, GatewayHealth::Change change) {
  if (change == GatewayHealth::Change::None) return;
  if (change == GatewayHealth::Change::Down) {
    logging::Info().Str("gateway", gateway).Msg("gateway down");
    if (auto token = health_->Watch(gateway)) {
      // A strand of its own: the handshake's timer closes the stream it runs on.
      asio::co_spawn(asio::make_strand(runtime::Executor()), watchGateway(weak_from_this(), health_, gateway, token),
                     asio::detached);
    }
  } else {
    logging::Info().Str("gateway", gateway).Msg("gateway up");
  }
  GatewaysUpdated.Publish(health_->Down());
}

asio::awaitable<void> TunnelClient::watchGateway(std::weak_ptr<TunnelClient> weak,
                                                 std::shared_ptr<GatewayHealth> health, std::string gateway,
                                                 uint64_t token) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto at = health->NextCheck(gateway, token);
    if (!at) co_return;
    if (Clock::now() < *at) {
      // Looked at again after the wait: a sign-out may have ended the outage.
      timer.expires_at(*at);
      co_await timer.async_wait(kTuple);
      continue;
    }
    auto self = weak.lock();
    if (!self) co_return;
    // A handshake without a ticket: the gateway answers, whoever signs in.
    auto dialed = co_await self->dialGateway(gateway, Clock::now() + self->opts_.DialTimeout + self->opts_.HandshakeTimeout,
                                             nullptr);
    if (dialed.tls) dialed.tls->Close();
    self->announce(gateway, health->RecordCheck(gateway, token, dialed.tls != nullptr, Clock::now()));
  }
}

void TunnelClient::ResetGatewayHealth() {
  bool any = !health_->Down().empty();
  health_->Reset();
  if (any) GatewaysUpdated.Publish({});
}

asio::awaitable<void> TunnelClient::directPath(VyrConn conn, vyrsocks::ConnectRequest req,
                                               events::Queue<TunnelMsg> queue) {
  const unsigned short own = ownPort_.load();
  if (own != 0 && TargetsOwnPort(req.Addr, req.Port, own)) {
    co_await refuseOwnPort(conn, req, queue);
    co_return;
  }
  tcp::endpoint remote;
  auto sock = co_await nettrace::Dial(nets::JoinHostPort(req.Addr, req.Port), nullptr, &remote);
  if (!sock) {
    co_await send(queue, TunnelMsgTypeConn, 1006, "connect target error", sock.error());
    conn.Close();
    co_return;
  }
  // The local end matters only for a connection to our own port number.
  if (own != 0 && remote.port() == own) {
    boost::system::error_code lec;
    auto local = sock->local_endpoint(lec);
    if (lec || ReachesOwnPort(local, remote, own)) {
      boost::system::error_code ignored;
      sock->close(ignored);
      co_await refuseOwnPort(conn, req, queue);
      co_return;
    }
  }
  VyrConn target{std::make_shared<vyrsocks::TcpStream>(std::move(*sock), std::string(), remote)};
  auto listed = list({&conn, &target}, req, "");
  co_await conn.Accept();
  co_await conn.Relay(target, std::move(listed));
}

asio::awaitable<void> TunnelClient::refuseOwnPort(VyrConn conn, vyrsocks::ConnectRequest req,
                                                 events::Queue<TunnelMsg> queue) {
  co_await send(queue, TunnelMsgTypeConn, 1006, "connect target error",
                Error::New("refused: " + nets::JoinHostPort(req.Addr, req.Port) + " is the client's own port"));
  co_await conn.Reject();
  conn.Close();
}

asio::awaitable<void> TunnelClient::processUDP(vyrsocks::ConnectRequest, VyrConn conn,
                                               events::Queue<TunnelMsg> queue) {
  auto relay = UDPRelayEndpoint();
  if (!relay) {
    co_await send(queue, TunnelMsgTypeState, 1000, "local udp resolve error", Error::New("udp relay is not open"));
    conn.Close();
    co_return;
  }
  if (co_await conn.UDPReply(*relay)) {
    conn.Close();
    co_return;
  }
  // The association lasts as long as its control connection: keep it open,
  // ignore what arrives on it, and close it once the application does.
  std::array<uint8_t, 64> sink;
  for (;;) {
    auto [ec, n] = co_await conn.conn->ReadSome(asio::buffer(sink));
    if (ec) break;
  }
  conn.Close();
}

asio::awaitable<void> TunnelClient::receivingFromClient(events::Queue<TunnelMsg> queue) {
  auto self = shared_from_this();
  auto sock = localUDPConn.load();
  Backoff backoff;
  while (sock->is_open()) {
    auto req = co_await vyrsocks::ParseUDPRequest(sock);
    if (!req) {
      if (!sock->is_open()) break;
      co_await send(queue, TunnelMsgTypeConn, 1006, "udp request parse error", req.error());
      if (req.error().As<vyrsocks::ReceiveFailure>()) co_await backoff.Fail();
      continue;
    }
    backoff.Reset();
    if (auto it = sessions_.find(req->ClientAddr); it != sessions_.end()) {
      auto session = it->second;
      if (session->Listed)
        session->Listed->Up()->fetch_add(static_cast<int64_t>(req->OriginData.size()), std::memory_order_relaxed);
      if (session->ServerAddr.port() == 53) {
        ++session->Sent;
        session->LastSent = std::chrono::steady_clock::now();
      }
      auto [ec, n] = co_await session->ServerConn->async_send(asio::buffer(req->OriginData), kTuple);
      if (ec) {
        co_await send(queue, TunnelMsgTypeConn, 1006, "error while write udp data to server", Error::New(ec.message()));
      }
      continue;
    }
    if (sessions_.size() >= opts_.MaxUDPFlows) {
      // One record per time the table is full, not one per datagram.
      if (!flowCapReported_) {
        logging::Warn()
            .Uint("flows", sessions_.size())
            .Str("flow", nets::JoinHostPort(req->ClientAddr.address().to_string(),
                                            std::to_string(req->ClientAddr.port())))
            .Msg("too many udp flows, new flows dropped");
        flowCapReported_ = true;
      }
      continue;
    }
    flowCapReported_ = false;
    co_await newFlow(std::move(*req), queue);
  }
}

asio::awaitable<void> TunnelClient::newFlow(vyrsocks::UDPRequest req, events::Queue<TunnelMsg> queue) {
  const auto firstLength = static_cast<int64_t>(req.OriginData.size());
  // Only IPv4 targets can be named in the datagram header.
  auto target = co_await resolveUDP(req.Addr, std::to_string(req.Port), true);
  if (!target) {
    co_await send(queue, TunnelMsgTypeConn, 1006, "udp resolve error", target.error());
    co_return;
  }
  auto [ok, gateways, redirect] = rule(req.Addr, std::to_string(req.Port));
  std::string addr = req.Addr;
  uint16_t port = req.Port;
  udp::endpoint effective = *target;
  if (!redirect.empty()) {
    addr = redirect;
    if (auto hp = nets::SplitHostPort(redirect)) {
      addr = hp->first;
      unsigned p = 0;
      auto [end, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), p);
      port = (perr == std::errc() && end == hp->second.data() + hp->second.size() && p <= 65535)
                 ? static_cast<uint16_t>(p)
                 : 0;
    }
    auto t2 = co_await resolveUDP(addr, std::to_string(port), true);
    if (!t2) {
      co_await send(queue, TunnelMsgTypeConn, 1006, "udp resolve error", t2.error());
      co_return;
    }
    effective = *t2;
  }

  std::string first;
  std::string gateway;  // the one the flow goes through
  errors::Result<udp::endpoint> dest = Error();
  if (ok) {
    auto ticket = ticket_.load();
    auto d = vyrsocks::GenUDPRequest(effective, req.OriginData, std::string_view(*ticket));
    if (!d) {
      co_await send(queue, TunnelMsgTypeConn, 1006, "error while write to server (init)", d.error());
      co_return;
    }
    first = std::move(*d);
    // The same choice as a TCP connection's first try: the gateways that
    // answer lately first. A datagram has no answer to wait for, so the
    // flow stays with the first that resolves.
    std::erase(gateways, std::string());
    dest = Error::New("invalid gateway address");
    const auto order = health_->Order(gateways);  // named: GCC 12 and temporaries across co_await
    for (const auto& g : order) {
      auto hp = nets::SplitHostPort(g);
      if (!hp) {
        dest = Error::New("invalid gateway address " + g);
        continue;
      }
      dest = co_await resolveUDP(hp->first, hp->second, false);
      if (dest) {
        gateway = g;
        break;
      }
    }
  } else {
    first = std::move(req.OriginData);
    dest = effective;
  }
  if (!dest) {
    co_await send(queue, TunnelMsgTypeConn, 1006, "udp resolve error", dest.error());
    co_return;
  }

  auto server = std::make_shared<udp::socket>(udp_strand_);
  boost::system::error_code ec;
  server->open(dest->protocol(), ec);
  if (!ec) server->connect(*dest, ec);
  if (ec) {
    co_await send(queue, TunnelMsgTypeConn, 1006, "error while create server conn", Error::New(ec.message()));
    co_return;
  }
  auto [sec, n] = co_await server->async_send(asio::buffer(first), kTuple);
  if (sec) {
    co_await send(queue, TunnelMsgTypeConn, 1006, "error while write to server (init)", Error::New(sec.message()));
    co_return;
  }
  ConnTable::Entry row;
  row.Udp = true;
  row.ClientPort = req.ClientAddr.port();
  row.Host = req.Addr;
  row.Port = req.Port;
  if (ok) row.Gateway = gateway;
  auto listed = conns_.Add(std::move(row));
  listed->Up()->fetch_add(firstLength, std::memory_order_relaxed);
  auto session = std::make_shared<UDPSession>(UDPSession{ok, req.ClientAddr, *target, server});
  session->Listed = std::move(listed);
  if (session->ServerAddr.port() == 53) {
    session->Sent = 1;
    session->LastSent = std::chrono::steady_clock::now();
  }
  // The receive loop waits for this, so no other flow of this application
  // can have been opened meanwhile.
  sessions_[req.ClientAddr] = session;
  sessionCount_.store(sessions_.size(), std::memory_order_relaxed);
  asio::co_spawn(udp_strand_, handleSession(session), asio::detached);
}

asio::awaitable<void> TunnelClient::handleSession(std::shared_ptr<UDPSession> session) {
  auto self = shared_from_this();
  auto relay = localUDPConn.load();
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kReplyBufferSize);
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  const bool dns = session->ServerAddr.port() == 53;
  for (;;) {
    if (!dns) {
      deadline.expires_after(opts_.UDPReplyTimeout);
    } else if (session->Answered >= session->Sent) {
      deadline.expires_after(opts_.DNSAnsweredTimeout);
    } else {
      deadline.expires_at(session->LastSent + opts_.DNSReplyTimeout);
    }
    auto got = co_await (session->ServerConn->async_receive(asio::buffer(buf.get(), kReplyBufferSize), kTruncFlag,
                                                            kTuple) ||
                         deadline.async_wait(kTuple));
    if (got.index() == 1) {
      // A query sent while the short wait after the answers ran.
      if (dns && session->Answered < session->Sent &&
          std::chrono::steady_clock::now() < session->LastSent + opts_.DNSReplyTimeout)
        continue;
      break;  // no reply in time
    }
    auto [ec, n] = std::get<0>(got);
    if (ec == asio::error::message_size || (!ec && n > kReplyBufferSize)) {
      logging::Debug()
          .Str("flow", nets::JoinHostPort(session->ClientAddr.address().to_string(),
                                          std::to_string(session->ClientAddr.port())))
          .Uint("size", n)
          .Msg("udp reply too large, dropped");
      continue;
    }
    if (dns && !ec) ++session->Answered;
    if (ec) break;
    auto d = vyrsocks::GenUDPRequest(session->ServerAddr, {reinterpret_cast<const char*>(buf.get()), n}, std::nullopt);
    if (!d) break;
    // Counted before it leaves, so a reader never sees a reply the
    // application already has go uncounted.
    if (session->Listed) session->Listed->Down()->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    auto [wec, w] = co_await relay->async_send_to(asio::buffer(*d), session->ClientAddr, kTuple);
    if (wec) break;
  }
  if (auto it = sessions_.find(session->ClientAddr); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
    sessionCount_.store(sessions_.size(), std::memory_order_relaxed);
  }
  boost::system::error_code ignored;
  session->ServerConn->close(ignored);
  session->Listed.reset();
}

}  // namespace tunnel

/*
 * Relays TCP connections and UDP flows to the targets that the routes name, once a signed ticket
 * has been verified. A TCP client passes through serve: TLS handshake, ticket, SOCKS5 request,
 * dial, then forwarding, with a strand for each connection. UDP runs apart on a single strand,
 * where udpLoop opens a flow for a new sender and udpReplies carries the answers back, so the flow
 * table needs no lock. Both paths look up targets in an immutable route snapshot that SetRoutes
 * swaps under a mutex. Init has to succeed before Run, because the loops use the sockets it binds.
 */
#include "gateway/gateway.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "logging/log.h"
#include "tokens/tokens.h"
#include "tunnel/vyrsocks/vyrsocks.h"
#include "utils/nets/nets.h"
#include "utils/nettrace/nettrace.h"
#include "utils/runtime/runtime.h"

namespace sandbox::gateway {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using errors::Error;
using vyrsocks::VyrConn;
using namespace asio::experimental::awaitable_operators;

namespace {

// Awaits with this token return the error code in a tuple instead of throwing, so a closed socket
// ends a loop through a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Builds the ten-byte SOCKS5 reply: version, code, reserved byte, IPv4 address type, then a zero
// address and port. reply(4) gives 05 04 00 01 and six zero bytes; the brace list keeps the zeros,
// which a C string would cut off.
std::string reply(uint8_t rep) { return std::string{'\5', static_cast<char>(rep), '\0', '\1', 0, 0, 0, 0, 0, 0}; }

// Must be owned by a shared_ptr, since Run and Close call shared_from_this. The detached
// coroutines hold that pointer, which keeps the object alive while they run.
class Impl final : public Gateway, public std::enable_shared_from_this<Impl> {
 public:
  // Routing is moved out of opts_ into routes_, so read routes_ from here on. This relies on opts_
  // being declared before routes_.
  explicit Impl(Options opts)
      : opts_(std::move(opts)),
        tls_(ssl::context::tls_server),
        acceptor_(runtime::Executor()),
        udp_strand_(asio::make_strand(runtime::Executor())),
        udp_(udp_strand_),
        routes_(std::make_shared<const Routes>(std::move(opts_.Routing))) {}

  // Returns the first failure, or an empty Error once both sockets are bound. Nothing is accepted
  // until Run.
  Error Init() {
    boost::system::error_code ec;
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_mode(tls_.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Tickets are stateless (the session travels encrypted in the ticket),
    // so the server-side cache stays off either way.
    SSL_CTX_set_session_cache_mode(tls_.native_handle(), SSL_SESS_CACHE_OFF);
    // Both calls are needed: the ticket count governs TLS 1.3, while SSL_OP_NO_TICKET stops
    // tickets in TLS 1.2.
    if (!opts_.SessionTickets) {
      SSL_CTX_set_num_tickets(tls_.native_handle(), 0);
      SSL_CTX_set_options(tls_.native_handle(), SSL_OP_NO_TICKET);
    }
    tls_.use_certificate_chain_file(opts_.CertFile, ec);
    if (ec) return Error::Wrap(Error::New(ec.message()), "load certificate " + opts_.CertFile);
    tls_.use_private_key_file(opts_.KeyFile, ssl::context::pem, ec);
    if (ec) return Error::Wrap(Error::New(ec.message()), "load private key " + opts_.KeyFile);
    // Each step runs only if the one before it succeeded, so ec still holds the first error at the
    // end.
    acceptor_.open(opts_.Listen.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(opts_.Listen, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::Wrap(Error::New(ec.message()), "listen tcp");
    // TCP is bound first and its real endpoint read back, so that with port 0 the UDP socket gets
    // the same number the system picked for TCP.
    auto ep = acceptor_.local_endpoint();
    udp_.open(ep.protocol() == tcp::v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) udp_.bind(udp::endpoint(ep.address(), ep.port()), ec);
    if (ec) return Error::Wrap(Error::New(ec.message()), "listen udp");
    return {};
  }

  void Run() {
    asio::co_spawn(runtime::Executor(), acceptLoop(shared_from_this()), asio::detached);
    asio::co_spawn(udp_strand_, udpLoop(shared_from_this()), asio::detached);
  }

  // The error-code overload makes this return a default endpoint after Close instead of throwing.
  tcp::endpoint Endpoint() const override {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
  }
  int64_t TicketsSeen() const override { return tickets_.load(); }
  int64_t Handshakes() const override { return handshakes_.load(); }
  int64_t Resumed() const override { return resumed_.load(); }
  void SetRoutes(Routes routes) override {
    auto next = std::make_shared<const Routes>(std::move(routes));
    std::lock_guard lock(routesMu_);
    routes_ = std::move(next);
  }
  // Returns before the sockets are closed, as the work is posted to their executors. Closing a
  // flow's socket makes its udpReplies fail and erase the entry later on the same strand, so this
  // iteration is not disturbed.
  void Close() override {
    auto self = shared_from_this();
    asio::post(acceptor_.get_executor(), [self] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    asio::post(udp_strand_, [self] {
      boost::system::error_code ignored;
      self->udp_.close(ignored);
      for (auto& [k, f] : self->flows_) f->close(ignored);
    });
  }

 private:
  // Counts before verifying, so refused tickets are included. A UDP flow is counted once, at its
  // first datagram.
  bool ticketOk(std::string_view ticket) {
    tickets_.fetch_add(1);
    auto claims = tokens::Verify(opts_.SigningKey, ticket, opts_.Now());
    if (!claims) logging::Info().Err(claims.error()).Msg("ticket refused");
    return claims.ok();
  }

  // Only the pointer is copied under the lock. The lookup then works on its own snapshot, which
  // stays valid if SetRoutes swaps in another meanwhile.
  std::optional<std::string> targetOf(const std::string& host, const std::string& port) const {
    std::shared_ptr<const Routes> routes;
    {
      std::lock_guard lock(routesMu_);
      routes = routes_;
    }
    auto target = routes->Target(host, port);
    if (!target) logging::Info().Str("target", nets::JoinHostPort(host, port)).Msg("unknown fake address");
    return target;
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    std::chrono::milliseconds backoff{0};
    while (self->acceptor_.is_open()) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kTuple);
      if (ec) {
        // Close makes the pending accept fail too; the open check tells that apart from a passing
        // error.
        if (!self->acceptor_.is_open()) break;
        logging::Error().Err(Error::New(ec.message())).Msg("accept failed");
        // Waits 5, 10, 20 ms and so on up to 1000 ms, so that an accept failing at once does not
        // spin. A successful accept resets it.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        asio::steady_timer t(self->acceptor_.get_executor(), backoff);
        co_await t.async_wait(kTuple);
        continue;
      }
      backoff = {};
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(asio::make_strand(runtime::Executor()), serve(self, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket sock) {
    SSL* ssl = SSL_new(self->tls_.native_handle());
    if (!ssl) co_return;
    using vyrsocks::TlsSocketStream;
    auto tls = std::make_shared<TlsSocketStream>(std::move(sock), ssl, TlsSocketStream::Role::Server);
    if (auto hec = co_await tls->Handshake(); hec) {
      tls->Close();
      co_return;
    }
    self->handshakes_.fetch_add(1);
    if (SSL_session_reused(ssl)) self->resumed_.fetch_add(1);
    VyrConn client{std::move(tls)};

    // Ticket request: 05 L ticket.
    uint8_t head[2];
    auto [rec, rn] = co_await client.conn->ReadExact(asio::buffer(head));
    // The length byte allows 0 to 255 ticket bytes: 05 03 is followed by three. After a failed
    // read head is unset, so the size falls back to 0 and the check below tests rec before
    // head[0].
    std::string ticket(rec ? 0 : head[1], '\0');
    if (!rec && !ticket.empty()) std::tie(rec, rn) = co_await client.conn->ReadExact(asio::buffer(ticket));
    if (rec || head[0] != 5 || !self->ticketOk(ticket)) {
      // Here 0 means refused and 1 accepted, the reverse of the SOCKS5 replies further down, where
      // 0 is success.
      static constexpr uint8_t kRefused[] = {5, 0};
      co_await client.conn->WriteAll(asio::buffer(kRefused));
      client.Close();
      co_return;
    }
    static constexpr uint8_t kAccepted[] = {5, 1};
    if (auto [ec, n] = co_await client.conn->WriteAll(asio::buffer(kAccepted)); ec) {
      client.Close();
      co_return;
    }

    auto req = co_await client.ParseRequest();
    if (!req) {
      client.Close();
      co_return;
    }
    if (req->ConnectType == "udp") {
      // The flow itself runs on the UDP port; this connection only holds
      // the association open.
      auto ep = self->acceptor_.local_endpoint();
      co_await client.UDPReply(udp::endpoint(ep.address(), ep.port()));
      std::array<uint8_t, 64> sink;
      // Incoming bytes are dropped until a read fails, as it does when the client closes. Flows
      // are not tied to this loop; they end in udpReplies.
      for (;;) {
        auto [ec, n] = co_await client.conn->ReadSome(asio::buffer(sink));
        if (ec) break;
      }
      client.Close();
      co_return;
    }
    if (req->ConnectType != "connect") {
      co_await client.Write(reply(7));  // command not supported
      client.Close();
      co_return;
    }
    auto to = self->targetOf(req->Addr, req->Port);
    if (!to) {
      co_await client.Write(reply(4));  // host unreachable
      client.Close();
      co_return;
    }
    auto target = co_await nettrace::Dial(*to, nullptr);
    if (!target) {
      co_await client.Write(reply(5));  // connection refused
      client.Close();
      co_return;
    }
    // Sent only after the dial has succeeded and before any target bytes, since the client reads
    // this reply first.
    co_await client.Write(reply(0));
    VyrConn t{std::make_shared<vyrsocks::TcpStream>(std::move(*target))};
    client.Forwarding(t, co_await asio::this_coro::executor);
  }

  // Finishes one datagram before receiving the next, so a single buffer is enough and a sender
  // cannot open two flows at once.
  static asio::awaitable<void> udpLoop(std::shared_ptr<Impl> self) {
    std::array<uint8_t, 65536> buf;
    while (self->udp_.is_open()) {
      udp::endpoint from;
      auto [ec, n] = co_await self->udp_.async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) {
        if (!self->udp_.is_open()) break;
        asio::steady_timer t(self->udp_strand_, std::chrono::milliseconds(5));
        co_await t.async_wait(kTuple);
        continue;
      }
      // A known sender's datagram is forwarded whole, with no header parsed and no ticket checked.
      if (auto it = self->flows_.find(from); it != self->flows_.end()) {
        co_await it->second->async_send(asio::buffer(buf.data(), n), kTuple);
        continue;
      }
      auto req = vyrsocks::ParseUDPDatagram({buf.data(), n}, from);
      if (!req) {
        logging::Info().Err(req.error()).Msg("bad udp datagram");
        continue;
      }
      // From here on a datagram that cannot be served is dropped without an answer, and no flow is
      // recorded.
      if (!req->Key || !self->ticketOk(*req->Key)) continue;
      udp::resolver r(self->udp_strand_);
      auto to = self->targetOf(req->Addr, std::to_string(req->Port));
      if (!to) continue;
      auto target = nets::SplitHostPort(*to);
      if (!target) continue;
      // Only IPv4 results are asked for, to match the IPv4 socket opened below.
      auto [rec, results] = co_await r.async_resolve(udp::v4(), target->first, target->second, kTuple);
      if (rec || results.empty()) continue;
      auto out = std::make_shared<udp::socket>(self->udp_strand_);
      boost::system::error_code oec;
      out->open(udp::v4(), oec);
      // Connecting fixes the peer, so later sends need no address and datagrams from other senders
      // are not received.
      if (!oec) out->connect(results.begin()->endpoint(), oec);
      if (oec) continue;
      co_await out->async_send(asio::buffer(req->OriginData), kTuple);
      self->flows_[from] = out;
      asio::co_spawn(self->udp_strand_, udpReplies(self, from, out), asio::detached);
    }
  }

  static asio::awaitable<void> udpReplies(std::shared_ptr<Impl> self, udp::endpoint client,
                                          std::shared_ptr<udp::socket> out) {
    std::array<uint8_t, 65536> buf;
    asio::steady_timer idle(self->udp_strand_);
    for (;;) {
      // Rearmed on each pass, so with the default of 60 seconds a flow ends 60 seconds after the
      // target's last reply.
      idle.expires_after(self->opts_.UDPIdleTimeout);
      // Whichever finishes first cancels the other. Index 1 is the timer; a receive error arrives
      // as index 0 with ec set.
      auto r = co_await (out->async_receive(asio::buffer(buf), kTuple) || idle.async_wait(kTuple));
      if (r.index() == 1) break;
      auto [ec, n] = std::get<0>(r);
      if (ec) break;
      auto [wec, w] = co_await self->udp_.async_send_to(asio::buffer(buf.data(), n), client, kTuple);
      if (wec) break;
    }
    // Erased only while the entry is still this socket, so a newer flow of the same client
    // survives. After this the client must send the header and ticket again.
    if (auto it = self->flows_.find(client); it != self->flows_.end() && it->second == out) self->flows_.erase(it);
    boost::system::error_code ignored;
    out->close(ignored);
  }

  Options opts_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  // Declared before udp_, which is constructed on it.
  asio::any_io_executor udp_strand_;
  udp::socket udp_;
  std::map<udp::endpoint, std::shared_ptr<udp::socket>> flows_;  // on udp_strand_
  mutable std::mutex routesMu_;
  std::shared_ptr<const Routes> routes_;  // under routesMu_
  // Atomic because connections on different pool threads raise the counters while the getters read
  // them.
  std::atomic<int64_t> tickets_{0};
  std::atomic<int64_t> handshakes_{0};
  std::atomic<int64_t> resumed_{0};
};

}  // namespace

errors::Result<std::shared_ptr<Gateway>> Start(Options opts) {
  auto g = std::make_shared<Impl>(std::move(opts));
  if (auto err = g->Init()) return err;
  g->Run();
  return std::shared_ptr<Gateway>(g);
}

}  // namespace sandbox::gateway

// TunnelClient: the SOCKS5 server behind the shared local port. Managed
// targets go to a gateway over TLS opened with the user's ticket; every other
// target is connected directly. UDP ASSOCIATE is served by one relay socket
// on the listener's address, one flow per application socket.
//
// Failures go to the caller's queue as TunnelMsg values; a full queue makes
// the sender wait. Gateway traffic is counted in TotalTraffic; every gateway
// dial's timings go to the tracer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tunnel/conn_table.h"
#include "tunnel/gate.h"
#include "tunnel/gateway_health.h"
#include "tunnel/tls_sessions.h"
#include "tunnel/vyrsocks/vyrsocks.h"
#include "utils/certpool/cert_pool.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"
#include "utils/events/queue.h"
#include "utils/nettrace/nettrace.h"

namespace tunnel {

enum TunnelMsgType : int {
  TunnelMsgTypeState = 0,  // the core applies it as a status change
  TunnelMsgTypeConn = 2,   // one connection or datagram failed; the core drops it
};

struct TunnelMsg {
  TunnelMsgType MsgType = TunnelMsgTypeState;
  int Code = 0;
  std::string Msg;
  errors::Error Err;
};

// (host, port) -> (ok: through a gateway, the route's gateway addresses
// preferred first, redirect "host:port" or "").
using ClientRuler = std::function<std::tuple<bool, std::vector<std::string>, std::string>(const std::string& host,
                                                                                          const std::string& port)>;
using ClientTracer = std::function<void(const nettrace::Trace&)>;

struct TunnelClientOptions {
  ClientRuler Ruler;
  std::string Ticket;  // the initial ticket; SetTicket replaces it
  std::optional<certpool::CertPool> RootCAs;  // absent: the system's roots
  bool InsecureSkipVerify = false;
  ClientTracer Tracer;
  // How long a UDP flow waits for a reply before it ends.
  std::chrono::steady_clock::duration UDPReplyTimeout = std::chrono::seconds(60);
  // A flow to port 53 is a resolver's query and its answer as a rule, and
  // resolvers take a fresh source port for each: such a flow ends
  // DNSAnsweredTimeout after every query it carried had an answer, and
  // DNSReplyTimeout after its last query otherwise, so that these flows do
  // not fill the table.
  std::chrono::steady_clock::duration DNSReplyTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration DNSAnsweredTimeout = std::chrono::milliseconds(250);
  // UDP flows open at once (one socket each); datagrams that would start
  // another are dropped.
  size_t MaxUDPFlows = 1024;
  // Bounds on the way to a gateway: a gateway that takes the TCP connection
  // and never finishes TLS must not hold the application's connection.
  std::chrono::steady_clock::duration DialTimeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration HandshakeTimeout = std::chrono::seconds(10);
  // Connections per gateway in their dial and TLS handshake at once; the
  // rest wait in arrival order, each for at most DialTimeout. On a small
  // machine a few handshakes at a time finish sooner than hundreds sharing
  // the CPU.
  size_t MaxGatewayHandshakes = 16;
  // Connections on their way to a gateway (waiting for their turn, dialling,
  // in the handshake). At the bound the accept loop pauses and further
  // connections wait in the listener's queue (in the end the kernel's), so
  // that a client that falls behind its gateways holds a bounded number of
  // descriptors and bytes. Each of those steps is bounded in time, so a
  // pause always ends.
  size_t MaxSettingUp = 1024;
  // A gateway that failed (refused, reset, timed out, failed TLS) is passed
  // over for this long before a check, doubling after each failed check up
  // to GatewayMaxBackoff.
  std::chrono::steady_clock::duration GatewayBackoff = std::chrono::seconds(5);
  std::chrono::steady_clock::duration GatewayMaxBackoff = std::chrono::minutes(2);
};

// A connection found every gateway of its route down; announced once per
// outage of that set of gateways.
struct GatewayOutage {
  std::string Host;  // the target as the application named it
  std::string Port;
  std::vector<std::string> Gateways;  // the route's, preferred first
};

// Bytes of gateway connections: Up read from applications, Down read from
// gateways. Both only grow.
struct TotalTraffic {
  vyrsocks::Counter Up = std::make_shared<std::atomic<int64_t>>(0);
  vyrsocks::Counter Down = std::make_shared<std::atomic<int64_t>>(0);
};

struct UDPSession {
  bool IsProxy = false;
  boost::asio::ip::udp::endpoint ClientAddr;
  boost::asio::ip::udp::endpoint ServerAddr;  // the target as the application named it
  std::shared_ptr<boost::asio::ip::udp::socket> ServerConn;
  // Datagrams sent to the target and replies from it; only a flow to port
  // 53 counts them. On the relay's strand.
  uint64_t Sent = 0;
  uint64_t Answered = 0;
  std::chrono::steady_clock::time_point LastSent;
  std::shared_ptr<ConnTable::Handle> Listed;  // its row in the connection table
};

// A source of accepted connections: a plain acceptor, or the port
// multiplexer handing over connections whose first bytes it already read.
class Listener {
 public:
  struct Conn {
    boost::asio::ip::tcp::socket socket;
    std::string prefix;  // bytes already read from the socket, replayed first
    boost::asio::ip::tcp::endpoint peer;  // when the source knows it: saves asking the socket
  };
  virtual ~Listener() = default;
  // Fails with an error code; a listener that is closed for good reports
  // IsOpen() false afterwards, which ends the accept loop.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, Conn>> Accept() = 0;
  virtual boost::asio::ip::tcp::endpoint LocalEndpoint() const = 0;
  virtual bool IsOpen() const = 0;
};

std::shared_ptr<Listener> AcceptorListener(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);

// The client's own port serves its local API, which trusts connections of
// the client's own account; a direct connection made for an application
// would be one. So no direct connection goes to it:
// Whether a target as the application names it is the own port: `ownPort`
// on a loopback or unspecified address, v4-mapped ones too, or on
// "localhost" and its subdomains.
bool TargetsOwnPort(std::string_view host, std::string_view port, unsigned short ownPort);
// Whether a connection made to a name reached it after all: its peer is on
// `ownPort` at a loopback or unspecified address or at the connection's own
// local address (a connection to one of this machine's addresses).
bool ReachesOwnPort(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& remote,
                    unsigned short ownPort);

// The application's side and the remote side of one relay. (Not "far":
// the Windows headers define that name away.)
struct VyrConnPair {
  vyrsocks::VyrConn* app;
  vyrsocks::VyrConn* remote;
};

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
 public:
  static std::shared_ptr<TunnelClient> New(TunnelClientOptions opts);

  // Opens the UDP relay on the listener's address, then accepts for as long
  // as the listener is open. When the relay cannot be set up (reported on
  // the queue) the tunnel does not serve: it still accepts, and closes each
  // connection at once.
  boost::asio::awaitable<void> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                     events::Queue<TunnelMsg> queue);
  boost::asio::awaitable<void> ServeListener(std::shared_ptr<Listener> listener, events::Queue<TunnelMsg> queue);

  // For callers that accept themselves: opens the UDP relay on `local` (the
  // shared port's address) and reports failure on the queue as Serve does.
  boost::asio::awaitable<errors::Error> StartUDPRelay(boost::asio::ip::tcp::endpoint local,
                                                      events::Queue<TunnelMsg> queue);
  // Serves one accepted connection whose first bytes (`prefix`) were already read.
  void ServeConn(boost::asio::ip::tcp::socket socket, std::string prefix, events::Queue<TunnelMsg> queue,
                 boost::asio::ip::tcp::endpoint peer = {});

  // Replaces the ticket as a whole; connections read it once each.
  void SetTicket(std::string ticket);
  std::shared_ptr<const std::string> Ticket() const { return ticket_.load(); }

  enum class ServeState { Starting, Serving, Failed };
  // Failed once ServeListener found that it cannot serve.
  ServeState State() const { return state_.load(); }

  const TotalTraffic& Traffic() const { return traffic_; }
  // The open connections and UDP flows.
  const ConnTable& Connections() const { return conns_; }
  size_t SessionCount() const { return sessionCount_.load(std::memory_order_relaxed); }
  // Connections on their way to a gateway (see MaxSettingUp).
  size_t SettingUp() const { return settingUp_.load(std::memory_order_relaxed); }
  std::optional<boost::asio::ip::udp::endpoint> UDPRelayEndpoint() const;

  // Gateways that failed and have not answered a check since, sorted.
  std::vector<std::string> DownGateways() const { return health_->Down(); }
  // Forgets which gateways failed (a sign-out): every route's own order
  // holds again.
  void ResetGatewayHealth();
  // The down gateways after each change.
  events::EventEmitter<std::vector<std::string>> GatewaysUpdated;
  events::EventEmitter<GatewayOutage> OutageEvent;

  // Closes the UDP relay and its flows (the listener belongs to the caller).
  void Close();

  // Ends every UDP flow. Each flow's socket keeps the source address and
  // path chosen when it opened; after a network change the application's
  // next datagram opens a fresh flow instead.
  void DropUDPFlows();

 private:
  explicit TunnelClient(TunnelClientOptions opts);

  boost::asio::awaitable<void> process(vyrsocks::VyrConn conn, events::Queue<TunnelMsg> queue);
  boost::asio::awaitable<void> gatewayPath(vyrsocks::VyrConn conn, vyrsocks::ConnectRequest req,
                                           std::vector<std::string> gateways, events::Queue<TunnelMsg> queue);
  // One gateway's TCP connection and TLS handshake, each within its own
  // bound and both before `end`.
  struct GatewayDial {
    std::shared_ptr<vyrsocks::TlsSocketStream> tls;
    errors::Error err;
    bool gatewayFault = false;  // the gateway's failure rather than ours
  };
  boost::asio::awaitable<GatewayDial> dialGateway(std::string gateway, std::chrono::steady_clock::time_point end,
                                                  std::shared_ptr<nettrace::Trace> trace);
  void noteGateway(const std::string& gateway, GatewayHealth::Outcome outcome);
  void announce(const std::string& gateway, GatewayHealth::Change change);
  // Checks a down gateway whenever its back-off ends, until it answers or
  // the client forgets the outage.
  static boost::asio::awaitable<void> watchGateway(std::weak_ptr<TunnelClient> weak,
                                                   std::shared_ptr<GatewayHealth> health, std::string gateway,
                                                   uint64_t token);
  boost::asio::awaitable<void> directPath(vyrsocks::VyrConn conn, vyrsocks::ConnectRequest req,
                                          events::Queue<TunnelMsg> queue);
  boost::asio::awaitable<void> refuseOwnPort(vyrsocks::VyrConn conn, vyrsocks::ConnectRequest req,
                                             events::Queue<TunnelMsg> queue);
  boost::asio::awaitable<void> processUDP(vyrsocks::ConnectRequest req, vyrsocks::VyrConn conn,
                                          events::Queue<TunnelMsg> queue);
  boost::asio::awaitable<void> receivingFromClient(events::Queue<TunnelMsg> queue);
  boost::asio::awaitable<void> newFlow(vyrsocks::UDPRequest req, events::Queue<TunnelMsg> queue);
  boost::asio::awaitable<void> handleSession(std::shared_ptr<UDPSession> session);

  // Counts a connection out of its setup phase (see MaxSettingUp).
  void setupEnded();

  std::tuple<bool, std::vector<std::string>, std::string> rule(const std::string& host, const std::string& port) const;
  // Lists a relayed TCP connection and hooks its counters; the row goes
  // when both directions have ended (the returned callback's last copy).
  std::function<void()> list(VyrConnPair sides, const vyrsocks::ConnectRequest& req, const std::string& gateway);

  TunnelClientOptions opts_;
  std::atomic<std::shared_ptr<const std::string>> ticket_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  errors::Error tls_err_;
  std::shared_ptr<TlsSessions> tlsSessions_ = TlsSessions::New();
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<GatewayHealth> health_;
  std::atomic<size_t> settingUp_{0};
  events::Queue<bool> setupDone_ = events::MakeQueue<bool>(1);  // a wake-up for the paused accept loop
  std::atomic<std::shared_ptr<boost::asio::ip::udp::socket>> localUDPConn;
  boost::asio::any_io_executor udp_strand_;
  struct EndpointHash {
    size_t operator()(const boost::asio::ip::udp::endpoint& e) const noexcept;
  };
  // Flows by the application's address, touched only on udp_strand_ (every
  // datagram looks its flow up here, so it is neither copied nor locked).
  std::unordered_map<boost::asio::ip::udp::endpoint, std::shared_ptr<UDPSession>, EndpointHash> sessions_;
  std::atomic<size_t> sessionCount_{0};
  bool flowCapReported_ = false;  // on udp_strand_
  std::atomic<ServeState> state_{ServeState::Starting};
  // The shared port's number, once the relay is open on it.
  std::atomic<unsigned short> ownPort_{0};
  TotalTraffic traffic_;
  ConnTable conns_;
};

}  // namespace tunnel

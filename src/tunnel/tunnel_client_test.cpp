/*
 * Drives a real TunnelClient over loopback: blocking test applications speak SOCKS5 or datagrams
 * to its port, and echo, page and gateway peers in the same process answer. A Harness owns the
 * client, its acceptor, its message queue and its recorded traces, so that a test checks both the
 * bytes the application sees and what the client reports. Peers and client run on the shared
 * runtime while the test thread blocks or polls, which is why shared counters are atomic or locked
 * and asynchronous effects are awaited in bounded loops. A test builds its peers first, since the
 * options need their ports, then the Harness, then the applications. Certificates are generated
 * once per process and shared.
 */
#include "tunnel/tunnel_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "gateway/gateway.h"
#include "logging/log.h"
#include "tokens/tokens.h"
#include "utils/runtime/runtime.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace std::string_literals;
// With this token a co_await yields the error code as part of a tuple instead of throwing. The
// peer loops below depend on it: closing their socket shows up as `ec`, and they end with a plain
// co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Rule = std::tuple<bool, std::vector<std::string>, std::string>;

// Takes ints so that values above 127 and expressions such as `port >> 8` need no cast at the
// call. Zero bytes are kept, where a string built from a C literal would end at the first one.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Port 0 lets the kernel choose a free port for each listener bound to this, so tests do not
// collide. The real number has to be read back from the bound socket.
const tcp::endpoint kLoop(asio::ip::make_address("127.0.0.1"), 0);

// ---- peers written for the test ---------------------------------------------

// A TCP target: "http" answers one request with a fixed page; "echo" sends
// back what it reads and closes after a line "bye".
class Target {
 public:
  enum Mode { kHttp, kEcho };
  // The acceptor constructor already binds and listens, so Port() is valid and connections queue
  // in the kernel even before `loop` first runs.
  explicit Target(Mode m) : mode_(m), acc_(std::make_shared<tcp::acceptor>(runtime::Executor(), kLoop)) {
    asio::co_spawn(runtime::Executor(), loop(acc_, mode_), asio::detached);
  }
  // Closing makes the pending accept fail, which ends `loop`; that coroutine has its own
  // shared_ptr, so the acceptor outlives this object until then. The coroutine here reads `a` from
  // the lambda, a temporary that dies at the end of the statement, so the close has to finish
  // inside the BlockOn call and cannot become a detached spawn.
  ~Target() {
    auto a = acc_;
    runtime::BlockOn([a]() -> asio::awaitable<void> {
      a->close();
      co_return;
    }());
  }
  uint16_t Port() const { return acc_->local_endpoint().port(); }
  static inline const std::string kBody = "hello from the target\n";

 private:
  // Static, with everything it needs passed in, because the detached coroutine may still be
  // finishing after its Target is gone. Each connection gets a coroutine of its own, so an idle
  // one does not hold up the next accept.
  static asio::awaitable<void> loop(std::shared_ptr<tcp::acceptor> acc, Mode mode) {
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acc->get_executor(), serve(std::move(s), mode), asio::detached);
    }
  }
  // Owns the socket by value, so every co_return also closes the connection. In kHttp mode the
  // request is read up to its blank line and otherwise ignored; the answer is the same whatever
  // was asked.
  static asio::awaitable<void> serve(tcp::socket s, Mode mode) {
    if (mode == kHttp) {
      std::string in;
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(in), "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) +
                         "\r\nConnection: close\r\n\r\n" + kBody;
      co_await asio::async_write(s, asio::buffer(resp), kTuple);
      co_return;
    }
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      std::string_view got(buf.data(), n);
      // Looks at one read's chunk, not at the stream: a chunk holding data followed by "bye\n" is
      // dropped whole and not echoed. Tests therefore read back their echo before they send the
      // closing line.
      if (got.ends_with("bye\n")) co_return;  // the target closes first
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  Mode mode_;
  std::shared_ptr<tcp::acceptor> acc_;
};

// A UDP echo service that counts what it answered.
class UdpEcho {
 public:
  UdpEcho() : sock_(std::make_shared<udp::socket>(runtime::Executor(), udp::endpoint(kLoop.address(), 0))) {
    asio::co_spawn(runtime::Executor(), loop(sock_, count_), asio::detached);
  }
  ~UdpEcho() {
    auto s = sock_;
    runtime::BlockOn([s]() -> asio::awaitable<void> {
      s->close();
      co_return;
    }());
  }
  udp::endpoint Endpoint() const { return sock_->local_endpoint(); }
  int Count() const { return count_->load(); }

 private:
  // The counter is shared rather than a reference to the member, since the loop may outlast the
  // UdpEcho that started it.
  static asio::awaitable<void> loop(std::shared_ptr<udp::socket> s, std::shared_ptr<std::atomic<int>> count) {
    std::array<char, 4096> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) co_return;
      // Counted before the reply leaves, so a test that has received the reply also finds it in
      // Count().
      count->fetch_add(1);
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, kTuple);
    }
  }
  std::shared_ptr<udp::socket> sock_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
};

// `ca`, `cert` and `key` belong to one set; `other_ca` comes from a second, unrelated set and does
// not vouch for `cert`.
struct Certs {
  std::string dir, ca, other_ca, cert, key;
};

// The first call creates the directory and both certificate sets; later calls return the same
// object, which lives as long as the process. A failing script is reported in whichever test
// happened to call first. mkdtemp writes the final name into `tmpl`, so that has to be a writable
// array and not a literal.
const Certs& certs() {
  static Certs* c = [] {
    char tmpl[] = "/tmp/varnell-tunnel-test-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string script = std::string(VARNELL_SOURCE_ROOT) + "/sandbox/gateway/make_certs.sh";
    EXPECT_EQ(std::system(("bash " + script + " " + dir + "/a && bash " + script + " " + dir + "/b other").c_str()), 0);
    return new Certs{dir, dir + "/a/ca.pem", dir + "/b/ca.pem", dir + "/a/gateway.pem", dir + "/a/gateway.key"};
  }();
  return *c;
}

// A file that cannot be opened reads as an empty string, without an error of its own.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Shared by validTicket and the gateways started below, which is what makes the gateways accept
// those tickets. Tests that want a refusal sign with, or configure, another key.
const std::string kSigningKey = *sandbox::tokens::KeyFromHex("8f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");

std::string validTicket() {
  return *sandbox::tokens::Issue(kSigningKey, "alice", "s1", std::chrono::system_clock::now() + 1h);
}

// `session_tickets` concerns TLS resumption and has nothing to do with the sign-in ticket the
// client presents. The gateway listens on a port of the kernel's choice, to be read from
// Endpoint().
std::shared_ptr<sandbox::gateway::Gateway> startGateway(bool session_tickets = true) {
  sandbox::gateway::Options o;
  o.SessionTickets = session_tickets;
  o.Listen = kLoop;
  o.CertFile = certs().cert;
  o.KeyFile = certs().key;
  o.SigningKey = kSigningKey;
  auto g = sandbox::gateway::Start(o);
  EXPECT_TRUE(g) << g.error().Message();
  return *g;
}

// ---- the client under test ---------------------------------------------------

struct Harness {
  std::shared_ptr<TunnelClient> client;
  std::shared_ptr<tcp::acceptor> acc;
  // Holds ten messages, and a sender waits when it is full. A test that provokes many failures has
  // to drain it, or the client stalls on its own reports.
  events::Queue<TunnelMsg> queue = events::MakeQueue<TunnelMsg>(10);
  std::mutex mu;
  std::vector<nettrace::Trace> traces;

  // With `serve` false the acceptor listens but nothing accepts, for tests that do so themselves,
  // and no UDP relay is opened. A tracer already set in `opts` is replaced by the one that records
  // into `traces`, under the lock because dials finish on runtime threads.
  explicit Harness(TunnelClientOptions opts, bool serve = true) {
    opts.Tracer = [this](const nettrace::Trace& t) {
      std::lock_guard l(mu);
      traces.push_back(t);
    };
    client = TunnelClient::New(std::move(opts));
    acc = std::make_shared<tcp::acceptor>(runtime::Executor(), kLoop);
    if (serve) runtime::Spawn(client->Serve(acc, queue));
    // Serve opens the relay before it accepts, so a relay endpoint means the client is ready. The
    // wait is at most 200 steps of 5 ms, about a second; if the relay never opens, construction
    // still returns and the test's own checks fail.
    for (int i = 0; i < 200 && serve && !client->UDPRelayEndpoint(); ++i) std::this_thread::sleep_for(5ms);
  }
  // The client's Close covers only the relay and its flows, so the acceptor, which belongs to the
  // Harness, has to be closed separately to end the accept loop.
  ~Harness() {
    auto a = acc;
    runtime::BlockOn([a]() -> asio::awaitable<void> {
      a->close();
      co_return;
    }());
    client->Close();
  }
  uint16_t Port() const { return acc->local_endpoint().port(); }

  // Takes the oldest message, or gives nullopt once `wait` has passed. Short waits serve two other
  // purposes in the tests: showing that nothing was reported, and emptying the queue.
  std::optional<TunnelMsg> Next(std::chrono::milliseconds wait = 3000ms) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<TunnelMsg> got;
      // try_receive runs the handler before it returns, or not at all when the queue is empty, so
      // `got` can be a local captured by reference.
      queue->try_receive([&](boost::system::error_code, TunnelMsg m) { got = std::move(m); });
      if (got) return got;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  // Returns a copy, so a test can index the traces while later dials still append to the original.
  std::vector<nettrace::Trace> Traces() {
    std::lock_guard l(mu);
    return traces;
  }
};

// `why`, when given, is the reason the message carries for the user.
void expectMsg(const std::optional<TunnelMsg>& m, int type, int code, const std::string& text,
               const std::string& why = "") {
  // A fatal assertion in a helper leaves only the helper: the calling test goes on after a missing
  // message, but the dereferences below are skipped.
  ASSERT_TRUE(m) << "no message for " << text;
  EXPECT_EQ(m->MsgType, type);
  EXPECT_EQ(m->Code, code);
  EXPECT_EQ(m->Msg, text);
  if (!why.empty()) {
    EXPECT_EQ(m->Err.Message(), why);
  }
}

std::string curl(uint16_t socks, const std::string& url) {
  // --socks5-hostname hands the host to the proxy unresolved, so the client sees it exactly as the
  // URL names it. A failed transfer prints nothing because of -s, and so compares unequal to the
  // expected page.
  std::string cmd = "curl -s --max-time 10 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " " + url;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A blocking SOCKS5 application on its own io_context.
struct App {
  // Never run, because the calls on `s` are synchronous. It is declared before the socket since
  // the socket is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::socket s{io};
  // Returns as soon as the kernel has queued the connection; the client need not have accepted it.
  // A refused connection throws.
  explicit App(uint16_t port) { s.connect(tcp::endpoint(kLoop.address(), port)); }
  void Send(const std::string& b) {
    boost::system::error_code ec;  // a peer may close before taking it all
    asio::write(s, asio::buffer(b), ec);
  }
  // Reads exactly n bytes, or what arrives before end of stream.
  std::string Read(size_t n) {
    // Blocks until `n` bytes or the end of the connection, with no time limit of its own. A short
    // result therefore means that the peer closed early, and tests use that by asking for more
    // than they expect.
    std::string out(n, '\0');
    boost::system::error_code ec;
    size_t got = asio::read(s, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Blocks until there is something to read, so it also waits for the close. A reset counts as an
  // end because a peer that closes with unread input may send one. If data arrives instead, one
  // byte is consumed and the answer is false.
  bool AtEnd() {
    char c;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

std::string connectReq(const std::string& host, uint16_t port) {
  std::string r = bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host;
  return r + bytes({port >> 8, port & 0xff});
}
// Version 5, one method offered, method 0 (no authentication). The client answers 5 0, the two
// bytes the tests read first.
const std::string kGreeting = bytes({5, 1, 0});
// The ten-byte success reply with a zero IPv4 address and port. With the two bytes before it,
// application data starts at offset 12, which explains reads of 13 for a one-byte echo.
const std::string kAccept = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// The same layout as kAccept with reply code 1, the general failure.
const std::string kReject = bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});

TunnelClientOptions managedOpts(uint16_t managed_port, uint16_t gw_port, std::string ticket, std::string ca) {
  TunnelClientOptions o;
  std::string gw = "localhost:" + std::to_string(gw_port);
  // Decides by port alone, so any host on `managed_port` goes to the gateway and the rest is
  // direct. The gateway is named "localhost" rather than by address, so its certificate is checked
  // against a name. Captures are copies because the ruler outlives this call.
  o.Ruler = [managed_port, gw](const std::string&, const std::string& port) {
    if (port == std::to_string(managed_port)) return Rule{true, {gw}, ""};
    return Rule{false, {}, ""s};
  };
  o.Ticket = std::move(ticket);
  o.RootCAs = certpool::CertPool::FromPems({readFile(ca)});
  return o;
}

// ---- TCP ---------------------------------------------------------------------

TEST(TunnelClient, DirectTargetWithCurlAndRawBytes) {
  Target http(Target::kHttp);
  Target echo(Target::kEcho);
  // No ruler is set, so every target is connected directly.
  Harness h({});
  EXPECT_EQ(curl(h.Port(), "http://127.0.0.1:" + std::to_string(http.Port()) + "/"), Target::kBody);

  App app(h.Port());
  // Greeting, request and payload go out in one write, without waiting for the replies in between.
  // The client has to keep what follows the request and pass it to the target, or "ping" would be
  // lost.
  app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "ping");
  EXPECT_EQ(app.Read(2), bytes({5, 0}));
  EXPECT_EQ(app.Read(10), kAccept);
  EXPECT_EQ(app.Read(4), "ping");
  // The totals count gateway connections only, and traces exist only for gateway dials, so direct
  // traffic leaves both untouched.
  EXPECT_EQ(h.client->Traffic().Up->load(), 0);
  EXPECT_EQ(h.client->Traffic().Down->load(), 0);
  EXPECT_TRUE(h.Traces().empty());
}

// The shared port serves the local API, which trusts our own account: a
// direct connection made for an application must never land on it.
TEST(TunnelClient, OwnPortIsNeverATarget) {
  // The port is compared as a number, so "010800" matches, while "x10800" and "" are no port at
  // all. Names match without regard to case or a final dot, and ".localhost" has to be a suffix:
  // "api.localhost" is the own machine, "localhost.example" is not.
  struct Case {
    const char* host;
    const char* port;
    bool own;
  } cases[] = {
      {"127.0.0.1", "10800", true},     {"127.9.8.7", "10800", true},   {"0.0.0.0", "10800", true},
      {"::1", "10800", true},           {"[::1]", "10800", true},       {"::", "10800", true},
      {"::ffff:127.0.0.1", "10800", true}, {"localhost", "10800", true}, {"LocalHost.", "10800", true},
      {"api.localhost", "10800", true}, {"127.0.0.1", "10801", false},  {"127.0.0.1", "010800", true},
      {"10.0.0.1", "10800", false},     {"example.com", "10800", false}, {"localhost.example", "10800", false},
      {"127.0.0.1", "x10800", false},   {"127.0.0.1", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetsOwnPort(c.host, c.port, 10800), c.own) << c.host << ":" << c.port;

  auto ep = [](const char* a, unsigned short p) { return tcp::endpoint(asio::ip::make_address(a), p); };
  // Covers names that pass the first check but resolve to this machine. The second row is caught
  // only because the peer's address equals the connection's own local address; the fourth has the
  // same port on a different address and must stay allowed.
  struct Reached {
    tcp::endpoint local, remote;
    bool own;
  } reached[] = {
      {ep("127.0.0.1", 5000), ep("127.0.0.1", 10800), true},
      {ep("192.168.1.5", 5000), ep("192.168.1.5", 10800), true},  // one of our own addresses
      {ep("::ffff:127.0.0.1", 5000), ep("::ffff:127.0.0.1", 10800), true},
      {ep("192.168.1.5", 5000), ep("192.168.1.9", 10800), false},  // another machine
      {ep("127.0.0.1", 5000), ep("127.0.0.1", 10801), false},
  };
  for (const auto& r : reached) {
    EXPECT_EQ(ReachesOwnPort(r.local, r.remote, 10800), r.own) << r.remote;
  }

  // Over the wire: refused with a SOCKS5 failure, named or by address.
  Harness h({});
  // One client serves both refusals. Each iteration takes its own message off the queue, so the
  // second cannot pass on the first one's report.
  for (const std::string& host : {"127.0.0.1"s, "localhost"s}) {
    App app(h.Port());
    app.Send(kGreeting + connectReq(host, h.Port()));
    EXPECT_EQ(app.Read(2), bytes({5, 0}));
    EXPECT_EQ(app.Read(10), kReject) << host;
    EXPECT_TRUE(app.AtEnd());
    auto m = h.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->MsgType, TunnelMsgTypeConn);
  }
}

TEST(TunnelClient, ManagedTargetThroughTheGateway) {
  Target http(Target::kHttp);
  Target echo(Target::kEcho);
  auto gw = startGateway();
  // Two ports go to the gateway; everything else is direct.
  auto opts = managedOpts(http.Port(), gw->Endpoint().port(), validTicket(), certs().ca);
  // A copy taken before opts.Ruler is replaced: the new ruler falls back to it, and going through
  // opts.Ruler instead would reach the replacement itself.
  auto base = opts.Ruler;
  std::string gwaddr = "localhost:" + std::to_string(gw->Endpoint().port());
  uint16_t echo_port = echo.Port();
  opts.Ruler = [base, gwaddr, echo_port](const std::string& h, const std::string& p) {
    if (p == std::to_string(echo_port)) return Rule{true, {gwaddr}, ""};
    return base(h, p);
  };
  Harness h(opts);
  EXPECT_EQ(curl(h.Port(), "http://127.0.0.1:" + std::to_string(http.Port()) + "/"), Target::kBody);
  EXPECT_EQ(gw->TicketsSeen(), 1);
  EXPECT_GT(h.client->Traffic().Up->load(), 0);
  EXPECT_GT(h.client->Traffic().Down->load(), 0);

  // The gateway's own reply reaches the application unchanged, then the data.
  int64_t up0 = h.client->Traffic().Up->load();
  int64_t down0 = h.client->Traffic().Down->load();
  App app(h.Port());
  auto req = connectReq("127.0.0.1", echo.Port());
  app.Send(kGreeting + req + "ping");
  EXPECT_EQ(app.Read(2), bytes({5, 0}));
  EXPECT_EQ(app.Read(10), kAccept);  // written by the gateway
  EXPECT_EQ(app.Read(4), "ping");
  app.Send("bye\n");
  EXPECT_TRUE(app.AtEnd());
  // The counters move on the runtime's threads, and the application can see the close before the
  // last bytes are counted. The loop waits up to a second for the expected sum; the exact check
  // after it catches a count that overshoots.
  for (int i = 0; i < 200 && h.client->Traffic().Up->load() < up0 + 8; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.client->Traffic().Up->load(), up0 + 8);      // "ping" and "bye\n"
  EXPECT_EQ(h.client->Traffic().Down->load(), down0 + 14);  // the gateway's reply and "ping"

  auto traces = h.Traces();
  // One dial for curl and one for the raw connection. The TLS phase starts at the very instant the
  // TCP phase ended, so the two durations add up without a gap.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].Host, "localhost");
  EXPECT_FALSE(traces[0].Tls.Err);
  EXPECT_GT(traces[0].Tls.Duration.count(), 0);
  EXPECT_EQ(traces[0].Tls.Start, traces[0].Connect.Done);
  EXPECT_FALSE(h.Next(50ms));
}

// A ticket signed with another key, one that expired a second ago and an empty one have the same
// visible result: a SOCKS5 failure, then the close, and status 1003. Each ticket gets a fresh
// client, so the zero in Up shows that the "ping" sent along was not relayed in that case.
TEST(TunnelClient, RefusedTicketsAreRejected) {
  Target echo(Target::kEcho);
  auto gw = startGateway();
  std::string other_key(32, 'k');
  const std::string tickets[] = {
      *sandbox::tokens::Issue(other_key, "alice", "s1", std::chrono::system_clock::now() + 1h),
      *sandbox::tokens::Issue(kSigningKey, "alice", "s1", std::chrono::system_clock::now() - 1s),
      "",
  };
  for (const auto& t : tickets) {
    Harness h(managedOpts(echo.Port(), gw->Endpoint().port(), t, certs().ca));
    App app(h.Port());
    app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "ping");
    EXPECT_EQ(app.Read(2), bytes({5, 0}));
    EXPECT_EQ(app.Read(10), kReject);
    EXPECT_TRUE(app.AtEnd());
    expectMsg(h.Next(), TunnelMsgTypeState, 1003, "invalid or expired ticket",
              "gateway localhost:" + std::to_string(gw->Endpoint().port()) + " refused the ticket");
    EXPECT_EQ(h.client->Traffic().Up->load(), 0);
  }
}

// A ticket of 300 bytes is over the 255 limit and is turned down on the client's side, so the
// gateway counts no ticket. The application gets the same failure reply as for a ticket the
// gateway refuses; only the reason in the message differs.
TEST(TunnelClient, TicketTooLongIsRefusedWithoutWriting) {
  Target echo(Target::kEcho);
  auto gw = startGateway();
  Harness h(managedOpts(echo.Port(), gw->Endpoint().port(), std::string(300, 't'), certs().ca));
  App app(h.Port());
  app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()));
  EXPECT_EQ(app.Read(12), bytes({5, 0}) + kReject);
  EXPECT_TRUE(app.AtEnd());
  expectMsg(h.Next(), TunnelMsgTypeState, 1003, "invalid or expired ticket",
            "ticket longer than 255 bytes, not sent to gateway localhost:" + std::to_string(gw->Endpoint().port()));
  EXPECT_EQ(gw->TicketsSeen(), 0);

  // The next sign-in's ticket is used by the next connection.
  h.client->SetTicket(validTicket());
  App again(h.Port());
  again.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "x");
  EXPECT_EQ(again.Read(13), bytes({5, 0}) + kAccept + "x");
}

// The gateway's certificate comes from a CA the client was not given. The application gets its
// greeting answered and then a close, with neither a SOCKS5 failure nor a queue message; the cause
// appears only in the trace. TicketsSeen staying 0 shows that verification comes before the ticket
// is sent.
TEST(TunnelClient, UnverifiedGatewayClosesSilently) {
  Target echo(Target::kEcho);
  auto gw = startGateway();
  Harness h(managedOpts(echo.Port(), gw->Endpoint().port(), validTicket(), certs().other_ca));
  App app(h.Port());
  app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()));
  EXPECT_EQ(app.Read(2), bytes({5, 0}));
  EXPECT_TRUE(app.AtEnd());
  EXPECT_FALSE(h.Next(100ms));
  auto traces = h.Traces();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_TRUE(traces[0].Tls.Err);
  EXPECT_NE(traces[0].Tls.Err.Message().find("certificate verify failed"), std::string::npos)
      << traces[0].Tls.Err.Message();
  EXPECT_EQ(gw->TicketsSeen(), 0);

  // Skipping verification reaches the same gateway.
  auto opts = managedOpts(echo.Port(), gw->Endpoint().port(), validTicket(), certs().other_ca);
  opts.InsecureSkipVerify = true;
  Harness insecure(opts);
  App app2(insecure.Port());
  app2.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "x");
  EXPECT_EQ(app2.Read(13), bytes({5, 0}) + kAccept + "x");
}

TEST(TunnelClient, GatewayCertificateMustNameTheGateway) {
  Target echo(Target::kEcho);
  // A certificate from the trusted CA, but for another name.
  const auto& c = certs();
  std::string dir = c.dir + "/a";
  // Signed by the same CA as the good certificate, so that only the name can make verification
  // fail. The command runs inside the first set's directory because it needs that CA's key.
  std::string cmd = "cd " + dir +
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key"
                    " -out other.csr -subj /CN=elsewhere.example 2>/dev/null"
                    " && printf 'subjectAltName=DNS:elsewhere.example\\n' > other.ext"
                    " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem"
                    " -days 1 -extfile other.ext 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  sandbox::gateway::Options o;
  o.Listen = kLoop;
  o.CertFile = dir + "/other.pem";
  o.KeyFile = dir + "/other.key";
  o.SigningKey = kSigningKey;
  auto other = sandbox::gateway::Start(o);
  ASSERT_TRUE(other) << other.error().Message();
  auto gw = startGateway();

  struct Case {
    std::string gateway;
    bool reached;
  };
  const Case cases[] = {
      {"localhost:" + std::to_string((*other)->Endpoint().port()), false},
      {"127.0.0.1:" + std::to_string((*other)->Endpoint().port()), false},
      {"127.0.0.1:" + std::to_string(gw->Endpoint().port()), true},  // checked against the address entry
  };
  for (const auto& k : cases) {
    // The gateway port 0 is a placeholder: the ruler built from it is replaced two lines below,
    // and only the ticket and CA are kept.
    auto opts = managedOpts(echo.Port(), 0, validTicket(), c.ca);
    std::string gwaddr = k.gateway;
    opts.Ruler = [gwaddr](const std::string&, const std::string&) { return Rule{true, {gwaddr}, ""}; };
    Harness h(opts);
    App app(h.Port());
    app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "x");
    if (k.reached) {
      EXPECT_EQ(app.Read(13), bytes({5, 0}) + kAccept + "x") << k.gateway;
      continue;
    }
    EXPECT_EQ(app.Read(2), bytes({5, 0})) << k.gateway;
    EXPECT_TRUE(app.AtEnd()) << k.gateway;
    auto traces = h.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ((*other)->TicketsSeen(), 0);
    // Only a named dial gets a TLS section.
    if (k.gateway.starts_with("localhost")) {
      EXPECT_NE(traces[0].Tls.Err.Message().find("certificate verify failed"), std::string::npos)
          << traces[0].Tls.Err.Message();
    }
  }
}

// The second and later connections to a gateway that hands out tickets
// resume (the gateway sees it on its side); a gateway without tickets still
// serves every connection with full handshakes. Several connections at once
// each take a ticket of their own or fall back to a full handshake.
TEST(TunnelClient, ResumesTlsWithGatewaysThatIssueTickets) {
  Target echo(Target::kEcho);
  for (bool tickets : {true, false}) {
    SCOPED_TRACE(tickets ? "tickets" : "no tickets");
    auto gw = startGateway(tickets);
    Harness h(managedOpts(echo.Port(), gw->Endpoint().port(), validTicket(), certs().ca));
    // Each connection is finished before the next starts, so a session from the first is there to
    // be used. Of three handshakes the first is full and the other two resume, hence 2, or 0 when
    // the gateway issues no TLS tickets.
    for (int i = 0; i < 3; ++i) {
      App app(h.Port());
      app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "r");
      ASSERT_EQ(app.Read(13), bytes({5, 0}) + kAccept + "r") << i;
    }
    EXPECT_EQ(gw->Handshakes(), 3);
    EXPECT_EQ(gw->Resumed(), tickets ? 2 : 0);

    std::vector<std::unique_ptr<App>> apps;
    // All six requests are sent before a reply is read, so their handshakes can overlap. The total
    // becomes 3 + 6 = 9, but how many resumed depends on timing and is checked only for the
    // gateway without tickets, where it has to be 0.
    for (int i = 0; i < 6; ++i) {
      apps.push_back(std::make_unique<App>(h.Port()));
      apps.back()->Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "c");
    }
    for (auto& a : apps) EXPECT_EQ(a->Read(13), bytes({5, 0}) + kAccept + "c");
    EXPECT_EQ(gw->Handshakes(), 9);
    if (!tickets) {
      EXPECT_EQ(gw->Resumed(), 0);
    }
    gw->Close();
  }
}

// A gateway that restarted (new ticket keys) cannot resume what the client
// kept: the handshake falls back to a full one and the connection works.
TEST(TunnelClient, StaleSessionsFallBackToAFullHandshake) {
  Target echo(Target::kEcho);
  auto gw = startGateway();
  uint16_t port = gw->Endpoint().port();
  Harness h(managedOpts(echo.Port(), port, validTicket(), certs().ca));
  auto once = [&](const std::string& b) {
    App app(h.Port());
    app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + b);
    EXPECT_EQ(app.Read(13), bytes({5, 0}) + kAccept + b);
  };
  once("a");
  gw->Close();
  std::shared_ptr<sandbox::gateway::Gateway> again;
  // The restarted gateway needs the same port, as the client knows it by that address. Up to 100
  // attempts, 10 ms apart, cover the time until the old one has let go of it.
  for (int i = 0; i < 100 && !again; ++i) {
    std::this_thread::sleep_for(10ms);  // the old one closes its port asynchronously
    sandbox::gateway::Options o;
    o.Listen = tcp::endpoint(kLoop.address(), port);
    o.CertFile = certs().cert;
    o.KeyFile = certs().key;
    o.SigningKey = kSigningKey;
    if (auto g = sandbox::gateway::Start(o)) again = *g;
  }
  ASSERT_TRUE(again);
  once("b");
  once("c");
  // "b" offers the session from before the restart and ends in a full handshake, which leaves a
  // new session; "c" resumes that one. So two handshakes, one of them resumed.
  EXPECT_EQ(again->Handshakes(), 2);
  EXPECT_EQ(again->Resumed(), 1);
}

// Megabytes each way through TLS: the gateway side's reads and writes wait on
// the socket in both directions while the other direction is busy.
TEST(TunnelClient, ManagedBulkTransferArrivesIntact) {
  Target echo(Target::kEcho);
  auto gw = startGateway();
  Harness h(managedOpts(echo.Port(), gw->Endpoint().port(), validTicket(), certs().ca));
  App app(h.Port());
  app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()));
  ASSERT_EQ(app.Read(12), bytes({5, 0}) + kAccept);
  std::string data(3 << 20, '\0');
  // The term i / 4093 shifts the ten-digit pattern every 4093 bytes, so that a lost or swapped
  // block is likely to show: position 4093 holds '2', where the plain pattern would give '1'.
  // Digits alone also mean that no chunk can end in "bye\n" and close the target early.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('0' + (i * 7 + i / 4093) % 10);
  std::string back;
  // Reading has to go on while Send blocks. The target echoes each chunk before it reads the next,
  // so with nobody reading, the buffers would fill along the whole path and both sides would wait
  // for each other.
  std::thread reader([&] { back = app.Read(data.size()); });
  app.Send(data);
  reader.join();
  // Compared inside EXPECT_TRUE so that a failure prints the size rather than two strings of three
  // megabytes.
  EXPECT_TRUE(back == data) << "got " << back.size() << " bytes";
  app.Send("bye\n");
  EXPECT_TRUE(app.AtEnd());
  for (int i = 0; i < 200 && h.client->Traffic().Up->load() < int64_t(data.size()) + 4; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // 3 << 20 is 3145728 bytes. Up adds the four of "bye\n"; Down adds the gateway's ten-byte reply,
  // and "bye\n" is not echoed.
  EXPECT_EQ(h.client->Traffic().Up->load(), int64_t(data.size()) + 4);
  EXPECT_EQ(h.client->Traffic().Down->load(), int64_t(data.size()) + 10);
}

// A gateway that takes the connection and never answers: the dial counts
// as failed after the handshake bound and the application is let go.
TEST(TunnelClient, SilentGatewayEndsWithinTheHandshakeBound) {
  asio::io_context io;
  tcp::acceptor silent(io, kLoop);  // accepts in the kernel, never speaks
  // The target name never needs to resolve, since the gateway that would connect to it does not
  // get past the handshake.
  auto opts = managedOpts(443, silent.local_endpoint().port(), validTicket(), certs().ca);
  opts.HandshakeTimeout = 200ms;
  Harness h(opts);
  App app(h.Port());
  app.Send(kGreeting + connectReq("app.corp.internal", 443));
  EXPECT_EQ(app.Read(2), bytes({5, 0}));
  EXPECT_TRUE(app.AtEnd());  // would wait for ever without the bound
  ASSERT_EQ(h.Traces().size(), 1u);
  auto t = h.Traces()[0];
  // The trace tells the two phases apart: the TCP connection succeeded, because the kernel
  // completes it from the listen queue, and the time limit ended the TLS part.
  EXPECT_FALSE(t.Connect.Err);
  EXPECT_TRUE(t.Tls.Err);
  EXPECT_NE(t.Tls.Err.Message().find("i/o timeout"), std::string::npos) << t.Tls.Err.Message();
}

// A gateway that falls behind: its connections wait their turn (at most
// the dial bound each), and past MaxSettingUp the accept loop pauses, so
// even a direct connection waits in the listen queue until a place frees.
TEST(TunnelClient, BusyGatewayBoundsConnectionsOnTheirWay) {
  Target echo(Target::kEcho);
  asio::io_context io;
  tcp::acceptor silent(io, kLoop);  // accepts in the kernel, never speaks
  auto opts = managedOpts(443, silent.local_endpoint().port(), validTicket(), certs().ca);
  // The three limits set the timeline. The first connection holds the only handshake place for 300
  // ms; the second waits for it and gives up after 100 ms. That brings the number on their way
  // from 2 to 1, below MaxSettingUp, and lets the direct connection be accepted while the first is
  // still stuck.
  opts.HandshakeTimeout = 300ms;
  opts.DialTimeout = 100ms;  // also the longest wait for a turn
  opts.MaxGatewayHandshakes = 1;
  opts.MaxSettingUp = 2;
  Harness h(opts);
  App first(h.Port());
  first.Send(kGreeting + connectReq("app.corp.internal", 443));
  EXPECT_EQ(first.Read(2), bytes({5, 0}));
  App second(h.Port());  // waits for first's turn, gives up after 100 ms
  second.Send(kGreeting + connectReq("app.corp.internal", 443));
  EXPECT_EQ(second.Read(2), bytes({5, 0}));
  // The direct connection must not be opened before both others are counted, or it could be
  // accepted ahead of the pause and prove nothing.
  for (int i = 0; i < 400 && h.client->SettingUp() < 2; ++i) std::this_thread::sleep_for(1ms);
  App direct(h.Port());  // not accepted while two are on their way
  direct.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "d");
  for (int i = 0; i < 2000; ++i) {
    // Read in this order: an answer seen means a place had freed before.
    size_t answered = direct.s.available();
    size_t on_the_way = h.client->SettingUp();
    if (answered > 0) {
      EXPECT_LT(on_the_way, 2u);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(second.AtEnd());
  EXPECT_TRUE(first.AtEnd());
  EXPECT_EQ(direct.Read(13), bytes({5, 0}) + kAccept + "d");
  // Only the first got to dial; the second never reached the gateway.
  EXPECT_EQ(h.Traces().size(), 1u);
  EXPECT_EQ(h.client->SettingUp(), 0u);
}

TEST(TunnelClient, RulerOutcomes) {
  Target echo(Target::kEcho);
  uint16_t port = echo.Port();
  TunnelClientOptions o;
  o.Ruler = [port](const std::string& host, const std::string&) {
    if (host == "empty-gw.test") return Rule{true, {""}, ""};
    if (host == "redirected.test") return Rule{false, {}, "127.0.0.1:" + std::to_string(port)};
    if (host == "127.0.0.1") return Rule{false, {}, "127.0.0.2"s};
    return Rule{false, {}, ""s};
  };
  Harness h(o);
  {
    App app(h.Port());
    app.Send(kGreeting + connectReq("empty-gw.test", 80));
    EXPECT_EQ(app.Read(2), bytes({5, 0}));
    EXPECT_TRUE(app.AtEnd());
    expectMsg(h.Next(), TunnelMsgTypeState, 1002, "invalid gateway address", "no gateway address for empty-gw.test:80");
  }
  {
    App app(h.Port());
    app.Send(kGreeting + connectReq("redirected.test", 1) + "hi");
    EXPECT_EQ(app.Read(14), bytes({5, 0}) + kAccept + "hi");
  }
  {
    App app(h.Port());  // a redirect without a port is ignored
    app.Send(kGreeting + connectReq("127.0.0.1", 1));
    EXPECT_EQ(app.Read(2), bytes({5, 0}));
    EXPECT_TRUE(app.AtEnd());
    auto m = h.Next();
    expectMsg(m, TunnelMsgTypeConn, 1006, "connect target error");
  }
}

TEST(TunnelClient, MalformedRequestsEndOnlyTheirConnection) {
  Target echo(Target::kEcho);
  // Random bytes can spell a valid request for any host: send every target
  // but the echo service to a closed local port, so nothing leaves loopback.
  TunnelClientOptions o;
  std::string echo_port = std::to_string(echo.Port());
  o.Ruler = [echo_port](const std::string&, const std::string& port) {
    if (port == echo_port) return Rule{false, {}, ""s};
    return Rule{false, {}, "127.0.0.1:1"s};
  };
  Harness h(o);
  // In order: a version 4 greeting; 255 methods without method 0; a version 4 request; an IPv6
  // target; an unknown address type; a 250-byte name with its two port bytes; a request cut off
  // inside the address; a greeting with nothing after it; no bytes at all.
  const std::string bad[] = {
      bytes({4, 1, 0}),
      bytes({5, 255}) + std::string(255, '\1'),
      kGreeting + bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
      kGreeting + bytes({5, 1, 0, 4}) + std::string(18, '\0'),
      kGreeting + bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}),
      kGreeting + bytes({5, 1, 0, 3, 250}) + std::string(252, 'a'),
      kGreeting + bytes({5, 1, 0, 1, 1, 2}),
      kGreeting,
      "",
  };
  for (const auto& b : bad) {
    App app(h.Port());
    if (!b.empty()) app.Send(b);
    boost::system::error_code ec;
    // Ends the input without closing the socket. The truncated cases need it: the client would
    // otherwise wait for the rest of the request, and the Read below would not return.
    app.s.shutdown(tcp::socket::shutdown_send, ec);
    app.Read(1000);  // whatever comes, the connection must end
    expectMsg(h.Next(), TunnelMsgTypeConn, 1006, "invalid socks5 request");
  }
  // A fixed seed, so that the same 50 inputs, of 0 to 299 bytes each, come up in every run and a
  // failure can be repeated.
  std::mt19937 rng(1);
  for (int i = 0; i < 50; ++i) {
    std::string junk(rng() % 300, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    App app(h.Port());
    boost::system::error_code ec;
    asio::write(app.s, asio::buffer(junk), ec);
    app.s.shutdown(tcp::socket::shutdown_send, ec);
    app.Read(100000);
    // How many messages random input causes is not checked, but they have to be taken out: left in
    // place, they could fill the ten-message queue and make the client wait.
    while (h.Next(20ms)) {
    }
  }
  App ok(h.Port());
  ok.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "alive");
  EXPECT_EQ(ok.Read(17), bytes({5, 0}) + kAccept + "alive");
}

// The test does its own accept and hands over the first two bytes as the prefix. The greeting has
// three, so its last byte is still in the socket and the client has to join the two sources in the
// middle of a message. The accepted socket inherits the acceptor's executor and so runs on the
// shared runtime.
TEST(TunnelClient, ServeConnReplaysSniffedBytes) {
  Target echo(Target::kEcho);
  Harness h({}, false);
  App app(h.Port());
  auto sock = h.acc->accept();
  app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "z");
  char first[2];
  asio::read(sock, asio::buffer(first));  // what a multiplexer sniffs
  h.client->ServeConn(std::move(sock), std::string(first, 2), h.queue);
  EXPECT_EQ(app.Read(13), bytes({5, 0}) + kAccept + "z");
}

// ---- UDP ---------------------------------------------------------------------

struct UdpApp {
  asio::io_context io;
  // The relay tells flows apart by the application's address, so each UdpApp, with its own port,
  // stands for one flow.
  udp::socket s{io, udp::endpoint(kLoop.address(), 0)};
  udp::endpoint relay;
  explicit UdpApp(udp::endpoint r) : relay(r) {}
  void Send(const udp::endpoint& target, const std::string& payload) {
    // No key is given: the application sends plain SOCKS5 datagrams, and adding the ticket for a
    // gateway is left to the client.
    s.send_to(asio::buffer(*vyrsocks::GenUDPRequest(target, payload, std::nullopt)), relay);
  }
  void SendRaw(const std::string& d) { s.send_to(asio::buffer(d), relay); }
  std::optional<vyrsocks::UDPRequest> Recv(std::chrono::milliseconds wait = 3000ms) {
    std::array<uint8_t, 4096> buf;
    udp::endpoint from;
    std::optional<vyrsocks::UDPRequest> out;
    // An asynchronous receive, because a blocking one on this socket would have no time limit;
    // run_for below supplies it.
    s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, size_t n) {
      if (ec) return;
      EXPECT_EQ(from, relay) << "replies come from the relay socket";
      auto r = vyrsocks::ParseUDPDatagram({buf.data(), n}, from);
      if (r) out = *r;
    });
    // An io_context that has run out of work stays stopped, so without restart a second Recv would
    // return at once without looking at the socket.
    io.restart();
    io.run_for(wait);
    if (!out) {
      // After a timeout the receive is still pending and refers to `buf`, `from` and `out` on this
      // stack frame. Cancelling and running once more completes it before they go away. If the
      // handler already ran but the datagram did not parse, the extra run finds no work and
      // returns.
      s.cancel();
      io.restart();
      io.run();
    }
    return out;
  }
};

TEST(TunnelClient, UdpAssociateAnswersWithTheRelayAndHoldsTheControlConnection) {
  Harness h({});
  App app(h.Port());
  app.Send(kGreeting + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  auto reply = app.Read(12);
  // The relay has the same port number as the TCP listener, high byte first: 10800 would appear as
  // 42, 48.
  EXPECT_EQ(reply, bytes({5, 0}) + bytes({5, 0, 0, 1, 127, 0, 0, 1, h.Port() >> 8, h.Port() & 0xff}));
  // Still open: a read waits instead of ending.
  app.s.non_blocking(true);
  char c;
  boost::system::error_code ec;
  app.s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST(TunnelClient, UdpDirectFlowsKeepTheirFirstTargetUntilTheReplyTimeout) {
  UdpEcho e1, e2;
  TunnelClientOptions o;
  o.UDPReplyTimeout = 300ms;
  Harness h(o);
  UdpApp app(*h.client->UDPRelayEndpoint());
  app.Send(e1.Endpoint(), "one");
  auto r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Addr, "127.0.0.1");
  EXPECT_EQ(r->Port, e1.Endpoint().port());
  EXPECT_EQ(r->OriginData, "one");
  EXPECT_FALSE(r->Key);

  app.Send(e2.Endpoint(), "two");  // same application socket: same flow
  r = app.Recv();
  ASSERT_TRUE(r);
  // Both the delivery and the reply's header follow the target that opened the flow: "two",
  // addressed to e2, is answered by e1 and e2 counts nothing. Only after the 300 ms without
  // traffic does the same application socket get a flow to e2.
  EXPECT_EQ(r->Port, e1.Endpoint().port());
  EXPECT_EQ(r->OriginData, "two");
  EXPECT_EQ(e1.Count(), 2);
  EXPECT_EQ(e2.Count(), 0);
  EXPECT_EQ(h.client->SessionCount(), 1u);

  for (int i = 0; i < 400 && h.client->SessionCount() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.client->SessionCount(), 0u);
  app.Send(e2.Endpoint(), "three");
  r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Port, e2.Endpoint().port());
  EXPECT_EQ(e2.Count(), 1);
  EXPECT_EQ(h.client->Traffic().Up->load(), 0);
}

TEST(TunnelClient, UdpRedirectRepliesNameTheRequestedTarget) {
  UdpEcho dns;
  TunnelClientOptions o;
  std::string to = "127.0.0.1:" + std::to_string(dns.Endpoint().port());
  o.Ruler = [to](const std::string& host, const std::string& port) {
    if (host == "10.255.255.2" && port == "53") return Rule{false, {}, to};
    return Rule{false, {}, ""s};
  };
  Harness h(o);
  UdpApp app(*h.client->UDPRelayEndpoint());
  app.Send(udp::endpoint(asio::ip::make_address("10.255.255.2"), 53), "query");
  auto r = app.Recv();
  ASSERT_TRUE(r);
  // The datagram really went to a loopback port, yet the reply names the address that was asked. A
  // resolver matches answers by that address and would discard one from elsewhere.
  EXPECT_EQ(r->Addr, "10.255.255.2");
  EXPECT_EQ(r->Port, 53);
  EXPECT_EQ(r->OriginData, "query");
  EXPECT_EQ(dns.Count(), 1);
}

// Resolvers ask from a fresh port each time: a flow to port 53 ends soon
// after its answers, where any other flow waits out the reply timeout.
TEST(TunnelClient, UdpDnsFlowsEndSoonAfterTheirAnswers) {
  UdpEcho dns, other;
  TunnelClientOptions o;
  std::string to = "127.0.0.1:" + std::to_string(dns.Endpoint().port());
  // The flow counts as DNS through the port the application asked for. The echo service that
  // answers is on another port, so the rule cannot depend on where the redirect leads.
  o.Ruler = [to](const std::string& host, const std::string& port) {
    if (host == "10.255.255.2" && port == "53") return Rule{false, {}, to};
    return Rule{false, {}, ""s};
  };
  // A minute against 50 ms: within the two seconds the loop below waits, only the shorter DNS
  // limit can end a flow, so a count of 1 means that the right one went.
  o.UDPReplyTimeout = 60s;
  o.DNSAnsweredTimeout = 50ms;
  Harness h(o);
  UdpApp resolver(*h.client->UDPRelayEndpoint()), app(*h.client->UDPRelayEndpoint());
  resolver.Send(udp::endpoint(asio::ip::make_address("10.255.255.2"), 53), "q1");
  ASSERT_TRUE(resolver.Recv());
  app.Send(other.Endpoint(), "data");
  ASSERT_TRUE(app.Recv());
  for (int i = 0; i < 400 && h.client->SessionCount() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.client->SessionCount(), 1u) << "the answered DNS flow ends, the other stays";
  // The next query from the same port is a flow of its own and is answered.
  resolver.Send(udp::endpoint(asio::ip::make_address("10.255.255.2"), 53), "q2");
  auto r = resolver.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OriginData, "q2");
  EXPECT_EQ(dns.Count(), 2);
}

TEST(TunnelClient, UdpThroughTheGateway) {
  UdpEcho echo;
  auto gw = startGateway();
  auto opts = managedOpts(echo.Endpoint().port(), gw->Endpoint().port(), validTicket(), certs().ca);
  opts.UDPReplyTimeout = 300ms;
  Harness h(opts);
  UdpApp app(*h.client->UDPRelayEndpoint());
  app.Send(echo.Endpoint(), "via gateway");
  auto r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Port, echo.Endpoint().port());
  EXPECT_EQ(r->OriginData, "via gateway");
  app.Send(echo.Endpoint(), "second");  // bare payload on the open flow
  r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OriginData, "second");
  // Two datagrams, one ticket: the header and ticket open the flow and are not repeated. Once the
  // flow has timed out, the next datagram has to bring them again, which makes the count 2.
  EXPECT_EQ(gw->TicketsSeen(), 1);
  for (int i = 0; i < 400 && h.client->SessionCount() > 0; ++i) std::this_thread::sleep_for(5ms);
  app.Send(echo.Endpoint(), "new flow");  // header and ticket again
  r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OriginData, "new flow");
  EXPECT_EQ(gw->TicketsSeen(), 2);
  // Still zero although the data went through a gateway: the byte totals cover TCP connections,
  // not UDP flows.
  EXPECT_EQ(h.client->Traffic().Up->load(), 0);
}

// The connection table lists each relay with its own growing counts (the
// gateway's and the direct ones alike) and forgets it once both ends closed.
TEST(TunnelClient, ConnectionTableFollowsEachRelay) {
  Target echo(Target::kEcho);
  UdpEcho udpEcho;
  auto gw = startGateway();
  Harness h(managedOpts(echo.Port(), gw->Endpoint().port(), validTicket(), certs().ca));
  // Its port differs from the one the ruler manages, so connections to it go direct and both kinds
  // of row can be compared.
  Target direct(Target::kEcho);

  App viaGw(h.Port());
  viaGw.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "ping");
  ASSERT_EQ(viaGw.Read(12), bytes({5, 0}) + kAccept);
  ASSERT_EQ(viaGw.Read(4), "ping");
  App straight(h.Port());
  straight.Send(kGreeting + connectReq("127.0.0.1", direct.Port()) + "hello");
  ASSERT_EQ(straight.Read(12), bytes({5, 0}) + kAccept);
  ASSERT_EQ(straight.Read(5), "hello");

  auto rows = h.client->Connections().Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].Udp);
  EXPECT_EQ(rows[0].Host, "127.0.0.1");
  EXPECT_EQ(rows[0].Port, echo.Port());
  EXPECT_EQ(rows[0].Gateway, "localhost:" + std::to_string(gw->Endpoint().port()));
  EXPECT_EQ(rows[0].ClientPort, viaGw.s.local_endpoint().port());
  EXPECT_EQ(rows[0].Up, 4);
  EXPECT_EQ(rows[0].Down, 14);  // the gateway's reply and "ping"
  EXPECT_EQ(rows[1].Host, "127.0.0.1");
  EXPECT_EQ(rows[1].Gateway, "");
  EXPECT_EQ(rows[1].ClientPort, straight.s.local_endpoint().port());
  EXPECT_EQ(rows[1].Up, 5);
  // Only the echoed "hello". On a direct connection the client writes the SOCKS5 reply itself, so
  // it is not received data, whereas the gateway's ten-byte reply is part of the 14 above.
  EXPECT_EQ(rows[1].Down, 5);

  viaGw.Send(std::string(10000, 'x'));
  ASSERT_EQ(viaGw.Read(10000).size(), 10000u);
  rows = h.client->Connections().Snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // 4 + 10000 sent, and 10 + 4 + 10000 received: the row's counts grow for as long as the
  // connection is open.
  EXPECT_EQ(rows[0].Up, 10004);
  EXPECT_EQ(rows[0].Down, 10014);
  EXPECT_GE(rows[0].Age, rows[1].Age);

  UdpApp app(*h.client->UDPRelayEndpoint());
  app.Send(udpEcho.Endpoint(), "dgram");
  ASSERT_TRUE(app.Recv());
  rows = h.client->Connections().Snapshot();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[2].Udp);
  EXPECT_EQ(rows[2].Port, udpEcho.Endpoint().port());
  // Payload bytes only; the SOCKS5 header around "dgram" is not counted in either direction.
  EXPECT_EQ(rows[2].Up, 5);
  EXPECT_EQ(rows[2].Down, 5);

  // The target closes first on "bye"; the application's side follows.
  straight.Send("bye\n");
  EXPECT_TRUE(straight.AtEnd());
  // The three rows end in three ways: the target closed the direct one, the application closes
  // this one, and the UDP flow is dropped explicitly because its reply timeout of 60 seconds would
  // outlast the loop below.
  viaGw.s.close();
  h.client->DropUDPFlows();
  for (int i = 0; i < 400 && h.client->Connections().Size() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.client->Connections().Size(), 0u);
}

TEST(TunnelClient, DroppedUdpFlowsReopenFreshThroughTheGateway) {
  UdpEcho echo;
  auto gw = startGateway();
  // The reply timeout alone would keep the flow for a minute.
  Harness h(managedOpts(echo.Endpoint().port(), gw->Endpoint().port(), validTicket(), certs().ca));
  UdpApp app(*h.client->UDPRelayEndpoint());
  app.Send(echo.Endpoint(), "before");
  ASSERT_TRUE(app.Recv());
  EXPECT_EQ(h.client->SessionCount(), 1u);
  h.client->DropUDPFlows();
  // The flows are gone only some time after DropUDPFlows returns. Sending before the count is 0
  // could still hit the old flow, and then no second ticket would be seen.
  for (int i = 0; i < 400 && h.client->SessionCount() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.client->SessionCount(), 0u);
  // The same application socket: a new flow, opened with header and ticket.
  app.Send(echo.Endpoint(), "after");
  auto r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OriginData, "after");
  EXPECT_EQ(gw->TicketsSeen(), 2);
}

// Each flow holds a socket: past the cap, datagrams of new sources are
// dropped and the open flows go on.
TEST(TunnelClient, UdpFlowsAreCapped) {
  UdpEcho echo;
  TunnelClientOptions o;
  o.MaxUDPFlows = 3;
  Harness h(o);
  std::vector<std::unique_ptr<UdpApp>> apps;
  for (int i = 0; i < 5; ++i) apps.push_back(std::make_unique<UdpApp>(*h.client->UDPRelayEndpoint()));
  for (int i = 0; i < 3; ++i) {
    apps[i]->Send(echo.Endpoint(), "open");
    ASSERT_TRUE(apps[i]->Recv());
  }
  for (int i = 3; i < 5; ++i) {
    apps[i]->Send(echo.Endpoint(), "refused");
    // A refused flow gets no answer of any kind, so silence for 300 ms is the sign. The echo count
    // of 3 below confirms that the datagrams were not forwarded, rather than that their replies
    // got lost.
    EXPECT_FALSE(apps[i]->Recv(300ms));
  }
  EXPECT_EQ(h.client->SessionCount(), 3u);
  EXPECT_EQ(echo.Count(), 3);
  apps[0]->Send(echo.Endpoint(), "still open");
  auto r = apps[0]->Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OriginData, "still open");
}

// Each row fails to parse for a different reason, among them an IPv6 target, an unknown address
// type, a cut-off address and a datagram of two bytes. Each costs one message and opens no flow,
// and the same application socket can start a normal flow afterwards.
TEST(TunnelClient, MalformedDatagramsAreDropped) {
  UdpEcho echo;
  Harness h({});
  UdpApp app(*h.client->UDPRelayEndpoint());
  const std::string bad[] = {
      bytes({2, 0, 0, 1, 127, 0, 0, 1, 0, 53}),
      bytes({0, 0, 0, 4}) + std::string(18, '\0'),
      bytes({0, 0, 0, 7, 127, 0, 0, 1, 0, 53}),
      bytes({0, 0, 0, 1, 127, 0}),
      bytes({1, 0, 0, 1, 127, 0, 0, 1, 0, 53, 0, 9, 'k'}),
      bytes({0, 0}),
      std::string(3000, '\0'),
  };
  for (const auto& d : bad) {
    app.SendRaw(d);
    expectMsg(h.Next(), TunnelMsgTypeConn, 1006, "udp request parse error");
  }
  EXPECT_EQ(h.client->SessionCount(), 0u);
  app.Send(echo.Endpoint(), "fine");
  auto r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OriginData, "fine");
}

// ---- resources ---------------------------------------------------------------

int openFds() {
  // The count includes "." and ".." and the descriptor opendir itself uses. That surplus is the
  // same in each call, so the number serves for comparing two calls, not as an exact figure.
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(TunnelClient, NoSocketOutlivesItsConnection) {
  Target echo(Target::kEcho);
  auto gw = startGateway();
  // This client manages only port 1, so the echo target is direct for it; the second client sends
  // the same target through the gateway.
  Harness h(managedOpts(1, gw->Endpoint().port(), validTicket(), certs().ca));
  Harness managed(managedOpts(echo.Port(), gw->Endpoint().port(), validTicket(), certs().ca));
  // Warm up lazily opened descriptors (resolver, pool threads) first.
  {
    App app(h.Port());
    app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "w");
    app.Read(13);
  }
  std::this_thread::sleep_for(100ms);
  // Client, gateway and target share this process, so a socket left open by any of them raises the
  // count.
  int before = openFds();
  for (int i = 0; i < 1000; ++i) {
    // Every tenth round, 100 in all, uses the gateway. Those rounds are even, so there the
    // application does the closing; closes by the target occur on the direct path. Round 10 is
    // managed and closed by the application, round 5 is direct and ended with "bye\n".
    bool managed_path = i % 10 == 0;
    App app(managed_path ? managed.Port() : h.Port());
    app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "x");
    ASSERT_EQ(app.Read(13), bytes({5, 0}) + kAccept + "x") << i;
    if (i % 2 == 0) {
      app.s.close();  // the application ends it
    } else {
      app.Send("bye\n");  // the target ends it
      EXPECT_TRUE(app.AtEnd());
    }
  }
  {
    App app(h.Port());  // an association closed by its application
    app.Send(kGreeting + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    app.Read(12);
  }
  int after = 0;
  // Sockets are closed asynchronously after the applications are done, so the count gets up to
  // four seconds to return to the starting level.
  for (int i = 0; i < 400; ++i) {
    after = openFds();
    if (after <= before) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(after, before);
}

TEST(TunnelClient, AcceptBacksOffWhenDescriptorsRunOutAndRecovers) {
  Target echo(Target::kEcho);
  Harness h({});
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  App app(h.Port());  // connected before the limit bites; accepted meanwhile
  app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "a");
  EXPECT_EQ(app.Read(13), bytes({5, 0}) + kAccept + "a");

  // Opened while descriptors are still available, because connecting it later needs no new one.
  // The accept on the client's side does, and that is the call meant to fail.
  tcp::socket late(app.io);
  late.open(tcp::v4());
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(openFds() + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hoard;
  // Duplicates a descriptor until the lowered limit is reached, so that none is left for the
  // client.
  for (int fd; (fd = dup(0)) >= 0;) hoard.push_back(fd);
  late.connect(tcp::endpoint(kLoop.address(), h.Port()));  // waits in the backlog

  int failures = 0;
  auto until = std::chrono::steady_clock::now() + 600ms;
  // Messages are taken as they come, since a full queue would hold the accept loop back and hide
  // one that spins. At least one failure has to be reported, and at most 20 in 600 ms, which a
  // loop without a pause would exceed.
  while (std::chrono::steady_clock::now() < until) {
    if (auto m = h.Next(20ms)) {
      EXPECT_EQ(m->Msg, "local accept error");
      ++failures;
    }
  }
  for (int fd : hoard) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 20) << "the accept loop spins";

  // The connection made during the shortage was never lost: it stayed in the listen queue, and is
  // accepted and served once descriptors are free again.
  asio::write(late, asio::buffer(kGreeting + connectReq("127.0.0.1", echo.Port()) + "b"));
  std::string got(13, '\0');
  asio::read(late, asio::buffer(got));
  EXPECT_EQ(got, bytes({5, 0}) + kAccept + "b");
  while (h.Next(10ms)) {
  }
}

// ---- several gateways --------------------------------------------------------

// The records the process-wide logger writes while it lives.
class LogCapture final : public logging::Sink {
 public:
  LogCapture() : prev_(logging::Current()) {}
  ~LogCapture() override { logging::Install(prev_); }
  // The object is created before the new configuration is installed because its constructor
  // records the one in force at that moment.
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    auto cfg = std::make_shared<logging::Config>();
    cfg->sinks = {c};
    logging::Install(cfg);
    return c;
  }
  // Records arrive as JSON text from whichever thread logs. They are parsed into values here,
  // since the view need not outlive the call.
  void WriteLevel(logging::Level, std::string_view record) override {
    std::lock_guard l(mu_);
    records_.push_back(nlohmann::json::parse(record));
  }
  std::vector<nlohmann::json> With(const std::string& message) {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_)
      if (r.value("message", "") == message) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<const logging::Config> prev_;
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

// A loopback port with nothing listening: connections to it are refused.
uint16_t refusingPort() {
  // The kernel picks a free port, and the acceptor gives it up on return. Connections are refused
  // for as long as nothing else binds that number.
  asio::io_context io;
  tcp::acceptor a(io, kLoop);
  return a.local_endpoint().port();
}

// `tweak` runs once, after the defaults, and can override any of them. Starting is then tried up
// to 100 times, 10 ms apart, which matters when the tweak asks for a port that a gateway has just
// left. If no attempt succeeds the result is null.
std::shared_ptr<sandbox::gateway::Gateway> startGatewayWith(std::function<void(sandbox::gateway::Options&)> tweak) {
  sandbox::gateway::Options o;
  o.Listen = kLoop;
  o.CertFile = certs().cert;
  o.KeyFile = certs().key;
  o.SigningKey = kSigningKey;
  tweak(o);
  std::shared_ptr<sandbox::gateway::Gateway> g;
  // A port just given up may still be closing.
  for (int i = 0; i < 100 && !g; ++i) {
    if (auto r = sandbox::gateway::Start(o)) {
      g = *r;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(g);
  return g;
}

// Sends every target to this list whatever its host or port; the order is the order of preference.
TunnelClientOptions twoGatewayOpts(std::vector<std::string> gateways) {
  TunnelClientOptions o;
  o.Ruler = [gateways](const std::string&, const std::string&) { return Rule{true, gateways, ""}; };
  o.Ticket = validTicket();
  o.RootCAs = certpool::CertPool::FromPems({readFile(certs().ca)});
  return o;
}

// One complete exchange; its connection closes on return. A client that hangs up early gives a
// short string, which then fails the caller's comparison.
std::string echoThrough(uint16_t socks, uint16_t echo, const std::string& payload) {
  App app(socks);
  app.Send(kGreeting + connectReq("127.0.0.1", echo) + payload);
  return app.Read(12 + payload.size());
}

// The first gateway fails in each way a gateway can (refuses the
// connection, shows a certificate we do not trust, takes the connection and
// never speaks): the connection goes through the second, and only the first
// connection pays for the first gateway; the rest start at the second until
// a sign-out forgets it.
TEST(TunnelClient, FailsOverToTheNextGateway) {
  Target echo(Target::kEcho);
  // Uses the certificate of the second set, whose CA is not among the roots twoGatewayOpts trusts.
  auto untrusted = startGatewayWith([](sandbox::gateway::Options& o) {
    o.CertFile = certs().dir + "/b/gateway.pem";
    o.KeyFile = certs().dir + "/b/gateway.key";
  });
  asio::io_context io;
  tcp::acceptor silent(io, kLoop);  // accepts in the kernel, never speaks
  struct Case {
    std::string name;
    std::string first;
    std::string traceError;  // in the first gateway's trace
  };
  const Case cases[] = {
      {"refused", "localhost:" + std::to_string(refusingPort()), "refused"},
      {"untrusted", "localhost:" + std::to_string(untrusted->Endpoint().port()), "certificate verify failed"},
      {"silent", "localhost:" + std::to_string(silent.local_endpoint().port()), "i/o timeout"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto logs = LogCapture::Install();
    auto second = startGateway();
    const std::string secondAddr = "localhost:" + std::to_string(second->Endpoint().port());
    auto opts = twoGatewayOpts({k.first, secondAddr});
    // Short enough for the silent gateway to be given up quickly, while the back-off of an hour
    // keeps the background check from changing the gateway's state or adding handshakes during the
    // test.
    opts.HandshakeTimeout = 300ms;
    opts.GatewayBackoff = 1h;  // no check during the test
    Harness h(opts);

    App app(h.Port());
    app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()) + "1");
    EXPECT_EQ(app.Read(13), bytes({5, 0}) + kAccept + "1");
    auto rows = h.client->Connections().Snapshot();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Gateway, secondAddr);
    auto traces = h.Traces();
    ASSERT_EQ(traces.size(), 2u);
    // A refused connection fails in the TCP phase, the other two in the TLS phase, so the error is
    // taken from whichever part of the trace has one.
    auto firstErr = traces[0].Connect.Err ? traces[0].Connect.Err : traces[0].Tls.Err;
    ASSERT_TRUE(firstErr);
    EXPECT_NE(firstErr.Message().find(k.traceError), std::string::npos) << firstErr.Message();
    EXPECT_FALSE(traces[1].Tls.Err);
    EXPECT_EQ(h.client->DownGateways(), std::vector<std::string>{k.first});
    auto down = logs->With("gateway down");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0]["gateway"], k.first);
    EXPECT_EQ(down[0]["level"], "info");

    // Straight to the second: one more dial, no new record.
    EXPECT_EQ(echoThrough(h.Port(), echo.Port(), "2"), bytes({5, 0}) + kAccept + "2");
    EXPECT_EQ(h.Traces().size(), 3u);
    EXPECT_EQ(second->TicketsSeen(), 2);
    EXPECT_EQ(logs->With("gateway down").size(), 1u);
    EXPECT_TRUE(logs->With("no gateway answered").empty());
    EXPECT_FALSE(h.Next(20ms));

    // A sign-out forgets it: the next connection tries the first again.
    h.client->ResetGatewayHealth();
    EXPECT_TRUE(h.client->DownGateways().empty());
    EXPECT_EQ(echoThrough(h.Port(), echo.Port(), "3"), bytes({5, 0}) + kAccept + "3");
    // The traces count the dials: two for the first connection, one for the second, which skips
    // the failed gateway, and two again after the reset, making 2, 3 and 5.
    EXPECT_EQ(h.Traces().size(), 5u);
    EXPECT_EQ(logs->With("gateway down").size(), 2u);
  }
}

// Every gateway failing ends the connection as one failing gateway always
// did (no reply, no status message), with one record naming each gateway
// and its failure; a destination whose gateways are all down is still tried
// in its own order, and its outage is announced once.
TEST(TunnelClient, EveryGatewayFailingEndsTheConnectionAndNamesThem) {
  auto logs = LogCapture::Install();
  const std::string a = "127.0.0.1:" + std::to_string(refusingPort());
  const std::string b = "127.0.0.1:" + std::to_string(refusingPort());
  auto opts = twoGatewayOpts({a, b});
  opts.GatewayBackoff = 1h;
  Harness h(opts);
  // Subscribed before the first connection, as the outage is announced during that one and not
  // again for the second.
  auto outages = events::MakeQueue<GatewayOutage>(4);
  h.client->OutageEvent.SubscribeChannel(outages);
  for (int i = 0; i < 2; ++i) {
    App app(h.Port());
    app.Send(kGreeting + connectReq("app.corp.internal", 443));
    EXPECT_EQ(app.Read(2), bytes({5, 0}));
    EXPECT_TRUE(app.AtEnd());
  }
  EXPECT_FALSE(h.Next(20ms));
  // Being marked down does not stop a gateway from being tried when the route has no other: two
  // connections times two gateways gives four dials.
  EXPECT_EQ(h.Traces().size(), 4u);  // both tried by both connections
  auto failed = logs->With("no gateway answered");
  ASSERT_EQ(failed.size(), 2u);
  const std::string err = failed[0]["error"];
  EXPECT_NE(err.find(a + ": dial tcp " + a + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(b + ": dial tcp " + b + ": "), std::string::npos) << err;
  EXPECT_LT(err.find(a), err.find(b)) << err;
  EXPECT_EQ(failed[0]["target"], "app.corp.internal:443");
  // The list is sorted as text, and the kernel chose the ports, so either address may come first.
  EXPECT_EQ(h.client->DownGateways(), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(logs->With("gateway down").size(), 2u);

  std::vector<GatewayOutage> got;
  // Empties the queue: the lambda is called afresh for each test of the condition, and an empty
  // optional ends the loop.
  while (auto o = [&]() -> std::optional<GatewayOutage> {
    std::optional<GatewayOutage> v;
    outages->try_receive([&](boost::system::error_code, GatewayOutage x) { v = std::move(x); });
    return v;
  }()) {
    got.push_back(*o);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Host, "app.corp.internal");
  EXPECT_EQ(got[0].Gateways, (std::vector<std::string>{a, b}));
}

// A gateway that comes back is found by the background check (a handshake
// without a ticket) once its back-off ends, and takes its connections back.
TEST(TunnelClient, RecoveredGatewayTakesItsConnectionsBack) {
  Target echo(Target::kEcho);
  auto logs = LogCapture::Install();
  // Started and closed again just to obtain a port that can be refused now and listened on later.
  auto first = startGateway();
  const uint16_t firstPort = first->Endpoint().port();
  first->Close();
  auto second = startGateway();
  const std::string a = "localhost:" + std::to_string(firstPort);
  auto opts = twoGatewayOpts({a, "localhost:" + std::to_string(second->Endpoint().port())});
  // Checks come after 50 ms, then after 100 and 200, where the maximum holds them. The loop below
  // waits up to ten seconds, which leaves room for many checks after the restart.
  opts.GatewayBackoff = 50ms;
  opts.GatewayMaxBackoff = 200ms;
  Harness h(opts);
  EXPECT_EQ(echoThrough(h.Port(), echo.Port(), "1"), bytes({5, 0}) + kAccept + "1");
  EXPECT_EQ(second->TicketsSeen(), 1);
  EXPECT_EQ(h.client->DownGateways(), std::vector<std::string>{a});

  auto again = startGatewayWith([firstPort](sandbox::gateway::Options& o) { o.Listen.port(firstPort); });
  ASSERT_TRUE(again);
  for (int i = 0; i < 1000 && !h.client->DownGateways().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(h.client->DownGateways().empty());  // only the restarted gateway listens there
  EXPECT_EQ(again->TicketsSeen(), 0);             // the check shows no ticket

  EXPECT_EQ(echoThrough(h.Port(), echo.Port(), "2"), bytes({5, 0}) + kAccept + "2");
  EXPECT_EQ(again->TicketsSeen(), 1);
  // Still 1: the second connection went back to the preferred gateway instead of staying with the
  // one that had worked.
  EXPECT_EQ(second->TicketsSeen(), 1);
  auto down = logs->With("gateway down");
  auto up = logs->With("gateway up");
  ASSERT_EQ(down.size(), 1u);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["gateway"], a);
  EXPECT_EQ(up[0]["level"], "info");
}

// A refused ticket is the session's: answered with Reject and status 1003 as
// with one gateway, the next gateway never sees it, nothing is marked down.
TEST(TunnelClient, RefusedTicketDoesNotFailOver) {
  Target echo(Target::kEcho);
  // Checks tickets against another key, so the valid ticket is refused here although the second
  // gateway would have accepted it. Any failover would therefore show as a success and a ticket at
  // the second gateway.
  auto refusing = startGatewayWith([](sandbox::gateway::Options& o) { o.SigningKey = std::string(32, 'k'); });
  auto second = startGateway();
  Harness h(twoGatewayOpts({"localhost:" + std::to_string(refusing->Endpoint().port()),
                            "localhost:" + std::to_string(second->Endpoint().port())}));
  App app(h.Port());
  app.Send(kGreeting + connectReq("127.0.0.1", echo.Port()));
  EXPECT_EQ(app.Read(12), bytes({5, 0}) + kReject);
  EXPECT_TRUE(app.AtEnd());
  expectMsg(h.Next(), TunnelMsgTypeState, 1003, "invalid or expired ticket",
            "gateway localhost:" + std::to_string(refusing->Endpoint().port()) + " refused the ticket");
  EXPECT_EQ(refusing->TicketsSeen(), 1);
  EXPECT_EQ(second->TicketsSeen(), 0);
  EXPECT_TRUE(h.client->DownGateways().empty());
}

// A new UDP flow starts at a gateway that is up, as a TCP connection does.
TEST(TunnelClient, UdpFlowsAvoidADownGateway) {
  Target echo(Target::kEcho);
  UdpEcho udpEcho;
  const std::string a = "127.0.0.1:" + std::to_string(refusingPort());
  auto second = startGateway();
  auto opts = twoGatewayOpts({a, "127.0.0.1:" + std::to_string(second->Endpoint().port())});
  opts.GatewayBackoff = 1h;
  Harness h(opts);
  // The TCP connection comes first because its refused dial is what marks the first gateway down;
  // the UDP flow then finds that state already recorded.
  EXPECT_EQ(echoThrough(h.Port(), echo.Port(), "t"), bytes({5, 0}) + kAccept + "t");
  ASSERT_EQ(h.client->DownGateways(), std::vector<std::string>{a});
  UdpApp app(*h.client->UDPRelayEndpoint());
  app.Send(udpEcho.Endpoint(), "via the second");
  auto r = app.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OriginData, "via the second");
  // One ticket from the TCP connection and one from the datagram that opened the flow.
  EXPECT_EQ(second->TicketsSeen(), 2);
}

}  // namespace
}  // namespace tunnel

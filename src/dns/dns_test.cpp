// The server against real peers: dig as the asking client, small resolvers
// of the test's own on loopback addresses as the upstream servers.
#include "dns/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

#include "dns/message.h"
#include "dns/testing.h"
#include "dns/upstreams.h"
#include "routing/testing.h"

namespace dns {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using routing::TestSessionSource;

// Strips spaces at both ends only, so the flags dig prints can be compared as one text such as "qr
// rd"; the space between two flags stays, and an all-space text becomes empty.
std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Gives each test a signed-in router with two known destinations. A test adjusts `options` if it
// needs to and then calls StartWith, which builds the server; TearDown also checks that nothing
// keeps the server or the router alive.
class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router = routing::NewRouter(source);
    source->SignIn({"corp.example", "198.18.0.0/15"});
    // The destinations go out over the session's stream, so it has to be open before Push is
    // called.
    ASSERT_TRUE(TestSessionSource::WaitFor([&] { return source->OpenStreams() == 1; }));
    // The first destination has a long name, the short alias "app" and an IPv4 fake address; the
    // second has only an IPv6 one, for the tests of a managed name without an A record.
    ASSERT_TRUE(source->Push(routing::MakeDestinations(
        {{{"app.corp.example", "app"}, "198.18.0.10", {0}}, {{"v6.corp.example"}, "fd00::10", {0}}},
        {"gw.corp.example:443"})));
    // Wait until the router has taken in the pushed table. A query sent earlier would find "app"
    // unmanaged and be forwarded.
    ASSERT_TRUE(TestSessionSource::WaitFor([&] { return !router->Resolve("app", "")->Gateways.empty(); }));
  }

  // Works for tests that never made a server too: an empty weak pointer counts as expired. The
  // server holds the router, so the router can only go after it. Expiry is polled because serving
  // and forwarding coroutines hold the server through their own shared pointer until they end.
  void TearDown() override {
    if (server) server->Close();
    source->SignOut();
    std::weak_ptr<Dns> weakDns = server;
    std::weak_ptr<routing::Router> weakRouter = router;
    server.reset();
    router.reset();
    EXPECT_TRUE(TestSessionSource::WaitFor([&] { return weakDns.expired() && weakRouter.expired(); }));
  }

  // Starts a server whose upstreams are `upstreams` (test resolvers on
  // loopback, which the system list would filter out).
  void StartWith(const std::vector<std::string>& upstreams, std::chrono::milliseconds timeout = 2000ms) {
    DnsOptions opts = options;
    // An empty configuration keeps the tests independent of the machine's own DNS settings.
    opts.ReadSystemConfig = [] { return errors::Result<SystemDnsConfig>(SystemDnsConfig{}); };
    opts.Timeout = timeout;
    server = New(router, opts);
    ASSERT_FALSE(server->Start());
    // Must follow Start, which re-reads the system's configuration and would replace this list.
    // Setting it as a whole also removes the public fallback servers, so no test query leaves the
    // machine.
    server->SetSystemServers(upstreams);
  }

  std::shared_ptr<TestSessionSource> source = std::make_shared<TestSessionSource>();
  std::shared_ptr<routing::Router> router;
  std::shared_ptr<Dns> server;
  DnsOptions options;  // the TCP settings StartWith uses
};

TEST_F(DnsTest, ManagedNamesAreAnsweredFromTheRouter) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});
  EXPECT_EQ(router->GetDNSAddress(), "127.0.0.1:" + std::to_string(server->Port()));

  auto r = Dig(server->Port(), "app.corp.example A");
  EXPECT_EQ(r.status, "NOERROR") << r.output;
  // The server's own answers carry no "aa", while the test upstream's do; together with the TTL
  // (86400 here, 123 from the upstream) this tells who answered.
  EXPECT_EQ(trim(r.flags), "qr rd") << r.output;
  EXPECT_EQ(r.answers, (std::vector<std::string>{"app.corp.example. 86400 IN A 198.18.0.10"})) << r.output;

  // The short alias, and the owner name exactly as asked: names compare
  // without case, and a resolver that randomises the case of its questions
  // gets them back as it sent them.
  r = Dig(server->Port(), "app. A");
  EXPECT_EQ(r.answers, (std::vector<std::string>{"app. 86400 IN A 198.18.0.10"})) << r.output;
  r = Dig(server->Port(), "aPp.CoRp.ExAmPlE A");
  EXPECT_EQ(r.answers, (std::vector<std::string>{"aPp.CoRp.ExAmPlE. 86400 IN A 198.18.0.10"})) << r.output;
  r = Dig(server->Port(), "APP.CORP.EXAMPLE AAAA");
  // The name is managed but has only an IPv4 fake address, so AAAA gets NXDOMAIN from the server
  // itself and is not passed upstream.
  EXPECT_EQ(r.status, "NXDOMAIN") << r.output;

  for (const char* type : {"AAAA", "MX", "TXT", "HTTPS"}) {
    r = Dig(server->Port(), std::string("app.corp.example ") + type);
    EXPECT_EQ(r.status, "NXDOMAIN") << type << "\n" << r.output;
    EXPECT_TRUE(r.answers.empty()) << r.output;
  }
  // A destination whose fake address is IPv6 has no A record to give.
  r = Dig(server->Port(), "v6.corp.example A");
  EXPECT_EQ(r.status, "NXDOMAIN") << r.output;
  // None of the names above, including those refused with NXDOMAIN, may reach the upstream.
  EXPECT_TRUE(up.Received().empty());
}

// A VPN in the same process answers from memory what the server answers
// from memory, byte for byte, and leaves it the rest.
TEST_F(DnsTest, MemoryAnswersAreTheServersOwn) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});
  auto answer = AnswerFromMemory(router);
  UdpSocket client("127.0.0.1");
  // Builds a query by hand: a 12-byte header with ID 0x1234 and one question, the length-prefixed
  // labels, a zero byte ending the name, then type and class IN, high byte first. For {"app"} that
  // is 12 + 4 + 1 + 4 = 21 bytes. The default flags byte 0x01 asks for recursion; 0x81 also sets
  // the response bit.
  auto query = [](std::initializer_list<std::string> labels, uint16_t qtype, uint8_t flags1 = 0x01) {
    Bytes q = {0x12, 0x34, flags1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const auto& l : labels) {
      q.push_back(static_cast<uint8_t>(l.size()));
      q.insert(q.end(), l.begin(), l.end());
    }
    q.insert(q.end(), {0, static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype), 0, 1});
    return q;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool answered;  // from memory
    bool dropped;   // by both
  };
  // Types 1 and 28 are A and AAAA. A dropped datagram still counts as answered: the caller gets
  // true with an empty reply, meaning there is nothing to forward and nothing to send.
  const Case cases[] = {
      {"managed A", query({"app", "corp", "example"}, 1), true, false},
      {"short alias", query({"app"}, 1), true, false},
      {"managed A in mixed case", query({"APP", "Corp", "eXample"}, 1), true, false},
      {"managed AAAA", query({"app", "corp", "example"}, 28), true, false},
      {"managed without IPv4", query({"v6", "corp", "example"}, 1), true, false},
      {"other name", query({"www", "example", "org"}, 1), false, false},
      {"a response", query({"app"}, 1, 0x81), true, true},
      {"too short", Bytes{0x12, 0x34, 0x01}, true, true},
  };
  for (const auto& c : cases) {
    Bytes mine;
    ASSERT_EQ(answer(c.datagram, mine), c.answered) << c.name;
    // A name left to the server is not sent to it here, since it would be forwarded and break the
    // check that the upstream received nothing.
    if (!c.answered) continue;
    client.SendTo(c.datagram, static_cast<uint16_t>(server->Port()));
    // Silence can only be shown by waiting the whole time, so the dropped cases use a shorter
    // wait.
    auto theirs = client.Receive(c.dropped ? 300ms : 2000ms);
    if (c.dropped) {
      EXPECT_TRUE(mine.empty()) << c.name;
      EXPECT_FALSE(theirs) << c.name;
    } else {
      ASSERT_TRUE(theirs) << c.name;
      // The whole message is compared, so ID, flags, the case of the name and the TTL must agree
      // between the two paths.
      EXPECT_EQ(mine, *theirs) << c.name;
    }
  }
  EXPECT_TRUE(up.Received().empty());
}

TEST_F(DnsTest, OtherNamesAreForwardedAndAnsweredUnchanged) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});

  // A name below corp.example that is no destination is forwarded like any other: the match is on
  // the destinations' names, not on the domain. The mixed-case one must also come back spelled as
  // asked.
  for (const std::string name : {"Other.Corp.Example", "other.corp.example", "www.example.org"}) {
    auto r = Dig(server->Port(), name + " A");
    EXPECT_EQ(r.status, "NOERROR") << r.output;
    EXPECT_EQ(trim(r.flags), "qr aa rd") << r.output;  // the upstream's flags
    EXPECT_EQ(r.answers, (std::vector<std::string>{name + ". 123 IN A 192.0.2.55"})) << r.output;
  }
  EXPECT_EQ(up.Received().size(), 3u);

  // Byte for byte: the upstream sees the request as sent, the asker gets
  // the upstream's reply as sent (EDNS and all).
  UdpSocket client("127.0.0.1");
  // A query for "www" with ID 0xabcd and the recursion and authentic-data flags set. The
  // additional record is EDNS (type 41) announcing a payload of 0x04d0 = 1232 bytes. A server that
  // parsed and rebuilt the request could lose any of these.
  Bytes req = {0xab, 0xcd, 0x01, 0x20, 0, 1, 0, 0,  0,    0,    0, 1, 3, 'w', 'w', 'w',
               0,    0,    1,    0,    1, 0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0,   0,   0};
  client.SendTo(req, static_cast<uint16_t>(server->Port()));
  auto got = client.Receive(3000ms);
  ASSERT_TRUE(got);
  ASSERT_EQ(up.Received().size(), 4u);
  // The comparison includes the ID, so the upstream must see the asker's own 0xabcd.
  EXPECT_EQ(up.Received().back(), req);
  EXPECT_EQ(*got, up.Sent().back());

  // Signed out, even a destination's name goes upstream.
  source->SignOut();
  // The server consults the router for each request, so the sign-out has to have taken effect
  // before dig asks.
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return !source->IsAuthed(); }));
  auto r = Dig(server->Port(), "app.corp.example A");
  EXPECT_EQ(r.answers, (std::vector<std::string>{"app.corp.example. 123 IN A 192.0.2.55"})) << r.output;
}

TEST_F(DnsTest, UpstreamsAreTriedInOrderAndAllDeadGivesServFail) {
  TestUpstream silent("127.0.0.2", TestUpstream::Mode::kSilent);
  UdpSocket closedPort("127.0.0.3");
  // The port is noted while the socket is bound; once that is closed, the address is one where
  // nothing listens.
  std::string closedAddr = "127.0.0.3:" + std::to_string(closedPort.port);
  ::close(closedPort.fd);  // nothing listens there any more
  // Gives the helper a live descriptor again in place of the closed number, which the next socket
  // opened could be given.
  closedPort.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  TestUpstream good("127.0.0.4", TestUpstream::Mode::kAnswer);
  routing::LogCapture logs;
  StartWith({silent.Addr(), closedAddr, good.Addr()}, 300ms);

  auto began = std::chrono::steady_clock::now();
  auto r = Dig(server->Port(), "www.example.org A");
  // A lower bound only: the silent server, first in the list, has to use up its full 300 ms before
  // the next one is asked.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);  // one timeout for the silent one
  EXPECT_EQ(r.answers, (std::vector<std::string>{"www.example.org. 123 IN A 192.0.2.55"})) << r.output;
  // A server that does not answer is asked once and then passed over, with no repeat to the same
  // address.
  EXPECT_EQ(silent.Received().size(), 1u);
  // One dead server is no failure of the lookup; the error is logged only when the whole list has
  // failed.
  EXPECT_TRUE(logs.WithMessage("failed to resolve").empty());

  server->SetSystemServers({silent.Addr(), closedAddr});
  began = std::chrono::steady_clock::now();
  r = Dig(server->Port(), "www.Example.org. A");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_EQ(r.status, "SERVFAIL") << r.output;
  // This reply is made by the server itself, hence no "aa", but it keeps the asker's recursion
  // flag.
  EXPECT_EQ(trim(r.flags), "qr rd") << r.output;
  EXPECT_TRUE(r.answers.empty()) << r.output;
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return !logs.WithMessage("failed to resolve").empty(); }));
  auto rec = logs.WithMessage("failed to resolve").front();
  EXPECT_EQ(rec["level"], "error");
  // The logged name keeps the case of the question and has no final dot.
  EXPECT_EQ(rec["name"], "www.Example.org");
  // The logged error must mention the closed address, the last one tried.
  EXPECT_NE(rec["error"].get<std::string>().find("exchange with " + closedAddr), std::string::npos)
      << rec.dump();
}

TEST_F(DnsTest, ForgedUpstreamRepliesAreIgnored) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kForge);
  StartWith({up.Addr()});
  auto r = Dig(server->Port(), "www.example.org A");
  EXPECT_EQ(r.answers, (std::vector<std::string>{"www.example.org. 123 IN A 192.0.2.55"})) << r.output;
}

TEST_F(DnsTest, SlowUpstreamDoesNotHoldUpOtherQueries) {
  TestUpstream silent("127.0.0.2", TestUpstream::Mode::kSilent);
  // The 1500 ms timeout lies above the 1000 ms limit checked below, so an answer within the limit
  // cannot have waited for a forward to time out.
  StartWith({silent.Addr()}, 1500ms);
  UdpSocket client("127.0.0.1");
  Bytes slow = {0, 1, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0, 0, 1, 0, 1};
  for (int i = 0; i < 5; ++i) {
    // Each query gets its own ID, 0 to 4, so they are five separate requests.
    slow[1] = static_cast<uint8_t>(i);
    client.SendTo(slow, static_cast<uint16_t>(server->Port()));
  }
  // All five have reached the silent upstream and wait there when the managed name is asked.
  // Handled one at a time, they would take 5 × 1500 ms.
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return silent.Received().size() == 5; }));
  auto began = std::chrono::steady_clock::now();
  auto r = Dig(server->Port(), "app.corp.example A");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms);
  EXPECT_EQ(r.answers.size(), 1u) << r.output;
}

// A flood towards a dead upstream holds at most the cap of sockets; the rest
// are told SERVFAIL at once, and managed names are answered throughout.
TEST_F(DnsTest, ForwardsInFlightAreCapped) {
  TestUpstream silent("127.0.0.2", TestUpstream::Mode::kSilent);
  // The timeout has to outlast the sending and the quiet second that ends the reading loop.
  // Forwards timing out earlier would add their own SERVFAIL replies to those sent at once.
  StartWith({silent.Addr()}, 3000ms);
  UdpSocket client("127.0.0.1");
  // Replies are read only after all 1000 queries are sent, so the socket asks for a 1 MiB buffer
  // to hold several hundred of them meanwhile.
  int rcvbuf = 1 << 20;
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int kCount = 1000;
  Bytes q = {0, 0, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0, 0, 1, 0, 1};
  for (int i = 0; i < kCount; ++i) {
    // The ID is the loop counter, high byte first: query 999 is 0x03 0xe7.
    q[0] = static_cast<uint8_t>(i >> 8);
    q[1] = static_cast<uint8_t>(i);
    client.SendTo(q, static_cast<uint16_t>(server->Port()));
    if (i % 10 == 9) std::this_thread::sleep_for(2ms);  // leave the server's queue room
  }
  int servfail = 0;
  // Reads until nothing arrives for a second; the reply count is not known in advance because the
  // kernel may drop some datagrams.
  while (auto r = client.Receive(1000ms)) {
    ASSERT_GE(r->size(), 4u);
    // The response code is the low four bits of the header's fourth byte.
    EXPECT_EQ((*r)[3] & 0x0f, kRcodeServFail);
    ++servfail;
  }
  EXPECT_LE(server->ForwardsInFlight(), 256);
  EXPECT_LE(silent.Received().size(), 256u);
  // With 256 of 1000 queries held as forwards, 744 are refused at once; allowing 100 lost leaves
  // at least 644.
  EXPECT_GE(servfail, kCount - 256 - 100);  // a few may be lost by the kernel under the flood
  // The forwards still fill the cap or nearly so, yet a managed name needs no upstream socket and
  // is answered.
  auto r = Dig(server->Port(), "app.corp.example A");
  EXPECT_EQ(r.answers.size(), 1u) << r.output;
}

TEST_F(DnsTest, EveryRequestOfABurstIsAnswered) {
  // No upstream is needed, since the burst asks only for the managed alias "app".
  StartWith({});
  UdpSocket client("127.0.0.1");
  int rcvbuf = 1 << 20;
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // More than one read batch, all at once: none may be left waiting for a
  // later datagram to wake the server.
  const int kCount = 150;
  Bytes q = {0, 0, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'p', 'p', 0, 0, 1, 0, 1};
  for (int i = 0; i < kCount; ++i) {
    q[0] = static_cast<uint8_t>(i >> 8);
    q[1] = static_cast<uint8_t>(i);
    client.SendTo(q, static_cast<uint16_t>(server->Port()));
  }
  // Replies may come in any order, so they are ticked off by ID; a second reply to the same query
  // fails the test.
  std::vector<bool> seen(kCount);
  int got = 0;
  while (got < kCount) {
    auto r = client.Receive(2000ms);
    if (!r) break;
    int id = (*r)[0] << 8 | (*r)[1];
    ASSERT_LT(id, kCount);
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
    ++got;
    // The query is 21 bytes and the answer record adds 16: a 2-byte pointer to the name, type,
    // class, a 4-byte TTL, a 2-byte length and the 4-byte address. The reply is therefore 37
    // bytes.
    EXPECT_EQ(r->size(), q.size() + 16);
  }
  EXPECT_EQ(got, kCount);
}

TEST_F(DnsTest, TcpAnswersManagedNamesAndForwardsOthersOverTcp) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});
  // UDP is served alone when the TCP port of the same number was taken, so this is checked before
  // TCP is relied on.
  ASSERT_TRUE(server->ServesTcp());

  auto r = Dig(server->Port(), "+tcp app.corp.example A");
  EXPECT_EQ(r.status, "NOERROR") << r.output;
  EXPECT_EQ(trim(r.flags), "qr rd") << r.output;
  EXPECT_EQ(r.answers, (std::vector<std::string>{"app.corp.example. 86400 IN A 198.18.0.10"})) << r.output;
  r = Dig(server->Port(), "+tcp app.corp.example AAAA");
  EXPECT_EQ(r.status, "NXDOMAIN") << r.output;
  // A managed name asked over TCP must not leak upstream over either transport.
  EXPECT_TRUE(up.Received().empty());
  EXPECT_TRUE(up.TcpReceived().empty());

  r = Dig(server->Port(), "+tcp www.example.org A");
  EXPECT_EQ(r.status, "NOERROR") << r.output;
  EXPECT_EQ(trim(r.flags), "qr aa rd") << r.output;
  EXPECT_EQ(r.answers, (std::vector<std::string>{"www.example.org. 123 IN A 192.0.2.55"})) << r.output;
  EXPECT_EQ(up.TcpReceived().size(), 1u);
  EXPECT_TRUE(up.Received().empty());  // over TCP only
}

// Several queries on one connection, sent together and with a message split
// across writes, are answered in order; a forwarded one goes upstream as it
// was sent and comes back as the upstream sent it.
TEST_F(DnsTest, TcpServesSeveralQueriesPerConnection) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});
  TcpClient client(static_cast<uint16_t>(server->Port()));
  ASSERT_TRUE(client.connected);

  Bytes managed = {0x11, 0x11, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'p', 'p', 0, 0, 1, 0, 1};
  Bytes other = {0x22, 0x22, 0x01, 0x20, 0, 1, 0, 0,  0,    0,    0, 1, 3, 'w', 'w', 'w',
                 0,    0,    1,    0,    1, 0, 0, 41, 0x10, 0x00, 0, 0, 0, 0,   0,   0};
  // Frame puts the 2-byte length in front of a message. Both framed queries go out in one write,
  // so the server must find the boundary from the length, not from how the bytes arrive.
  Bytes both = TcpClient::Frame(managed);
  Bytes second = TcpClient::Frame(other);
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(client.SendRaw(both));
  auto a = client.Receive(3000ms);
  auto b = client.Receive(3000ms);
  ASSERT_TRUE(a && b);
  // The managed query was sent first, so its reply has to be first on the stream.
  EXPECT_EQ(MessageId(*a), 0x1111);
  EXPECT_EQ(a->size(), managed.size() + 16);
  ASSERT_EQ(up.TcpReceived().size(), 1u);
  EXPECT_EQ(up.TcpReceived().back(), other);
  EXPECT_EQ(*b, up.Sent().back());

  // The length prefix, then the message in two pieces.
  Bytes framed = TcpClient::Frame(managed);
  // Byte 3 of the framed message is the second byte of the ID, after the 2-byte length. It makes
  // the ID 0x1133, so the reply cannot be confused with the first one.
  framed[3] = 0x33;
  ASSERT_TRUE(client.SendRaw(Bytes(framed.begin(), framed.begin() + 2)));
  // The pause lets the server read the length alone before the message starts. The next piece is 7
  // of the 21 message bytes and ends inside the header; the last 14 follow after another pause.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.SendRaw(Bytes(framed.begin() + 2, framed.begin() + 9)));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(client.SendRaw(Bytes(framed.begin() + 9, framed.end())));
  auto c = client.Receive(3000ms);
  ASSERT_TRUE(c);
  EXPECT_EQ(MessageId(*c), 0x1133);
  EXPECT_EQ((*c)[3] & 0x0f, kRcodeNoError);
}

TEST_F(DnsTest, TcpForwardingTriesUpstreamsInOrderAndAllDeadGivesServFail) {
  TestUpstream good("127.0.0.4", TestUpstream::Mode::kAnswer);
  TestUpstream silent("127.0.0.2", TestUpstream::Mode::kSilent);
  // Nothing listens on this TCP port: the connection is refused at once.
  UdpSocket refused("127.0.0.3");
  // The number comes from a bound UDP socket, which opens no TCP port.
  std::string refusedAddr = "127.0.0.3:" + std::to_string(refused.port);
  routing::LogCapture logs;
  StartWith({refusedAddr, silent.Addr(), good.Addr()}, 300ms);

  auto r = Dig(server->Port(), "+tcp www.example.org A");
  EXPECT_EQ(r.answers, (std::vector<std::string>{"www.example.org. 123 IN A 192.0.2.55"})) << r.output;
  // The silent upstream accepted the connection and got the query, so moving on to the good one
  // took a timeout, not a refused connection.
  EXPECT_EQ(silent.TcpReceived().size(), 1u);
  EXPECT_EQ(good.TcpReceived().size(), 1u);
  EXPECT_TRUE(logs.WithMessage("failed to resolve").empty());

  server->SetSystemServers({refusedAddr, silent.Addr()});
  r = Dig(server->Port(), "+tcp www.example.org A");
  EXPECT_EQ(r.status, "SERVFAIL") << r.output;
  EXPECT_TRUE(r.answers.empty()) << r.output;
  // The log record may be written on another thread than the test's, so it is waited for.
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return !logs.WithMessage("failed to resolve").empty(); }));
  EXPECT_EQ(logs.WithMessage("failed to resolve").front()["name"], "www.example.org");
}

// The upstream's truncated UDP answer reaches dig as it came; dig retries
// over TCP and ends with the whole answer.
TEST_F(DnsTest, TruncatedUdpAnswerLeadsDigToTcp) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kTruncate);
  StartWith({up.Addr()});
  auto r = DigPlain(server->Port(), "www.example.org A");
  EXPECT_NE(r.output.find("Truncated, retrying in TCP mode"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("(TCP)"), std::string::npos) << r.output;
  EXPECT_EQ(r.status, "NOERROR") << r.output;
  EXPECT_EQ(trim(r.flags), "qr aa rd") << r.output;  // no tc any more
  EXPECT_EQ(r.answers, (std::vector<std::string>{"www.example.org. 123 IN A 192.0.2.55"})) << r.output;
  // One request per transport: dig's first question and its own retry. The server must hand the
  // truncated answer on and not turn to TCP by itself.
  EXPECT_EQ(up.Received().size(), 1u);
  EXPECT_EQ(up.TcpReceived().size(), 1u);
}

TEST_F(DnsTest, IdleTcpConnectionsAreClosed) {
  // Has to be set before StartWith, which copies the options into the new server.
  options.TcpIdleTimeout = 200ms;
  StartWith({});
  // Three ways to be idle are covered: a connection that never sends, one that has had its answer,
  // and one stuck inside a message.
  TcpClient silent(static_cast<uint16_t>(server->Port()));
  ASSERT_TRUE(silent.connected);
  TcpClient asked(static_cast<uint16_t>(server->Port()));
  Bytes q = {0x44, 0x44, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'p', 'p', 0, 0, 1, 0, 1};
  ASSERT_TRUE(asked.Send(q));
  ASSERT_TRUE(asked.Receive(3000ms));
  // Half a message counts as idle too.
  TcpClient partial(static_cast<uint16_t>(server->Port()));
  // The length announces 21 bytes but only two follow, so the server is left waiting for the other
  // 19.
  ASSERT_TRUE(partial.SendRaw({0, 21, 0x44, 0x44}));
  EXPECT_TRUE(silent.ClosedByPeer(5000ms));
  EXPECT_TRUE(asked.ClosedByPeer(5000ms));
  EXPECT_TRUE(partial.ClosedByPeer(5000ms));
  // The count may fall a little after the client sees the close, so it is polled.
  EXPECT_TRUE(TestSessionSource::WaitFor([&] { return server->TcpConnections() == 0; }));
}

TEST_F(DnsTest, TcpConnectionsAreCapped) {
  options.MaxTcpConnections = 3;
  StartWith({});
  auto port = static_cast<uint16_t>(server->Port());
  Bytes q = {0x55, 0x55, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'p', 'p', 0, 0, 1, 0, 1};
  std::vector<std::unique_ptr<TcpClient>> held;
  // Connecting succeeds in the kernel before the server accepts. Only a reply proves that a
  // connection is being served and counted, so each one asks a query before the count is checked.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TcpClient>(port));
    ASSERT_TRUE(held.back()->Send(q));
    ASSERT_TRUE(held.back()->Receive(3000ms)) << i;
  }
  EXPECT_EQ(server->TcpConnections(), 3);
  TcpClient extra(port);
  // The connection over the limit is accepted and then closed, so the client sees an end, not a
  // refused connect.
  EXPECT_TRUE(extra.ClosedByPeer(5000ms));
  // UDP is not affected.
  EXPECT_EQ(Dig(server->Port(), "app.corp.example A").answers.size(), 1u);

  held.pop_back();
  // The server has to notice the closed connection first; one opened before the count drops would
  // be turned away as the fourth.
  ASSERT_TRUE(TestSessionSource::WaitFor([&] { return server->TcpConnections() == 2; }));
  TcpClient again(port);
  ASSERT_TRUE(again.Send(q));
  EXPECT_TRUE(again.Receive(3000ms));
  // The held connections must also be used within the idle timeout, 10 seconds by default, or the
  // server closes them.
  for (auto& c : held) {  // the held ones still work
    ASSERT_TRUE(c->Send(q));
    EXPECT_TRUE(c->Receive(3000ms));
  }

  // Close drops every connection.
  server->Close();
  EXPECT_TRUE(again.ClosedByPeer(5000ms));
  for (auto& c : held) EXPECT_TRUE(c->ClosedByPeer(5000ms));
}

TEST_F(DnsTest, BadTcpInputNeverStopsTheServer) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});
  auto port = static_cast<uint16_t>(server->Port());
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(11);
  for (int i = 0; i < 50; ++i) {
    TcpClient c(port);
    Bytes junk(gen() % 300);
    for (auto& b : junk) b = static_cast<uint8_t>(gen());
    if (junk.size() > 4) junk[4] |= 0x80;  // a response if it reads as one: nothing forwarded
    // The result is ignored because the server is free to close the connection during the write.
    c.SendRaw(junk);
  }
  {
    // A zero-length message and a response are skipped; the connection goes on.
    TcpClient c(port);
    ASSERT_TRUE(c.SendRaw({0, 0}));
    // The flags byte 0x81 has the response bit set, so this complete 12-byte header is a response
    // and gets no reply.
    ASSERT_TRUE(c.Send({0x66, 0x66, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(c.Send({0x77, 0x77, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'p', 'p', 0, 0, 1, 0, 1}));
    auto got = c.Receive(3000ms);
    ASSERT_TRUE(got);
    // The first reply to arrive carries the third message's ID, which shows that the two before it
    // were skipped in silence.
    EXPECT_EQ(MessageId(*got), 0x7777);
  }
  auto r = Dig(server->Port(), "+tcp app.corp.example A");
  EXPECT_EQ(r.answers.size(), 1u) << r.output;
}

// Only the opcode differs from an ordinary query here. The server answers a STATUS request itself
// with an empty NOERROR, even for a managed name, and does not forward it.
TEST_F(DnsTest, StatusQueryGetsEmptyNoError) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});
  auto r = Dig(server->Port(), "+opcode=status app.corp.example A");
  EXPECT_EQ(r.opcode, "STATUS") << r.output;
  EXPECT_EQ(r.status, "NOERROR") << r.output;
  EXPECT_TRUE(r.answers.empty()) << r.output;
  EXPECT_TRUE(up.Received().empty());
}

TEST_F(DnsTest, BadInputNeverStopsTheServer) {
  TestUpstream up("127.0.0.2", TestUpstream::Mode::kAnswer);
  StartWith({up.Addr()});
  UdpSocket client("127.0.0.1");
  auto port = static_cast<uint16_t>(server->Port());

  struct Case {
    std::string what;
    Bytes datagram;
    bool reply;
  };
  // A whole header that announces one question with nothing behind it; the cases below append
  // broken questions to it.
  Bytes hdr = {0x42, 0x42, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  auto with = [&](Bytes tail) {
    Bytes d = hdr;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  // Input shorter than the 12-byte header and anything marked as a response are dropped. A request
  // with a whole header gets a reply even if its question cannot be read. In the pointer loop,
  // 0xc0 0x0c points to offset 12, where the pointer itself stands; the label past the end claims
  // 40 bytes and has one.
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"truncated header", {0x42, 0x42, 0x01, 0}, false},
      {"a response", {0x42, 0x42, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"question count, no question", hdr, true},
      {"pointer loop", with({0xc0, 0x0c, 0, 1, 0, 1}), true},
      {"label past the end", with({40, 'a'}), true},
      {"zero questions", {0x42, 0x42, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  std::mt19937 gen(7);
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  Bytes huge(65507);
  for (auto& b : huge) b = static_cast<uint8_t>(gen());
  // ID and flags are set over the random bytes, so that the datagram reads as a standard query and
  // not as a response, which would be dropped.
  huge[0] = huge[1] = 0x42;
  huge[2] = 0x01;
  huge[12] = 0xc0;  // a compressed first name: malformed however the rest reads
  cases.push_back({"largest datagram", huge, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client.SendTo(c.datagram, port);
    auto got = client.Receive(c.reply ? 2000ms : 100ms);
    // Fatal on purpose: the cases share one ID, so a stray reply could be taken for the next
    // case's.
    ASSERT_EQ(got.has_value(), c.reply);
    if (got) {
      // A reply to unreadable input must not be larger than the request, even for the bare header.
      EXPECT_LE(got->size(), c.datagram.size());
      EXPECT_EQ((*got)[0], 0x42);
      EXPECT_TRUE((*got)[2] & 0x80);
    }
  }
  // A storm of random datagrams, then a normal query still works.
  for (int i = 0; i < 2000; ++i) {
    Bytes d(gen() % 600);
    for (auto& b : d) b = static_cast<uint8_t>(gen());
    if (d.size() > 2) d[2] |= 0x80;  // responses: dropped, nothing forwarded
    client.SendTo(d, port);
  }
  // Empties the client's queue until 50 ms pass without a datagram; any replies are of no
  // interest.
  while (client.Receive(50ms)) {
  }
  EXPECT_TRUE(server->IsStarted());
  auto r = Dig(server->Port(), "app.corp.example A");
  EXPECT_EQ(r.answers.size(), 1u) << r.output;
  // Covers the whole test: neither the malformed requests nor the storm may have been forwarded.
  EXPECT_TRUE(up.Received().empty());
}

TEST_F(DnsTest, StartTwiceServesOnceAndRefreshesTheUpstreams) {
  std::atomic<int> reads{0};
  std::vector<std::string> servers = {"10.0.0.2"};
  std::mutex mu;
  DnsOptions opts;
  // Made by hand instead of through StartWith, because the test needs a configuration it can
  // change and count. The callback refers to this test's locals while the server lives on until
  // TearDown, so it must not be called after the test body ends.
  opts.ReadSystemConfig = [&] {
    std::lock_guard lock(mu);
    ++reads;
    SystemDnsConfig c;
    c.Servers = servers;
    return errors::Result<SystemDnsConfig>(c);
  };
  server = New(router, opts);
  // Creating the server opens no port and publishes nothing; both wait for Start.
  EXPECT_EQ(server->Port(), 0);
  EXPECT_EQ(router->GetDNSAddress(), "");
  ASSERT_FALSE(server->Start());
  int port = server->Port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(router->GetDNSAddress(), "127.0.0.1:" + std::to_string(port));
  // The system's server gets the default port 53 joined to it, and the two public fallbacks follow
  // it.
  EXPECT_EQ(server->SystemServers(),
            (std::vector<std::string>{"10.0.0.2:53", "223.5.5.5:53", "114.114.114.114:53"}));
  {
    std::lock_guard lock(mu);
    servers = {"10.0.0.3"};
  }
  ASSERT_FALSE(server->Start());
  // The second Start re-reads the configuration but keeps the socket, so the address already
  // published stays valid.
  EXPECT_EQ(server->Port(), port);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(server->SystemServers().front(), "10.0.0.3:53");
  auto r = Dig(port, "app.corp.example A");
  EXPECT_EQ(r.answers.size(), 1u) << r.output;

  // Closed, then started again: a new port, published again.
  server->Close();
  EXPECT_FALSE(server->IsStarted());
  EXPECT_EQ(server->Port(), 0);
  ASSERT_FALSE(server->Start());
  EXPECT_TRUE(server->IsStarted());
  // Only non-zero is checked, since the system may hand out the same port number again.
  EXPECT_NE(server->Port(), 0);
  EXPECT_EQ(router->GetDNSAddress(), "127.0.0.1:" + std::to_string(server->Port()));
  r = Dig(server->Port(), "app.corp.example A");
  EXPECT_EQ(r.answers.size(), 1u) << r.output;
  std::this_thread::sleep_for(20ms);  // the first serving task has ended by now
  // A serving task left from before Close must not clear the flag that the later Start has set.
  EXPECT_TRUE(server->IsStarted());
}

// ConfigureFromSystem is called without Start: the upstream list can be built with no port open.
TEST_F(DnsTest, ConfigureFromSystemFiltersTheSystemServers) {
  const std::vector<std::string> fallbacks = {"223.5.5.5:53", "114.114.114.114:53"};
  struct Case {
    std::string what;
    std::optional<std::string> resolvConf;  // nullopt: the read fails
    std::vector<std::string> want;          // before the fallbacks
  };
  const std::vector<Case> cases = {
      {"loopback and fake dns dropped",
       "nameserver 127.0.0.1\nnameserver 198.18.0.1\nnameserver 10.0.0.2\n",
       {"10.0.0.2:53"}},
      {"resolved's stub only", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", {}},
      {"duplicates once, fallbacks always",
       "nameserver 10.0.0.2\nnameserver 10.0.0.2\nnameserver 223.5.5.5\nnameserver 10.0.0.3\n",
       {"10.0.0.2:53", "223.5.5.5:53", "10.0.0.3:53"}},
      {"ipv6",
       "nameserver 2001:db8::1\nnameserver ::1\nnameserver fe80::1%lo\n",
       {"[2001:db8::1]:53", "[fe80::1%lo]:53"}},
      {"comments and junk",
       "# generated\n; old\nsearch corp.example\nnameserver not-an-ip\nnameserver\n  nameserver\t10.1.1.1  # "
       "main\n"
       "nameserver 10.2.2.2;x\nnameservers 10.3.3.3\n",
       {"10.1.1.1:53", "10.2.2.2:53"}},
      {"whole fake subnet dropped", "nameserver 198.19.255.254\nnameserver 198.20.0.1\n", {"198.20.0.1:53"}},
      {"read failure", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so the count at the end belongs to this case alone.
    routing::LogCapture logs;
    DnsOptions opts;
    opts.ReadSystemConfig = [&]() -> errors::Result<SystemDnsConfig> {
      if (!c.resolvConf) return errors::Error::New("open /etc/resolv.conf: No such file or directory");
      SystemDnsConfig cfg;
      // The text goes through the real parser, so parsing and filtering are tested together.
      cfg.Servers = ParseResolvConf(*c.resolvConf);
      return cfg;
    };
    auto d = New(router, opts);
    d->ConfigureFromSystem();
    auto want = c.want;
    want.insert(want.end(), fallbacks.begin(), fallbacks.end());
    EXPECT_EQ(d->SystemServers(), want);
    // A failed read is logged once and leaves the fallbacks as the whole list; a file without
    // usable servers is not an error and logs nothing.
    EXPECT_EQ(logs.WithMessage("failed to get system dns config").size(), c.resolvConf ? 0u : 1u);
  }
}

TEST(DnsSystemConfig, ReadsThisMachinesServers) {
  // Whatever this machine lists, reading it works and yields addresses.
  auto cfg = ReadSystemDnsConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  for (const auto& s : cfg->Servers) {
    boost::system::error_code ec;
    // Parsing is the only check that holds on any machine; the list may be empty, and then the
    // loop checks nothing.
    boost::asio::ip::make_address(s, ec);
    EXPECT_FALSE(ec) << s;
  }
  EXPECT_EQ(cfg->Timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace dns

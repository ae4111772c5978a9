// The Tun on the real Linux device, rtnetlink and stack, in a network
// namespace this test makes for itself (it needs root and /dev/net/tun, and
// exits 77 with the reason when either is missing). The SOCKS5 port is a
// small stand-in server that notes what reaches it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "vpn/rtnetlink_linux.h"
#include "vpn/testing/fakes.h"
#include "vpn/testing/socks_server.h"
#include "vpn/tun.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

sockaddr_in sockAddr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
};

int connectTo(const std::string& ip, uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto a = sockAddr(ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A TCP echo server on 127.0.0.1, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = sockAddr("127.0.0.1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::send(c, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
              if (w <= 0) {
                ::close(c);
                return;
              }
              off += w;
            }
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// Sends `size` random bytes and reads the echo back at the same time;
// true when every byte came back in order.
bool echoRoundTrip(int s, size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::thread writer([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t w = ::send(s, data.data() + off, std::min<size_t>(size - off, 32768), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
    ::shutdown(s, SHUT_WR);
  });
  std::vector<uint8_t> back;
  back.reserve(size);
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    back.insert(back.end(), buf, buf + n);
  }
  writer.join();
  return back == data;
}

// Sends msg to ip:port and returns "source reply" of the answer.
std::string udpExchange(int s, const std::string& ip, uint16_t port, const std::string& msg) {
  auto to = sockAddr(ip, port);
  ::sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[4096];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return "(nothing)";
  char text[32];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
         std::string(buf, static_cast<size_t>(n));
}

class TunNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = NewSystemPlatform();
    makeTun(platform);
  }

  void makeTun(std::shared_ptr<TunPlatform> p) {
    TunOptions o;
    o.platform = std::move(p);
    o.networkChanged = &networkChanged;
    o.drainTimeout = 500ms;
    router = std::make_shared<testing::FakeRouter>();
    dns = std::make_shared<testing::FakeDns>();
    tun = NewTun(socks.Port(), router, dns, o);
  }

  // Replaces the fixture's VPN with one whose stack has the given options
  // and starts it.
  errors::Error startWith(const StackOptions& so) {
    TunOptions o;
    o.platform = platform;
    o.networkChanged = &networkChanged;
    o.stack = so;
    tun = NewTun(socks.Port(), router, dns, o);
    return tun->Start();
  }

  void TearDown() override {
    if (tun) (void)tun->Stop();
  }

  testing::SocksServer socks;
  std::shared_ptr<TunPlatform> platform;
  std::shared_ptr<testing::FakeRouter> router;
  std::shared_ptr<testing::FakeDns> dns;
  events::EventEmitter<bool> networkChanged;
  std::shared_ptr<Tun> tun;
};

TEST_F(TunNetnsTest, StartBringsTheDeviceUpAndStopRemovesIt) {
  ASSERT_FALSE(tun->Start());
  ASSERT_NE(::if_nametoindex(kTunName), 0u);
  auto addr = sh("ip -o addr show dev varnell");
  EXPECT_NE(addr.find("inet 100.80.0.100/16"), std::string::npos) << addr;
  // No IPv6 link-local address: nothing but ours on the adapter.
  EXPECT_EQ(addr.find("inet6"), std::string::npos) << addr;
  auto link = sh("ip -o link show dev varnell");
  EXPECT_NE(link.find("mtu 65000"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  // The whole fake subnet is on-link through the address.
  EXPECT_NE(sh("ip route show 100.80.0.0/16").find("dev varnell"), std::string::npos);

  ASSERT_FALSE(tun->Stop());
  EXPECT_EQ(::if_nametoindex(kTunName), 0u);
  // And again: every start opens a new adapter.
  ASSERT_FALSE(tun->Start());
  EXPECT_NE(::if_nametoindex(kTunName), 0u);
}

TEST_F(TunNetnsTest, TcpGoesThroughTheSocksPortByteExact) {
  EchoServer echo;
  socks.Map("100.80.0.10:80", echo.Address());
  ASSERT_FALSE(tun->Start());

  int s = connectTo("100.80.0.10", 80);
  ASSERT_GE(s, 0) << std::strerror(errno);
  EXPECT_TRUE(echoRoundTrip(s, 8 << 20, 1));
  ::close(s);
  EXPECT_EQ(socks.ConnectTargets().front(), "100.80.0.10:80");
  // The device runs with offloads: the kernel left the checksums to be
  // finished where the bytes are delivered, and the rewritten partial sums
  // were right (the transfer above was byte-exact).
  EXPECT_GT(tun->CurrentStack()->Stats().partialChecksums, 0u);

  // Many at once.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      int c = connectTo("100.80.0.10", 80);
      if (c < 0) return;
      if (echoRoundTrip(c, 256 << 10, 100 + i)) ++good;
      ::close(c);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(socks.ConnectTargets().size(), 21u);
}

TEST_F(TunNetnsTest, ARefusedTargetResetsTheApplicationsConnection) {
  socks.Map("100.80.0.12:443", "refuse");
  ASSERT_FALSE(tun->Start());
  // The handshake is the kernel's and completes before the relay knows, so
  // the reset reaches the application either while connect returns or at
  // its first read.
  int s = connectTo("100.80.0.12", 443);
  int err = errno;
  if (s >= 0) {
    char b;
    ssize_t n = ::recv(s, &b, 1, 0);
    err = errno;
    EXPECT_EQ(n, -1);
    ::close(s);
  }
  EXPECT_EQ(err, ECONNRESET) << std::strerror(err);
  EXPECT_EQ(socks.ConnectTargets(), std::vector<std::string>{"100.80.0.12:443"});
}

TEST_F(TunNetnsTest, ARelayLoopIsCutAtTheLimitPerDestination) {
  // The stand-in server connects unmapped targets as asked; a fake address
  // routed into the adapter then comes back as a new capture at every turn.
  StackOptions so;
  so.coolDown = std::chrono::seconds(60);
  so.maxPerDestination = 16;
  so.parkFor = 200ms;
  ASSERT_FALSE(startWith(so));
  int s = connectTo("100.80.0.99", 80);
  if (s >= 0) {
    char b;
    EXPECT_LE(::recv(s, &b, 1, 0), 0);
    ::close(s);
  }
  auto stack = tun->CurrentStack();
  EXPECT_TRUE(eventually([&] { return stack->Stats().tcpOverLimit >= 1; }));
  // Bounded: the chain stopped near the limit instead of running on.
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(socks.ConnectTargets().size(), 40u);
}

TEST_F(TunNetnsTest, ConnectionsOverTheLimitWaitForASlotThenAreReset) {
  EchoServer echo;
  socks.Map("100.80.0.10:80", echo.Address());
  StackOptions so;
  so.coolDown = std::chrono::seconds(60);
  so.maxPerDestination = 2;
  so.maxParkedPerDestination = 2;
  so.parkFor = 1500ms;
  ASSERT_FALSE(startWith(so));
  auto stack = tun->CurrentStack();
  // One exchange that leaves the connection, and so its relay, open.
  auto ping = [](int fd, const std::string& msg) {
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return false;
    std::string back;
    char buf[256];
    while (back.size() < msg.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      back.append(buf, static_cast<size_t>(n));
    }
    return back == msg;
  };

  int held[2];
  for (int i = 0; i < 2; ++i) {
    held[i] = connectTo("100.80.0.10", 80);
    ASSERT_GE(held[i], 0) << std::strerror(errno);
    ASSERT_TRUE(ping(held[i], "held"));
  }
  // The third waits while two relays run, and is served as one ends.
  int waiting = connectTo("100.80.0.10", 80);
  ASSERT_GE(waiting, 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return stack->Stats().tcpParked == 1; }));
  ::close(held[0]);
  EXPECT_TRUE(ping(waiting, "served after waiting"));
  EXPECT_EQ(stack->Stats().tcpOverLimit, 0u);

  // Two more wait, a third finds the wait list full and is reset at once;
  // the two are reset when their wait runs out.
  int late[3];
  for (int i = 0; i < 3; ++i) late[i] = connectTo("100.80.0.10", 80);
  EXPECT_TRUE(eventually([&] { return stack->Stats().tcpParked == 3 && stack->Stats().tcpOverLimit == 1; }));
  for (int fd : late) {
    if (fd < 0) continue;
    char b;
    EXPECT_EQ(::recv(fd, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    ::close(fd);
  }
  EXPECT_EQ(stack->Stats().tcpOverLimit, 3u);
  // The relays that ran are unharmed.
  EXPECT_TRUE(ping(held[1], "still here"));
  EXPECT_TRUE(ping(waiting, "and here"));
  ::close(held[1]);
  ::close(waiting);
}

TEST_F(TunNetnsTest, UdpFlowsPerDestinationAreBounded) {
  StackOptions so;
  so.coolDown = std::chrono::seconds(60);
  so.maxUdpPerDestination = 4;
  ASSERT_FALSE(startWith(so));
  std::vector<std::unique_ptr<Fd>> socks6;
  for (int i = 0; i < 6; ++i) {
    socks6.push_back(std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    auto to = sockAddr("100.80.0.10", 9000);
    ::sendto(socks6.back()->fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  auto stack = tun->CurrentStack();
  EXPECT_TRUE(eventually([&] { return stack->Stats().udpOverLimit == 2; }));
  EXPECT_EQ(stack->Stats().udpFlows, 4u);
  EXPECT_TRUE(eventually([&] { return socks.Associations() == 4; }));
  // Another destination is not held back, nor is the fake DNS address.
  Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto to = sockAddr("100.80.0.11", 9000);
  ::sendto(other.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(eventually([&] { return socks.Associations() == 5; }));
  std::vector<std::unique_ptr<Fd>> resolvers;
  for (int i = 0; i < 6; ++i) {
    resolvers.push_back(std::make_unique<Fd>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    auto dnsTo = sockAddr("100.80.0.1", 53);
    ::sendto(resolvers.back()->fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&dnsTo), sizeof dnsTo);
  }
  EXPECT_TRUE(eventually([&] { return socks.Associations() == 11; }));
  EXPECT_EQ(stack->Stats().udpOverLimit, 2u);
}

TEST_F(TunNetnsTest, TheListenerTakesOnlyCapturedFlows) {
  ASSERT_FALSE(tun->Start());
  auto stack = tun->CurrentStack();
  ASSERT_NE(stack, nullptr);
  // A:P is reachable from this machine directly; such a peer is refused.
  int s = connectTo("100.80.0.100", stack->ListenPort());
  ASSERT_GE(s, 0);
  char b;
  EXPECT_LE(::recv(s, &b, 1, 0), 0);
  ::close(s);
  EXPECT_TRUE(eventually([&] { return stack->Stats().tcpRejected == 1; }));
  EXPECT_TRUE(socks.ConnectTargets().empty());
}

TEST_F(TunNetnsTest, UdpFlowsAreAssociatedAndAnsweredFromTheirDestination) {
  ASSERT_FALSE(tun->Start());
  auto exchange = [](int s, const std::string& msg) { return udpExchange(s, "100.80.0.1", 53, msg); };
  Fd a(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};
  setsockopt(a.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(exchange(a.fd, "hello"), "100.80.0.1:53 echo:hello");
  EXPECT_EQ(exchange(a.fd, std::string(1400, 'x')), "100.80.0.1:53 echo:" + std::string(1400, 'x'));
  EXPECT_EQ(socks.Associations(), 1);
  Fd b(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  setsockopt(b.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(exchange(b.fd, "again"), "100.80.0.1:53 echo:again");
  EXPECT_EQ(socks.Associations(), 2);
  EXPECT_EQ(socks.UdpTargets(),
            (std::vector<std::string>{"100.80.0.1:53", "100.80.0.1:53", "100.80.0.1:53"}));
}

TEST_F(TunNetnsTest, DnsFlowsEndSoonAfterTheirAnswersOtherFlowsStay) {
  ASSERT_FALSE(tun->Start());
  timeval tv{5, 0};
  Fd dns(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  setsockopt(dns.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(udpExchange(dns.fd, "100.80.0.1", 53, "q1"), "100.80.0.1:53 echo:q1");
  EXPECT_EQ(socks.Associations(), 1);
  // Every query answered: the flow ends a moment later, and the next query
  // from the same socket is a flow of its own.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(udpExchange(dns.fd, "100.80.0.1", 53, "q2"), "100.80.0.1:53 echo:q2");
  EXPECT_EQ(socks.Associations(), 2);

  Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  setsockopt(other.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(udpExchange(other.fd, "100.80.0.10", 7000, "a"), "100.80.0.10:7000 echo:a");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(udpExchange(other.fd, "100.80.0.10", 7000, "b"), "100.80.0.10:7000 echo:b");
  EXPECT_EQ(socks.Associations(), 3);
}

// With the local DNS server's address given, queries to the fake DNS
// address skip the SOCKS5 port: one socket carries them all, and two
// resolvers that picked the same query ID still get their own answers.
TEST_F(TunNetnsTest, DnsQueriesGoStraightToTheLocalServerEachToItsAsker) {
  // A stand-in server: takes two queries, then answers them in reverse
  // order, each answer the query with a mark behind it.
  Fd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto at = sockAddr("127.0.0.1", 0);
  ASSERT_EQ(::bind(server.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  timeval wait{10, 0};
  setsockopt(server.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  socklen_t len = sizeof at;
  ::getsockname(server.fd, reinterpret_cast<sockaddr*>(&at), &len);
  std::vector<std::string> seenIds;
  std::thread answering([&] {
    std::vector<std::pair<std::string, sockaddr_in>> got;
    char buf[512];
    while (got.size() < 2) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) return;
      got.emplace_back(std::string(buf, static_cast<size_t>(n)), from);
      seenIds.push_back(got.back().first.substr(0, 2));
    }
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
      auto reply = it->first + "+answer";
      ::sendto(server.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&it->second),
               sizeof it->second);
    }
  });
  TunOptions o;
  o.platform = platform;
  o.networkChanged = &networkChanged;
  const uint16_t port = ntohs(at.sin_port);
  o.dnsServer = [port] { return "127.0.0.1:" + std::to_string(port); };
  tun = NewTun(socks.Port(), router, dns, o);
  ASSERT_FALSE(tun->Start());

  const std::string q1 = std::string("\xab\xcd", 2) + "first-query",
                    q2 = std::string("\xab\xcd", 2) + "other-query";
  timeval tv{5, 0};
  Fd a(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), b(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  setsockopt(a.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(b.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = sockAddr("100.80.0.1", 53);
  // Too short for a DNS header: not forwarded.
  ::sendto(a.fd, "ab", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(a.fd, q1.data(), q1.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(b.fd, q2.data(), q2.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto answer = [](int s) {
    char buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) return std::string("(nothing)");
    char text[32];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
           std::string(buf, static_cast<size_t>(n));
  };
  EXPECT_EQ(answer(a.fd), "100.80.0.1:53 " + q1 + "+answer");
  EXPECT_EQ(answer(b.fd), "100.80.0.1:53 " + q2 + "+answer");
  answering.join();
  ASSERT_EQ(seenIds.size(), 2u);
  EXPECT_NE(seenIds[0], seenIds[1]) << "the server must see two different IDs";
  EXPECT_EQ(socks.Associations(), 0);
  // The device loop counts a query after its send returns, which may be
  // after the answer is in.
  auto stack = tun->CurrentStack();
  EXPECT_TRUE(eventually([&] { return stack->Stats().dnsForwarded == 2; })) << stack->Stats().dnsForwarded;
  EXPECT_EQ(stack->Stats().dnsDropped, 1u);
  EXPECT_EQ(stack->Stats().udpFlows, 0u);
}

// Where the DNS server runs in this process, the device loop answers from
// memory what it can and sends the server only the rest.
TEST_F(TunNetnsTest, DnsQueriesAnsweredFromMemoryNeverReachTheServer) {
  Fd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto at = sockAddr("127.0.0.1", 0);
  ASSERT_EQ(::bind(server.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(server.fd, reinterpret_cast<sockaddr*>(&at), &len);
  TunOptions o;
  o.platform = platform;
  o.networkChanged = &networkChanged;
  const uint16_t port = ntohs(at.sin_port);
  o.dnsServer = [port] { return "127.0.0.1:" + std::to_string(port); };
  o.answerDns = [](std::span<const uint8_t> d, std::vector<uint8_t>& reply) {
    const std::string text(d.begin(), d.end());
    if (text.find("memory") == std::string::npos) return false;
    reply.assign(d.begin(), d.end());
    reply.insert(reply.end(), {'+', 'o', 'k'});
    return true;
  };
  tun = NewTun(socks.Port(), router, dns, o);
  ASSERT_FALSE(tun->Start());

  Fd app(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};
  setsockopt(app.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(server.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto to = sockAddr("100.80.0.1", 53);
  const std::string fromMemory = std::string("\x01\x02", 2) + "ask memory", forServer = std::string("\x03\x04", 2) + "ask server";
  ::sendto(app.fd, fromMemory.data(), fromMemory.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[512];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  // The kernel checks the UDP checksum before handing the answer over.
  ssize_t n = ::recvfrom(app.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), fromMemory + "+ok");
  EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
  EXPECT_EQ(ntohs(from.sin_port), 53);

  ::sendto(app.fd, forServer.data(), forServer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  n = ::recv(server.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf + 2, static_cast<size_t>(n) - 2), "ask server") << "only the second query goes out";
  auto stack = tun->CurrentStack();
  EXPECT_TRUE(eventually([&] { return stack->Stats().dnsForwarded == 1; })) << stack->Stats().dnsForwarded;
  EXPECT_EQ(stack->Stats().dnsAnswered, 1u);
  EXPECT_EQ(stack->Stats().udpFlows, 0u);
  EXPECT_EQ(socks.Associations(), 0);
}

TEST_F(TunNetnsTest, BroadcastMulticastAndLinkLocalFlowsAreDrained) {
  ASSERT_FALSE(tun->Start());
  auto stack = tun->CurrentStack();
  const int one = 1;
  auto send = [](int s, const std::string& ip, uint16_t port) {
    auto to = sockAddr(ip, port);
    return ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  Fd bc(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  setsockopt(bc.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(bc.fd, SOL_SOCKET, SO_BINDTODEVICE, kTunName, static_cast<socklen_t>(std::strlen(kTunName)));
  EXPECT_EQ(send(bc.fd, "255.255.255.255", 9999), 1) << std::strerror(errno);
  EXPECT_EQ(send(bc.fd, "100.80.255.255", 9999), 1) << std::strerror(errno);

  Fd mc(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  in_addr ifaddr{};
  inet_pton(AF_INET, "100.80.0.100", &ifaddr);
  setsockopt(mc.fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  EXPECT_EQ(send(mc.fd, "224.0.0.251", 5353), 1) << std::strerror(errno);

  // A link-local source: the address lives on loopback, the route to the
  // fake subnet takes the datagram into the device.
  ASSERT_EQ(sh("ip addr add 169.254.7.7/32 dev lo"), "");
  Fd ll(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto src = sockAddr("169.254.7.7", 4000);
  ASSERT_EQ(::bind(ll.fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << std::strerror(errno);
  EXPECT_EQ(send(ll.fd, "100.80.0.10", 9999), 1) << std::strerror(errno);

  // All four reached the device as flows of their own...
  ASSERT_TRUE(eventually([&] { return stack->Stats().udpFlows >= 4; })) << stack->Stats().udpFlows;
  // ...and none reached the SOCKS5 port.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(socks.Associations(), 0);
  EXPECT_TRUE(socks.UdpTargets().empty());
  // A relayed flow still works beside them.
  Fd ok(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(send(ok.fd, "100.80.0.1", 53), 1);
  EXPECT_TRUE(eventually([&] { return socks.Associations() == 1; }));
}

TEST_F(TunNetnsTest, HostRoutesFollowTheUnmanagedIps) {
  EchoServer echo;
  socks.Map("10.9.9.9:80", echo.Address());
  router->SetUnmanaged({"10.1.2.3", "not-an-ip", "fd00::5"});
  ASSERT_FALSE(tun->Start());
  auto r4 = sh("ip route show 10.1.2.3");
  EXPECT_NE(r4.find("10.1.2.3 dev varnell"), std::string::npos) << r4;
  EXPECT_NE(r4.find("metric 1"), std::string::npos) << r4;
  auto r6 = sh("ip -6 route show fd00::5");
  EXPECT_NE(r6.find("fd00::5 dev varnell"), std::string::npos) << r6;
  EXPECT_NE(r6.find("metric 1"), std::string::npos) << r6;

  router->UnmanagedIpsUpdated().Publish({{"10.9.9.9", "fd00::5"}, {"10.9.9.9"}, {"10.1.2.3"}});
  EXPECT_TRUE(
      eventually([&] { return sh("ip route show 10.9.9.9").find("dev varnell") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return sh("ip route show 10.1.2.3").empty(); }));
  // The new host route carries connections to the SOCKS5 port.
  int s = connectTo("10.9.9.9", 80);
  ASSERT_GE(s, 0) << std::strerror(errno);
  EXPECT_TRUE(echoRoundTrip(s, 100000, 9));
  ::close(s);
  EXPECT_EQ(socks.ConnectTargets().back(), "10.9.9.9:80");

  ASSERT_FALSE(tun->Stop());
  EXPECT_TRUE(sh("ip route show 10.9.9.9").empty());
}

// A host route someone else made for an unmanaged IP is never replaced nor
// taken down with ours; the other IPs are routed as ever.
TEST_F(TunNetnsTest, ARouteTheSystemAlreadyHasIsLeftAsItIs) {
  ASSERT_EQ(sh("ip route add 10.1.2.7/32 dev lo metric 1 && ip -6 route add fd00::7/128 dev lo metric 1 && echo ok"),
            "ok\n");
  router->SetUnmanaged({"10.1.2.7", "fd00::7", "10.1.2.8"});
  ASSERT_FALSE(tun->Start());
  EXPECT_EQ(sh("ip route show 10.1.2.7"), "10.1.2.7 dev lo scope link metric 1 \n");
  EXPECT_EQ(sh("ip -6 route show fd00::7").find("varnell"), std::string::npos);
  EXPECT_NE(sh("ip -6 route show fd00::7").find("fd00::7 dev lo"), std::string::npos);
  EXPECT_NE(sh("ip route show 10.1.2.8").find("10.1.2.8 dev varnell"), std::string::npos);

  ASSERT_FALSE(tun->Stop());
  EXPECT_EQ(sh("ip route show 10.1.2.7"), "10.1.2.7 dev lo scope link metric 1 \n");
  EXPECT_NE(sh("ip -6 route show fd00::7").find("fd00::7 dev lo"), std::string::npos);
  sh("ip route del 10.1.2.7/32 dev lo; ip -6 route del fd00::7/128 dev lo");
}

TEST_F(TunNetnsTest, AMissingDeviceFailsToOpenAndLeavesNothingBehind) {
  PlatformOptions po;
  po.tunPath = "/nonexistent/net/tun";
  makeTun(NewSystemPlatform(po));
  auto err = tun->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to open tun device: open /nonexistent/net/tun: No such file or directory");
  EXPECT_FALSE(router->UnmanagedIpsUpdated().HasListeners());
  EXPECT_FALSE(networkChanged.HasListeners());
  EXPECT_EQ(tun->State(), StateOff);
  EXPECT_EQ(::if_nametoindex(kTunName), 0u);
}

}  // namespace
}  // namespace vpn

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread exists: a namespace is entered by the calling thread
  // alone, and the pool's threads inherit it when they start.
  if (::geteuid() != 0) {
    std::printf("skipped: making a network namespace and a TUN device needs root\n");
    return 77;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("skipped: /dev/net/tun: %s\n", std::strerror(errno));
    return 77;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("skipped: unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
    return 77;
  }
  if (auto err = vpn::rtnl::SetLinkUp(static_cast<int>(::if_nametoindex("lo")), 0)) {
    std::printf("loopback: %s\n", err.Message().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}

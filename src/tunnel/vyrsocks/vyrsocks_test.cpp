#include "tunnel/vyrsocks/vyrsocks.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <future>
#include <optional>
#include <thread>

namespace vyrsocks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::string_literals;

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A stream fed from segments in order; records what is written to it.
class MemStream : public Stream {
 public:
  explicit MemStream(std::deque<std::string> segs, int fail_writes_from = -1)
      : segs_(std::move(segs)), fail_from_(fail_writes_from) {}
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer b) override {
    if (closed) co_return IoResult{asio::error::operation_aborted, 0};
    while (!segs_.empty() && segs_.front().empty()) segs_.pop_front();
    if (segs_.empty()) co_return IoResult{asio::error::eof, 0};
    auto& s = segs_.front();
    size_t n = std::min(b.size(), s.size());
    std::memcpy(b.data(), s.data(), n);
    s.erase(0, n);
    read += n;
    co_return IoResult{ErrorCode{}, n};
  }
  asio::awaitable<IoResult> WriteAll(asio::const_buffer b) override {
    if (fail_from_ >= 0 && writes++ >= fail_from_) co_return IoResult{asio::error::broken_pipe, 0};
    written.append(static_cast<const char*>(b.data()), b.size());
    co_return IoResult{ErrorCode{}, b.size()};
  }
  void Close() override { closed = true; }

  std::string written;
  size_t read = 0;
  bool closed = false;

 private:
  std::deque<std::string> segs_;
  int fail_from_;
  int writes = 0;
};

template <class T>
T run(asio::awaitable<T> aw, asio::io_context* io = nullptr) {
  asio::io_context own;
  asio::io_context& ctx = io ? *io : own;
  ctx.restart();
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return std::move(*out);
}

// Every way of cutting a message into segments that matters: whole, byte by
// byte, and split after each prefix.
std::vector<std::deque<std::string>> splits(const std::string& msg) {
  std::vector<std::deque<std::string>> out{{msg}};
  std::deque<std::string> ones;
  for (char c : msg) ones.emplace_back(1, c);
  out.push_back(ones);
  for (size_t i = 1; i < msg.size(); ++i) out.push_back({msg.substr(0, i), msg.substr(i)});
  return out;
}

TEST(Greeting, AnsweredOrRefused) {
  struct Case {
    std::string in;
    std::string err;  // "" = answered 05 00
  };
  const Case cases[] = {
      {bytes({5, 1, 0}), ""},
      {bytes({5, 2, 1, 2}), ""},  // only methods we do not offer: still no-auth
      {bytes({5, 0}), ""},
      {bytes({4, 1, 0}), "invalid socks version"},
      {bytes({5}), "reading header: End of file"},
      {bytes({5, 3, 0}), "reading methods: End of file"},
      {bytes({5, 254}) + std::string(254, '\0'), ""},
      {bytes({5, 255}) + std::string(255, '\0'), "reading methods: step past the end of its buffer"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<MemStream>(std::deque<std::string>{c.err.empty() ? c.in + "TAIL" : c.in});
    VyrConn v{s};
    auto err = run(v.AuthReply());
    EXPECT_EQ(err.Message(), c.err) << hex(c.in);
    EXPECT_EQ(s->written, c.err.empty() ? bytes({5, 0}) : "") << hex(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(s->read, c.in.size()) << "the greeting must not read past itself";
    }
  }
}

TEST(Request, Table) {
  struct Case {
    std::string in;
    std::string addr, port, type, err;
  };
  const std::string name249(249, 'a');
  const Case cases[] = {
      {bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "10.0.0.1", "80", "connect", ""},
      {bytes({5, 2, 0, 1, 1, 2, 3, 4, 0xff, 0xff}), "1.2.3.4", "65535", "bind", ""},
      {bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), "0.0.0.0", "0", "udp", ""},
      {bytes({5, 7, 9, 1, 127, 0, 0, 1, 1, 0}), "127.0.0.1", "256", "connect", ""},
      {bytes({5, 1, 0, 3, 0, 0, 53}), "", "53", "connect", ""},
      {bytes({5, 1, 0, 3, 9}) + "a.example" + bytes({1, 187}), "a.example", "443", "connect", ""},
      {bytes({5, 1, 0, 3, 249}) + name249 + bytes({0, 1}), name249, "1", "connect", ""},
      {bytes({5, 1, 0, 3, 250}) + std::string(250, 'a') + bytes({0, 1}), "", "", "",
       "read port: step past the end of its buffer"},
      {bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 1}), "", "", "",
       "invalid hostname: step past the end of its buffer"},
      {bytes({4, 1, 0, 1, 10, 0, 0, 1, 0, 80}), "", "", "", "invalid ver/cmd"},
      {bytes({5, 1, 0, 4}) + std::string(18, '\0'), "", "", "", "ipv6 no supported yet"},
      {bytes({5, 1, 0, 2, 1, 1, 1, 1, 0, 0}), "", "", "", "invalid atyp"},
      {bytes({5, 1, 0, 0}), "", "", "", "invalid atyp"},
      {bytes({5, 1, 0}), "", "", "", "read header: End of file"},
      {bytes({5, 1, 0, 1, 10, 0}), "", "", "", "invalid ipv4: End of file"},
      {bytes({5, 1, 0, 3}), "", "", "", "invalid hostname: End of file"},
      {bytes({5, 1, 0, 3, 5, 'a', 'b'}), "", "", "", "invalid hostname: End of file"},
      {bytes({5, 1, 0, 1, 10, 0, 0, 1, 0}), "", "", "", "read port: End of file"},
      {"", "", "", "", "read header: End of file"},
  };
  for (const auto& c : cases) {
    for (auto segs : splits(c.in)) {
      if (c.err.empty()) segs.push_back("APPDATA");  // sent by the application right after its request
      auto s = std::make_shared<MemStream>(segs);
      auto req = run(VyrConn{s}.ParseRequest());
      if (!c.err.empty()) {
        ASSERT_FALSE(req) << hex(c.in);
        EXPECT_EQ(req.error().Message(), c.err) << hex(c.in);
        continue;
      }
      ASSERT_TRUE(req) << hex(c.in) << ": " << req.error().Message();
      EXPECT_EQ(req->Addr, c.addr);
      EXPECT_EQ(req->Port, c.port);
      EXPECT_EQ(req->ConnectType, c.type);
      EXPECT_EQ(req->MetaData, c.in);
      EXPECT_EQ(s->read, c.in.size()) << "the parser consumed application data";
      EXPECT_EQ(s->written, "");
    }
  }
}

TEST(Replies, Bytes) {
  auto s = std::make_shared<MemStream>(std::deque<std::string>{});
  VyrConn v{s};
  EXPECT_FALSE(run(v.Accept()));
  EXPECT_FALSE(run(v.Reject()));
  EXPECT_FALSE(run(v.UDPReply(udp::endpoint(asio::ip::make_address("127.0.0.1"), 10801))));
  EXPECT_EQ(hex(s->written), "05 00 00 01 00 00 00 00 00 00 05 01 00 01 00 00 00 00 00 00 05 00 00 01 7f 00 00 01 2a 31");
}

TEST(Ticket, RequestAndReply) {
  auto s = std::make_shared<MemStream>(std::deque<std::string>{});
  EXPECT_FALSE(run(VyrConn{s}.TicketReq("tok")));
  EXPECT_EQ(s->written, bytes({5, 3}) + "tok");
  s->written.clear();
  EXPECT_FALSE(run(VyrConn{s}.TicketReq(std::string(255, 't'))));
  EXPECT_EQ(s->written.size(), 257u);
  EXPECT_EQ(static_cast<uint8_t>(s->written[1]), 255);
  s->written.clear();
  auto err = run(VyrConn{s}.TicketReq(std::string(256, 't')));
  EXPECT_EQ(err.Message(), "ticket longer than 255 bytes");
  EXPECT_EQ(s->written, "") << "a ticket that does not fit its length byte must never be written";

  struct Case {
    std::deque<std::string> in;
    uint8_t status;
  };
  const Case cases[] = {
      {{bytes({5, 0})}, 0},    {{bytes({5, 1})}, 1}, {{bytes({5, 0xff})}, 0xff},
      {{bytes({4, 1})}, 0},    {{bytes({5})}, 0},    {{}, 0},
      {{"\5", "\7"}, 7},
  };
  for (const auto& c : cases) {
    auto r = std::make_shared<MemStream>(c.in);
    EXPECT_EQ(run(VyrConn{r}.ReadTicketReply()), c.status);
  }
}

TEST(UDP, ParseTable) {
  struct Case {
    std::string in;
    std::string addr;
    uint16_t port;
    std::string payload;
    std::optional<std::string> key;
    std::string err;
  };
  const Case cases[] = {
      {bytes({0, 0, 0, 1, 127, 0, 0, 1, 0, 53}), "127.0.0.1", 53, "", std::nullopt, ""},
      {bytes({0, 9, 9, 1, 10, 0, 0, 1, 0, 53, 'x', 'y'}), "10.0.0.1", 53, "xy", std::nullopt, ""},
      {bytes({0, 0, 0, 3, 3, 'a', '.', 'b', 1, 0, 'q'}), "a.b", 256, "q", std::nullopt, ""},
      {bytes({1, 0, 0, 1, 1, 2, 3, 4, 0, 7, 0, 3, 'k', 'e', 'y', 'p'}), "1.2.3.4", 7, "p", "key", ""},
      {bytes({1, 0, 0, 1, 1, 2, 3, 4, 0, 7, 0, 0, 'p'}), "1.2.3.4", 7, "p", std::nullopt, ""},
      {bytes({2, 0, 0, 1, 1, 2, 3, 4, 0, 7}), "", 0, "", std::nullopt, "invalid udp rsv header"},
      {bytes({0, 0, 0, 4}) + std::string(18, '\0'), "", 0, "", std::nullopt, "udp ipv6 not supported yet"},
      {bytes({0, 0, 0, 5, 1, 2, 3, 4, 0, 7}), "", 0, "", std::nullopt, "invalid udp atyp header"},
      {bytes({0, 0, 0}), "", 0, "", std::nullopt, "udp invalid header"},
      {bytes({0, 0, 0, 1, 1, 2}), "", 0, "", std::nullopt, "udp invalid ipv4"},
      {bytes({0, 0, 0, 3}), "", 0, "", std::nullopt, "udp invalid hostname"},
      {bytes({0, 0, 0, 3, 9, 'a'}), "", 0, "", std::nullopt, "udp invalid hostname"},
      {bytes({0, 0, 0, 1, 1, 2, 3, 4, 0}), "", 0, "", std::nullopt, "udp invalid port"},
      {bytes({1, 0, 0, 1, 1, 2, 3, 4, 0, 7, 0}), "", 0, "", std::nullopt, "udp invalid key length"},
      {bytes({1, 0, 0, 1, 1, 2, 3, 4, 0, 7, 0, 5, 'a'}), "", 0, "", std::nullopt, "read udp key error"},
  };
  udp::endpoint src(asio::ip::make_address("127.0.0.1"), 5555);
  for (const auto& c : cases) {
    auto r = ParseUDPDatagram({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()}, src);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << hex(c.in);
      EXPECT_EQ(r.error().Message(), c.err) << hex(c.in);
      continue;
    }
    ASSERT_TRUE(r) << hex(c.in) << ": " << r.error().Message();
    EXPECT_EQ(r->Addr, c.addr);
    EXPECT_EQ(r->Port, c.port);
    EXPECT_EQ(r->OriginData, c.payload);
    EXPECT_EQ(r->Key, c.key);
    EXPECT_EQ(r->ClientAddr, src);
  }
}

TEST(UDP, Build) {
  udp::endpoint t(asio::ip::make_address("10.0.0.1"), 53);
  EXPECT_EQ(hex(*GenUDPRequest(t, "xy", std::nullopt)), "00 00 00 01 0a 00 00 01 00 35 78 79");
  EXPECT_EQ(hex(*GenUDPRequest(t, "xy", "abc")), "01 00 00 01 0a 00 00 01 00 35 00 03 61 62 63 78 79");
  EXPECT_EQ(hex(*GenUDPRequest(t, "", "")), "01 00 00 01 0a 00 00 01 00 35 00 00");
  udp::endpoint mapped(asio::ip::make_address("::ffff:10.0.0.1"), 53);
  EXPECT_EQ(hex(*GenUDPRequest(mapped, "", std::nullopt)), "00 00 00 01 0a 00 00 01 00 35");
  EXPECT_FALSE(GenUDPRequest(udp::endpoint(asio::ip::make_address("::1"), 53), "", std::nullopt));
  // What the builder writes, the parser reads back.
  auto d = *GenUDPRequest(t, "payload", "ticket");
  auto r = ParseUDPDatagram({reinterpret_cast<const uint8_t*>(d.data()), d.size()}, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Addr, "10.0.0.1");
  EXPECT_EQ(r->Key, "ticket");
  EXPECT_EQ(r->OriginData, "payload");
}

TEST(Relay, CopyCountsLabelsAndStopsOnWriteFailure) {
  auto src = std::make_shared<MemStream>(std::deque<std::string>{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "more"});
  auto dst = std::make_shared<MemStream>(std::deque<std::string>{});
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  auto label = std::make_shared<std::string>();
  VyrConn s{src, label, counter};
  auto res = run(copyBuffer(VyrConn{dst}, s));
  EXPECT_FALSE(res.err);
  EXPECT_EQ(dst->written, "GET / HTTP/1.1\r\nHost: x\r\n\r\nmore");
  EXPECT_EQ(res.written, 31);
  EXPECT_EQ(counter->load(), 31);
  EXPECT_EQ(*label, "http");

  auto src2 = std::make_shared<MemStream>(std::deque<std::string>{"ab", "cd"});
  auto bad = std::make_shared<MemStream>(std::deque<std::string>{}, 1);
  auto counter2 = std::make_shared<std::atomic<int64_t>>(0);
  auto res2 = run(copyBuffer(VyrConn{bad}, VyrConn{src2, nullptr, counter2}));
  EXPECT_TRUE(res2.err);
  EXPECT_EQ(bad->written, "ab");
  EXPECT_EQ(counter2->load(), 4) << "bytes read count even when their write fails";
}

// Loopback TCP pairs: one relayed pair (a <-> b), each end with a peer the
// test drives.
struct Pair {
  tcp::socket near, far;
};

Pair connectedPair(asio::io_context& ctx) {
  tcp::acceptor acc(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(ctx);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  return {std::move(c), std::move(s)};
}

TEST(Relay, ForwardingClosesBothSidesAndCounts) {
  for (bool close_app_side : {true, false}) {
    // The ends this thread drives stay off the relay's reactor. Closed here
    // while the relay's thread sleeps in epoll_wait, a socket of that epoll
    // set may have its last reference in the waiter (which was just polling
    // it), and then its FIN waits until that thread next leaves the kernel:
    // the relay would never see the end.
    asio::io_context peers, ctx;
    auto app = connectedPair(peers);  // app.near = application, app.far = relayed side
    auto gw = connectedPair(peers);   // gw.near = relayed side, gw.far = gateway
    auto up = std::make_shared<std::atomic<int64_t>>(0);
    auto down = std::make_shared<std::atomic<int64_t>>(0);
    VyrConn a{std::make_shared<TcpStream>(tcp::socket(ctx, tcp::v4(), app.far.release())), nullptr, up};
    VyrConn b{std::make_shared<TcpStream>(tcp::socket(ctx, tcp::v4(), gw.near.release())), nullptr, down};
    int done = 0;
    a.Forwarding(b, asio::make_strand(ctx), [&] { ++done; });
    std::thread t([&] { ctx.run(); });

    std::string big(100000, 'u');
    asio::write(app.near, asio::buffer(big));
    std::string got(big.size(), '\0');
    asio::read(gw.far, asio::buffer(got));
    EXPECT_EQ(got, big);
    asio::write(gw.far, asio::buffer("down", 4));
    char four[4];
    asio::read(app.near, asio::buffer(four));
    EXPECT_EQ(std::string(four, 4), "down");

    // Closing one end makes the relay close the other end too.
    (close_app_side ? app.near : gw.far).close();
    auto& other = close_app_side ? gw.far : app.near;
    char c;
    ErrorCode ec;
    other.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    t.join();  // both relay tasks ended: nothing left to run
    EXPECT_EQ(done, 2);
    EXPECT_EQ(up->load(), 100000);
    EXPECT_EQ(down->load(), 4);
  }
}

TEST(Relay, PrefixBytesAreReadFirst) {
  asio::io_context ctx;
  auto p = connectedPair(ctx);
  auto s = std::make_shared<TcpStream>(std::move(p.far), bytes({5, 1}));
  asio::write(p.near, asio::buffer(bytes({0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80})));
  VyrConn v{s};
  EXPECT_FALSE(run(v.AuthReply(), &ctx));
  auto req = run(v.ParseRequest(), &ctx);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->Addr, "10.0.0.1");
  char reply[2];
  asio::read(p.near, asio::buffer(reply));
  EXPECT_EQ(std::string(reply, 2), bytes({5, 0}));
}

// A TCP handshake reads ahead; whatever follows each message must still be
// read next, by the request step and then by the relay.
TEST(Relay, HandshakeReadAheadGivesBackWhatFollows) {
  const std::string req = bytes({5, 1, 0, 3, 4, 'h', 'o', 's', 't', 0, 80});
  const std::string all = bytes({5, 2, 0, 1}) + req + "payload after the request";
  // In one segment, and cut inside the greeting, the request and the data.
  for (size_t cut : {all.size(), size_t{3}, size_t{7}, all.size() - 5}) {
    asio::io_context ctx;
    auto p = connectedPair(ctx);
    auto s = std::make_shared<TcpStream>(std::move(p.far));
    asio::write(p.near, asio::buffer(all.substr(0, cut)));
    VyrConn v{s};
    std::thread late([&, cut] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (cut < all.size()) asio::write(p.near, asio::buffer(all.substr(cut)));
    });
    EXPECT_FALSE(run(v.AuthReply(), &ctx));
    auto r = run(v.ParseRequest(), &ctx);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Addr, "host");
    EXPECT_EQ(r->MetaData, req) << "cut " << cut;
    std::string rest(25, '\0');
    auto [ec, n] = run(s->ReadExact(asio::buffer(rest)), &ctx);
    late.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(rest, "payload after the request") << "cut " << cut;
  }
}

// A throwaway server identity made in memory.
struct TlsContexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  TlsContexts() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, key);
    // No tickets: a client that closes with them unread would reset the
    // connection under data still in flight.
    SSL_CTX_set_num_tickets(server, 0);
    client = SSL_CTX_new(TLS_client_method());
    // Trusts exactly the one certificate, so the client's check really runs.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client), cert);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TlsContexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

struct TlsTranscript {
  ErrorCode handshake;
  std::string got;
  size_t largest_read = 0;
  ErrorCode end;
};

asio::awaitable<void> tlsHandshake(std::shared_ptr<TlsSocketStream> s, std::shared_ptr<TlsTranscript> t) {
  t->handshake = co_await s->Handshake();
}

// Reads until the stream ends.
asio::awaitable<void> tlsDrain(std::shared_ptr<TlsSocketStream> s, std::shared_ptr<TlsTranscript> t) {
  std::vector<uint8_t> buf(kRelayBufferSize);
  for (;;) {
    auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
    t->got.append(reinterpret_cast<const char*>(buf.data()), n);
    t->largest_read = std::max(t->largest_read, n);
    if (ec) {
      t->end = ec;
      co_return;
    }
  }
}

asio::awaitable<void> tlsSendAndClose(std::shared_ptr<TlsSocketStream> s, std::string data) {
  co_await s->WriteAll(asio::buffer(data));
  s->Close();
}

// Both ends of a connection on the same stream type: the handshake of each
// role, records read several at a time, and a close without close_notify
// reading as end of stream after the last bytes. With small socket buffers
// the records of one write do not fit at once and go out as the reader
// makes room, still whole and in order.
TEST(TlsSocketStream, ServerAndClientRoles) {
  TlsContexts tls;
  struct Case {
    size_t size;
    int socketBuffer;
  };
  for (auto [size, socketBuffer] : {Case{3, 1 << 20}, Case{200000, 1 << 20}, Case{256 << 10, 8192}}) {
    asio::io_context ctx;
    auto p = connectedPair(ctx);
    // Room for everything the writer sends, so it is all there before the
    // reader's first read (or, small, far from it).
    p.near.set_option(asio::socket_base::send_buffer_size(socketBuffer));
    p.far.set_option(asio::socket_base::receive_buffer_size(socketBuffer));
    auto client = std::make_shared<TlsSocketStream>(std::move(p.near), SSL_new(tls.client));
    auto server = std::make_shared<TlsSocketStream>(std::move(p.far), SSL_new(tls.server),
                                                    TlsSocketStream::Role::Server);
    auto ct = std::make_shared<TlsTranscript>(), st = std::make_shared<TlsTranscript>();
    asio::co_spawn(ctx, tlsHandshake(client, ct), asio::detached);
    asio::co_spawn(ctx, tlsHandshake(server, st), asio::detached);
    ctx.run();
    ASSERT_FALSE(ct->handshake) << ct->handshake.message();
    ASSERT_FALSE(st->handshake) << st->handshake.message();

    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    ctx.restart();
    asio::co_spawn(ctx, tlsSendAndClose(client, data), asio::detached);
    asio::co_spawn(ctx, tlsDrain(server, st), asio::detached);
    ctx.run();
    EXPECT_EQ(st->got.size(), size);
    EXPECT_TRUE(st->got == data);
    EXPECT_EQ(st->end, asio::error::eof) << st->end.message();
    // Every record had arrived before the first read, so reads took more
    // than one 16 KiB record each.
    if (size > 100000 && socketBuffer > static_cast<int>(size)) {
      EXPECT_GT(st->largest_read, size_t{16384});
    }
    // The end answers every later read too.
    auto [ec, n] = run(server->ReadSome(asio::buffer(data)), &ctx);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
  }
}

// A client that does not trust the server's certificate fails its handshake
// with the TLS error text, and the server sees its handshake fail too.
// Close ends the stream for the peer even while the socket is held
// elsewhere: another pool thread's epoll_wait holds it for a moment while
// polling it, and if that is the last reference, the FIN waits until that
// thread next leaves the kernel. A dup'ed descriptor holds it here.
TEST(Streams, CloseSendsTheEndWhileTheSocketIsHeldElsewhere) {
  TlsContexts tls;
  for (const char* kind : {"tcp", "tls", "tls socket"}) {
    SCOPED_TRACE(kind);
    asio::io_context ctx;
    auto p = connectedPair(ctx);
    int held = ::dup(p.far.native_handle());
    ASSERT_GE(held, 0);
    std::shared_ptr<Stream> s;
    if (std::string(kind) == "tcp") {
      s = std::make_shared<TcpStream>(std::move(p.far));
    } else if (std::string(kind) == "tls") {
      asio::ssl::context sslctx(asio::ssl::context::tls_client);
      s = std::make_shared<TlsStream>(std::make_unique<TlsStream::Tls>(std::move(p.far), sslctx));
    } else {
      s = std::make_shared<TlsSocketStream>(std::move(p.far), SSL_new(tls.client));
    }
    s->Close();
    timeval tv{10, 0};  // bounds the wait for an end that does not come
    setsockopt(p.near.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(::recv(p.near.native_handle(), &c, 1, 0), 0) << "no end of stream: errno " << errno;
    ::close(held);
  }
}

TEST(TlsSocketStream, UntrustedServerFailsBothHandshakes) {
  TlsContexts tls, other;
  asio::io_context ctx;
  auto p = connectedPair(ctx);
  auto client = std::make_shared<TlsSocketStream>(std::move(p.near), SSL_new(tls.client));
  auto server = std::make_shared<TlsSocketStream>(std::move(p.far), SSL_new(other.server),
                                                  TlsSocketStream::Role::Server);
  auto ct = std::make_shared<TlsTranscript>(), st = std::make_shared<TlsTranscript>();
  asio::co_spawn(ctx, tlsHandshake(client, ct), asio::detached);
  asio::co_spawn(ctx, tlsHandshake(server, st), asio::detached);
  ctx.run();
  EXPECT_NE(ct->handshake.message().find("certificate verify failed"), std::string::npos) << ct->handshake.message();
  EXPECT_TRUE(st->handshake);
}

asio::awaitable<ErrorCode> tlsWriteUntilFailure(std::shared_ptr<TlsSocketStream> s) {
  std::string chunk(4096, 'w');
  for (int i = 0; i < 1000; ++i) {
    auto [ec, n] = co_await s->WriteAll(asio::buffer(chunk));
    if (ec) co_return ec;
  }
  co_return ErrorCode{};
}

// Writing on after the peer went away is an error of that connection, not
// a SIGPIPE that ends the process.
TEST(TlsSocketStream, WritingToAGonePeerFailsWithoutSignal) {
  TlsContexts tls;
  asio::io_context ctx;
  auto p = connectedPair(ctx);
  auto client = std::make_shared<TlsSocketStream>(std::move(p.near), SSL_new(tls.client));
  auto server = std::make_shared<TlsSocketStream>(std::move(p.far), SSL_new(tls.server),
                                                  TlsSocketStream::Role::Server);
  auto ct = std::make_shared<TlsTranscript>(), st = std::make_shared<TlsTranscript>();
  asio::co_spawn(ctx, tlsHandshake(client, ct), asio::detached);
  asio::co_spawn(ctx, tlsHandshake(server, st), asio::detached);
  ctx.run();
  ASSERT_FALSE(ct->handshake) << ct->handshake.message();
  server->Close();
  auto ec = run(tlsWriteUntilFailure(client), &ctx);
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
}

TEST(UDP, ReceiveDropsOversizedDatagrams) {
  asio::io_context ctx;
  auto sock = std::make_shared<udp::socket>(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket sender(ctx, udp::v4());
  std::string big = *GenUDPRequest(udp::endpoint(asio::ip::make_address("1.2.3.4"), 9), std::string(3000, 'x'),
                                   std::nullopt);
  sender.send_to(asio::buffer(big), sock->local_endpoint());
  std::string ok = *GenUDPRequest(udp::endpoint(asio::ip::make_address("1.2.3.4"), 9), "ok", std::nullopt);
  sender.send_to(asio::buffer(ok), sock->local_endpoint());
  auto r1 = run(ParseUDPRequest(sock), &ctx);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Message(), "udp datagram too large");
  auto r2 = run(ParseUDPRequest(sock), &ctx);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->OriginData, "ok");
  EXPECT_EQ(r2->ClientAddr.port(), sender.local_endpoint().port());
}

}  // namespace
}  // namespace vyrsocks

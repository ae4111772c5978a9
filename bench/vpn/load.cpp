// Load tools for the VPN benchmark. Targets are IPv4 literals, so the same
// tool measures a fake address through the TUN device and the same address
// through the SOCKS5 port.
//   bench-vpn-load echo PORT
//       a multi-threaded TCP echo target on 127.0.0.1
//   bench-vpn-load rate plain HOST PORT SECONDS THREADS
//   bench-vpn-load rate socks SOCKS_PORT HOST PORT SECONDS THREADS
//       new connections per second: each connects (through SOCKS5: greeting
//       and CONNECT in one write), sends one byte, reads its echo and resets
//   bench-vpn-load idle plain HOST PORT N | idle socks SOCKS_PORT HOST PORT N
//       opens N echoed connections, prints "open", holds them until standard
//       input closes
//   bench-vpn-load dns SERVER PORT NAME SECONDS WINDOW [fresh|same]
//       A queries, WINDOW in flight, each from a fresh UDP socket as a
//       resolver sends them (fresh, the default) or each of the WINDOW
//       senders from one socket of its own (same); prints
//       "answered-per-second lost" (lost: no answer within 2 s)
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace {

std::string socksHello(const std::string& host, int port) {
  auto b = asio::ip::make_address_v4(host).to_bytes();
  return {5, 1, 0, 5, 1, 0, 1, static_cast<char>(b[0]), static_cast<char>(b[1]), static_cast<char>(b[2]),
          static_cast<char>(b[3]), static_cast<char>(port >> 8), static_cast<char>(port & 255)};
}

asio::awaitable<void> echoConn(tcp::socket s) {
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

int echo(int port) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) continue;
          asio::co_spawn(io, echoConn(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  std::thread t([&] { io.run(); });
  io.run();
  t.join();
  return 0;
}

// One echoed connection, plain or through SOCKS5; false on any failure.
bool openConn(tcp::socket& s, bool socks, const tcp::endpoint& ep, const std::string& host, int port) {
  boost::system::error_code ec;
  s.connect(ep, ec);
  if (ec) return false;
  s.set_option(tcp::no_delay(true), ec);
  if (socks) {
    auto hello = socksHello(host, port);
    asio::write(s, asio::buffer(hello), ec);
    char reply[12];
    if (!ec) asio::read(s, asio::buffer(reply, 12), ec);
    if (ec || reply[1] != 0) return false;
  }
  char x = 'x', back = 0;
  asio::write(s, asio::buffer(&x, 1), ec);
  if (!ec) asio::read(s, asio::buffer(&back, 1), ec);
  return !ec && back == 'x';
}

std::vector<uint8_t> query(const std::string& name, uint16_t id) {
  std::vector<uint8_t> q{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

int dns(const std::string& server, int port, const std::string& name, double seconds, int window, bool fresh) {
  asio::io_context io;
  udp::endpoint ep(asio::ip::make_address(server), static_cast<unsigned short>(port));
  std::atomic<long> answered{0}, lost{0};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto worker = [&](int seed) -> asio::awaitable<void> {
    std::mt19937 rng(static_cast<unsigned>(seed));
    uint8_t buf[1500];
    udp::socket s(io);
    while (Clock::now() < until) {
      if (fresh || !s.is_open()) {
        boost::system::error_code ec;
        s.close(ec);
        s.open(udp::v4());
        s.connect(ep);
      }
      const uint16_t id = static_cast<uint16_t>(rng());
      auto q = query(name, id);
      co_await s.async_send(asio::buffer(q), asio::as_tuple(asio::use_awaitable));
      asio::steady_timer t(io, std::chrono::seconds(2));
      t.async_wait([&s](boost::system::error_code ec) {
        if (!ec) s.cancel();
      });
      bool ok = false;
      for (;;) {
        auto [ec, n] = co_await s.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (n >= 2 && (buf[0] << 8 | buf[1]) == id) {
          ok = true;
          break;
        }
      }
      t.cancel();
      if (ok) {
        ++answered;
      } else {
        ++lost;
      }
    }
  };
  for (int i = 0; i < window; ++i) asio::co_spawn(io, worker(i), asio::detached);
  io.run();
  std::cout << static_cast<double>(answered) / seconds << " " << lost << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "echo") return echo(std::stoi(a[1]));
  if (a.size() >= 6 && a[0] == "rate") {
    const bool socks = a[1] == "socks";
    const size_t o = socks ? 1 : 0;
    if (a.size() != 6 + o) return 2;
    tcp::endpoint ep(asio::ip::make_address(socks ? "127.0.0.1" : a[2]),
                     static_cast<unsigned short>(std::stoi(socks ? a[2] : a[3])));
    const std::string host = a[2 + o];
    const int port = std::stoi(a[3 + o]);
    const double seconds = std::stod(a[4 + o]);
    std::atomic<long> done{0}, failed{0};
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> ts;
    for (int t = 0; t < std::stoi(a[5 + o]); ++t) {
      ts.emplace_back([&] {
        asio::io_context io;
        while (Clock::now() < until) {
          tcp::socket s(io);
          if (!openConn(s, socks, ep, host, port)) {
            failed++;
            continue;
          }
          // Reset rather than close, so that no TIME_WAIT sockets pile up.
          boost::system::error_code ec;
          s.set_option(asio::socket_base::linger(true, 0), ec);
          s.close(ec);
          done++;
        }
      });
    }
    for (auto& t : ts) t.join();
    std::cout << static_cast<double>(done) / seconds << " " << failed << std::endl;
    return 0;
  }
  if (a.size() >= 5 && a[0] == "idle") {
    const bool socks = a[1] == "socks";
    const size_t o = socks ? 1 : 0;
    if (a.size() != 5 + o) return 2;
    tcp::endpoint ep(asio::ip::make_address(socks ? "127.0.0.1" : a[2]),
                     static_cast<unsigned short>(std::stoi(socks ? a[2] : a[3])));
    asio::io_context io;
    std::vector<tcp::socket> conns;
    for (int i = 0; i < std::stoi(a[4 + o]); ++i) {
      tcp::socket s(io);
      if (!openConn(s, socks, ep, a[2 + o], std::stoi(a[3 + o]))) {
        std::cerr << "connection " << i << " failed\n";
        return 1;
      }
      conns.push_back(std::move(s));
    }
    std::cout << "open" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if ((a.size() == 6 || a.size() == 7) && a[0] == "dns")
    return dns(a[1], std::stoi(a[2]), a[3], std::stod(a[4]), std::stoi(a[5]), a.size() == 6 || a[6] != "same");
  std::cerr << "usage: see the comment at the top of load.cpp\n";
  return 2;
}

// Load tools for the tunnel benchmarks.
//   bench-tunnel-connect echo PORT
//       a multi-threaded TCP echo target
//   bench-tunnel-connect rate SOCKS_PORT TARGET_PORT SECONDS THREADS
//       new SOCKS5 connections per second: each sends the greeting and a
//       CONNECT in one write, reads both replies and one echoed byte, closes
//   bench-tunnel-connect idle socks|plain PORT TARGET_PORT N
//       opens N connections (through SOCKS5 or plain), prints "open", holds
//       them until standard input closes
#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::endpoint loop(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

std::string socksHello(int target) {
  return {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 255), 'x'};
}

asio::awaitable<void> echoConn(tcp::socket s) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

int echo(int port) {
  asio::io_context io;
  tcp::acceptor acc(io, loop(port));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) continue;
      asio::co_spawn(io, echoConn(std::move(s)), asio::detached);
    }
  }, asio::detached);
  std::thread t([&] { io.run(); });
  io.run();
  t.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "echo") return echo(std::stoi(a[1]));
  if (a.size() == 5 && a[0] == "rate") {
    auto socks = loop(std::stoi(a[1]));
    std::string hello = socksHello(std::stoi(a[2]));
    double seconds = std::stod(a[3]);
    std::atomic<long> done{0}, failed{0};
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int t = 0; t < std::stoi(a[4]); ++t) {
      ts.emplace_back([&] {
        asio::io_context io;
        while (std::chrono::steady_clock::now() < until) {
          boost::system::error_code ec;
          tcp::socket s(io);
          s.connect(socks, ec);
          // Greeting and request in two steps: some servers read the
          // greeting into a buffer and drop what follows it.
          char buf[13] = {};
          if (!ec) asio::write(s, asio::buffer(hello.data(), 3), ec);
          if (!ec) asio::read(s, asio::buffer(buf, 2), ec);
          // The byte after the reply: some servers drop data sent before it.
          if (!ec) asio::write(s, asio::buffer(hello.data() + 3, hello.size() - 4), ec);
          if (!ec) asio::read(s, asio::buffer(buf + 2, 10), ec);
          if (!ec) asio::write(s, asio::buffer(hello.data() + hello.size() - 1, 1), ec);
          if (!ec) asio::read(s, asio::buffer(buf + 12, 1), ec);
          if (ec || buf[12] != 'x') {
            failed++;
            continue;
          }
          // Reset rather than close, so that no TIME_WAIT sockets pile up.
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
  if (a.size() == 5 && a[0] == "idle") {
    bool socks = a[1] == "socks";
    auto ep = loop(std::stoi(a[2]));
    std::string hello = socks ? socksHello(std::stoi(a[3])) : std::string("x");
    size_t reply = socks ? 13 : 1;
    asio::io_context io;
    std::vector<tcp::socket> conns;
    for (int i = 0; i < std::stoi(a[4]); ++i) {
      tcp::socket s(io);
      s.connect(ep);
      asio::write(s, asio::buffer(hello));
      char buf[13];
      asio::read(s, asio::buffer(buf, reply));
      conns.push_back(std::move(s));
    }
    std::cout << "open" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  std::cerr << "usage: see the comment at the top of connect_rate.cpp\n";
  return 2;
}

// Load tools for the tunnel benchmarks.
//   bench-tunnel-connect echo PORT
//       a multi-threaded TCP echo target
//   bench-tunnel-connect rate PORT TARGET_PORT SECONDS THREADS [socks|http|plain]
//       new connections per second to an echo target on 127.0.0.1:
//       socks (the default) sends the SOCKS5 greeting, then the CONNECT, each
//       after the answer before; http sends an HTTP CONNECT and reads the
//       answer's head; plain connects to the target itself (PORT unused).
//       Then one byte, read back echoed, and a reset. Prints the rate, the
//       failures and the 50th and 99th percentile in microseconds from the
//       start of the connect to the echoed byte.
//   bench-tunnel-connect idle socks|plain PORT TARGET_PORT N
//       opens N connections (through SOCKS5 or plain), prints "open", holds
//       them until standard input closes
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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
  if ((a.size() == 5 || a.size() == 6) && a[0] == "rate") {
    const std::string how = a.size() == 6 ? a[5] : "socks";
    if (how != "socks" && how != "http" && how != "plain") {
      std::cerr << "rate: socks, http or plain\n";
      return 2;
    }
    const int target = std::stoi(a[2]);
    const auto ep = loop(how == "plain" ? target : std::stoi(a[1]));
    const std::string hello = socksHello(target);
    const std::string connectReq = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(target) + "\r\n\r\n";
    const double seconds = std::stod(a[3]);
    const int threads = std::stoi(a[4]);
    std::atomic<long> done{0}, failed{0};
    std::vector<std::vector<uint32_t>> latencies(threads);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        asio::io_context io;
        auto& mine = latencies[t];
        mine.reserve(1 << 16);
        while (std::chrono::steady_clock::now() < until) {
          const auto start = std::chrono::steady_clock::now();
          boost::system::error_code ec;
          tcp::socket s(io);
          s.connect(ep, ec);
          char buf[13] = {};
          if (how == "socks") {
            // Greeting and request in two steps: some servers read the
            // greeting into a buffer and drop what follows it.
            if (!ec) asio::write(s, asio::buffer(hello.data(), 3), ec);
            if (!ec) asio::read(s, asio::buffer(buf, 2), ec);
            if (!ec) asio::write(s, asio::buffer(hello.data() + 3, hello.size() - 4), ec);
            if (!ec) asio::read(s, asio::buffer(buf + 2, 10), ec);
          } else if (how == "http") {
            std::string head;
            if (!ec) asio::write(s, asio::buffer(connectReq), ec);
            if (!ec) asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
            if (!ec && head.compare(8, 5, " 200 ") != 0 && head.compare(8, 4, " 200") != 0) {
              ec = asio::error::connection_refused;
            }
          }
          // The byte after the reply: some servers drop data sent before it.
          if (!ec) asio::write(s, asio::buffer("x", 1), ec);
          if (!ec) asio::read(s, asio::buffer(buf + 12, 1), ec);
          if (ec || buf[12] != 'x') {
            failed++;
            continue;
          }
          mine.push_back(static_cast<uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count()));
          // Reset rather than close, so that no TIME_WAIT sockets pile up.
          s.set_option(asio::socket_base::linger(true, 0), ec);
          s.close(ec);
          done++;
        }
      });
    }
    for (auto& t : ts) t.join();
    std::vector<uint32_t> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0u : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
    std::cout << static_cast<double>(done) / seconds << " " << failed << " " << pct(0.5) << " " << pct(0.99)
              << std::endl;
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

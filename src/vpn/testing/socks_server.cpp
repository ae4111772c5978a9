#include "vpn/testing/socks_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"
#include "vpn/relay.h"

namespace vpn::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct SocksServer::State {
  std::mutex mu;
  std::map<std::string, std::string> map;
  std::vector<std::string> connects, udps;
  int associations = 0;
  tcp::acceptor acceptor{runtime::Context()};
  std::atomic<bool> closed{false};
};

namespace {

asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

std::string reply(uint8_t code, const asio::ip::address_v4& a, uint16_t port) {
  std::string r("\x05", 1);
  r.push_back(static_cast<char>(code));
  r.append("\x00\x01", 2);
  for (auto b : a.to_bytes()) r.push_back(static_cast<char>(b));
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

asio::awaitable<void> serveUdp(std::shared_ptr<SocksServer::State> st, std::shared_ptr<udp::socket> sock) {
  uint8_t buf[70000];
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kTuple);
    if (ec) co_return;
    if (n < 10 || buf[3] != 1) continue;
    asio::ip::address_v4::bytes_type ab{buf[4], buf[5], buf[6], buf[7]};
    const uint16_t port = static_cast<uint16_t>(buf[8] << 8 | buf[9]);
    const std::string target = asio::ip::address_v4(ab).to_string() + ":" + std::to_string(port);
    {
      std::lock_guard lock(st->mu);
      st->udps.push_back(target);
    }
    std::vector<uint8_t> payload(buf + 10, buf + n);
    std::vector<uint8_t> echo{'e', 'c', 'h', 'o', ':'};
    echo.insert(echo.end(), payload.begin(), payload.end());
    auto out = vpn::socks5::EncodeUdp({asio::ip::address_v4(ab).to_uint(), port}, echo);
    co_await sock->async_send_to(asio::buffer(out), from, kTuple);
  }
}

asio::awaitable<void> serveConn(std::shared_ptr<SocksServer::State> st, tcp::socket c) {
  auto ex = co_await asio::this_coro::executor;
  uint8_t head[2];
  if (auto [ec, n] = co_await asio::async_read(c, asio::buffer(head), kTuple); ec || head[0] != 5) co_return;
  std::vector<uint8_t> methods(head[1]);
  if (auto [ec, n] = co_await asio::async_read(c, asio::buffer(methods), kTuple); ec) co_return;
  if (auto [ec, n] = co_await asio::async_write(c, asio::buffer("\x05\x00", 2), kTuple); ec) co_return;
  uint8_t req[4];
  if (auto [ec, n] = co_await asio::async_read(c, asio::buffer(req), kTuple); ec) co_return;
  if (req[3] != 1) co_return;
  uint8_t addr[6];
  if (auto [ec, n] = co_await asio::async_read(c, asio::buffer(addr), kTuple); ec) co_return;
  asio::ip::address_v4 ip(asio::ip::address_v4::bytes_type{addr[0], addr[1], addr[2], addr[3]});
  const uint16_t port = static_cast<uint16_t>(addr[4] << 8 | addr[5]);
  const std::string target = ip.to_string() + ":" + std::to_string(port);

  if (req[1] == 3) {
    auto sock = std::make_shared<udp::socket>(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    {
      std::lock_guard lock(st->mu);
      ++st->associations;
    }
    asio::co_spawn(ex, serveUdp(st, sock), asio::detached);
    auto r = reply(0, asio::ip::address_v4::loopback(), sock->local_endpoint().port());
    co_await asio::async_write(c, asio::buffer(r), kTuple);
    // The association lasts while the control connection is open.
    char b[16];
    for (;;) {
      auto [ec, n] = co_await c.async_read_some(asio::buffer(b), kTuple);
      if (ec) break;
    }
    boost::system::error_code ec;
    sock->close(ec);
    co_return;
  }
  if (req[1] != 1) co_return;
  std::string to;
  {
    std::lock_guard lock(st->mu);
    st->connects.push_back(target);
    auto it = st->map.find(target);
    to = it == st->map.end() ? target : it->second;
  }
  if (to == "refuse") {
    auto r = reply(5, asio::ip::address_v4::any(), 0);
    co_await asio::async_write(c, asio::buffer(r), kTuple);
    co_return;
  }
  auto hp = nets::SplitHostPort(to);
  tcp::socket up(ex);
  boost::system::error_code ec;
  auto upIp = asio::ip::make_address(hp->first, ec);
  auto [cec] = co_await up.async_connect(tcp::endpoint(upIp, static_cast<uint16_t>(std::stoi(hp->second))), kTuple);
  if (cec) {
    auto r = reply(5, asio::ip::address_v4::any(), 0);
    co_await asio::async_write(c, asio::buffer(r), kTuple);
    co_return;
  }
  auto r = reply(0, asio::ip::address_v4::loopback(), up.local_endpoint().port());
  if (auto [wec, wn] = co_await asio::async_write(c, asio::buffer(r), kTuple); wec) co_return;
  co_await (pipe(c, up) && pipe(up, c));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<SocksServer::State> st) {
  for (;;) {
    auto [ec, c] = co_await st->acceptor.async_accept(asio::make_strand(runtime::Context()), kTuple);
    if (ec) {
      if (st->closed) co_return;
      continue;
    }
    auto ex = c.get_executor();
    asio::co_spawn(ex, serveConn(st, std::move(c)), asio::detached);
  }
}

}  // namespace

SocksServer::SocksServer() : state_(std::make_shared<State>()) {
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(tcp::v4());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(runtime::Context(), acceptLoop(state_), asio::detached);
}

SocksServer::~SocksServer() {
  state_->closed = true;
  asio::post(runtime::Context(), [st = state_] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
}

void SocksServer::Map(const std::string& target, const std::string& to) {
  std::lock_guard lock(state_->mu);
  state_->map[target] = to;
}

std::vector<std::string> SocksServer::ConnectTargets() {
  std::lock_guard lock(state_->mu);
  return state_->connects;
}

std::vector<std::string> SocksServer::UdpTargets() {
  std::lock_guard lock(state_->mu);
  return state_->udps;
}

int SocksServer::Associations() {
  std::lock_guard lock(state_->mu);
  return state_->associations;
}

}  // namespace vpn::testing

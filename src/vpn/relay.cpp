#include "vpn/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <charconv>

#include "logging/log.h"
#include "proxies/socks5_dialer.h"
#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"
#include "vpn/detail/splice.h"

namespace vpn {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace socks5 {

std::string EncodeUdp(packet::Endpoint target, std::span<const uint8_t> payload) {
  std::string out;
  out.reserve(10 + payload.size());
  out.append("\x00\x00\x00\x01", 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(target.addr >> shift));
  out.push_back(static_cast<char>(target.port >> 8));
  out.push_back(static_cast<char>(target.port & 0xff));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

std::optional<std::span<const uint8_t>> DecodeUdp(std::span<const uint8_t> d) {
  if (d.size() < 4 || d[0] > 1) return std::nullopt;
  size_t at = 4;
  switch (d[3]) {
    case 1:
      at += 4;
      break;
    case 4:
      at += 16;
      break;
    case 3:
      if (d.size() < 5) return std::nullopt;
      at += 1 + d[4];
      break;
    default:
      return std::nullopt;
  }
  at += 2;  // port
  if (d.size() < at) return std::nullopt;
  if (d[0] == 1) {
    if (d.size() < at + 2) return std::nullopt;
    size_t keyLen = static_cast<size_t>(d[at] << 8 | d[at + 1]);
    at += 2 + keyLen;
    if (d.size() < at) return std::nullopt;
  }
  return d.subspan(at);
}

std::string AssociateRequest() {
  return proxies::socks5::Greeting() + std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10);
}

}  // namespace socks5

namespace {

// Sends the greeting and the request in one piece (the server reads each
// step exactly, so nothing of the request is lost) and reads both answers.
// Returns the bound address of the reply.
asio::awaitable<errors::Result<std::string>> handshake(tcp::socket& s, const std::string& request) {
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), kTuple); ec)
    co_return errors::Error::New("write request: " + ec.message());
  std::string method(2, '\0');
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(method), kTuple); ec)
    co_return errors::Error::New("read method: " + ec.message());
  if (auto err = proxies::socks5::CheckMethodReply(method)) co_return err;
  std::string reply;
  for (;;) {
    auto parsed = proxies::socks5::ParseReply(reply);
    if (parsed.err) co_return parsed.err;
    if (parsed.need <= reply.size()) co_return parsed.reply.bound;
    size_t have = reply.size();
    reply.resize(parsed.need);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply.data() + have, parsed.need - have), kTuple);
    if (ec) co_return errors::Error::New("read reply: " + ec.message());
  }
}

void abortSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

enum class SpliceEnd { kDrained, kEnd, kFailed };

// Moves what `from` holds through the kernel's pipe into `to` until `from`
// has nothing more now (kDrained), ends (kEnd, everything passed on) or
// fails either way (kFailed).
asio::awaitable<SpliceEnd> spliceSome(tcp::socket& from, tcp::socket& to, detail::SocketSplice& pipe) {
  for (;;) {
    long n = pipe.In(static_cast<int>(from.native_handle()));
    const int inErr = n < 0 ? errno : 0;
    if (n < 0 && inErr != EAGAIN && inErr != EWOULDBLOCK) co_return SpliceEnd::kFailed;
    while (pipe.Pending() > 0) {
      if (pipe.Out(static_cast<int>(to.native_handle())) >= 0) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return SpliceEnd::kFailed;
      auto [wec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
      if (wec) co_return SpliceEnd::kFailed;
    }
    if (n == 0) co_return SpliceEnd::kEnd;
    if (n < 0) co_return SpliceEnd::kDrained;
  }
}

// Copies one direction until the source ends: an orderly end is passed on
// as a half-close, a reset as a reset of both. A pool buffer is held only
// while bytes are under way, so an idle connection holds none. A direction
// that once filled a whole buffer is bulk: from then on its bytes go from
// socket to socket through a kernel pipe where the system can, and never
// through user space.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to, BufferPool& pool) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  // After a read that filled the buffer more is likely waiting: the next
  // read goes first and the wait only follows if it finds nothing.
  bool busy = false;
  std::unique_ptr<detail::SocketSplice> spliced;
  for (;;) {
    if (!busy) {
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
      if (wec) break;
    }
    if (spliced) {
      auto end = co_await spliceSome(from, to, *spliced);
      if (end == SpliceEnd::kEnd) {
        to.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
      if (end == SpliceEnd::kFailed) break;
      busy = false;
      continue;
    }
    auto buf = pool.Get();
    size_t n = from.read_some(asio::buffer(buf.get(), BufferPool::kSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      pool.Put(std::move(buf));
      busy = false;
      continue;
    }
    busy = n == BufferPool::kSize;
    if (ec == asio::error::eof) {
      pool.Put(std::move(buf));
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (ec) {
      pool.Put(std::move(buf));
      break;
    }
    // What the socket takes at once is written here: an asynchronous write
    // that completes at once still hands its completion to the scheduler,
    // which wakes another pool thread for every chunk.
    size_t done = 0;
    boost::system::error_code werr;
    while (done < n) {
      done += to.write_some(asio::buffer(buf.get() + done, n - done), werr);
      if (werr) break;
    }
    if (werr == asio::error::would_block || werr == asio::error::try_again) {
      size_t more = 0;
      std::tie(werr, more) = co_await asio::async_write(to, asio::buffer(buf.get() + done, n - done), kTuple);
    }
    pool.Put(std::move(buf));
    if (werr) break;
    if (busy) spliced = detail::SocketSplice::Open();
  }
  // A failure on either side ends both.
  abortSocket(from);
  abortSocket(to);
}

}  // namespace

errors::Result<std::shared_ptr<Socks5Relay>> Socks5Relay::New(const std::string& address) {
  if (!address.empty() && address[0] == '/')
    return errors::Error::New("socks5 over a unix socket is not supported: " + address);
  auto hp = nets::SplitHostPort(address);
  if (!hp) return errors::Error::New("invalid socks5 address " + address);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp->first, ec);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec || perr != std::errc() || p != hp->second.data() + hp->second.size() || port == 0 || port > 65535)
    return errors::Error::New("invalid socks5 address " + address);
  return std::shared_ptr<Socks5Relay>(new Socks5Relay(address, tcp::endpoint(ip, static_cast<uint16_t>(port))));
}

void Socks5Relay::RelayTCP(std::shared_ptr<TcpConn> conn) {
  auto ex = conn->Socket().get_executor();
  asio::co_spawn(ex, relayTcp(shared_from_this(), std::move(conn)), asio::detached);
}

void Socks5Relay::RelayUDP(std::shared_ptr<UdpFlow> flow) {
  asio::co_spawn(asio::make_strand(runtime::Context()), relayUdp(shared_from_this(), std::move(flow)),
                 asio::detached);
}

asio::awaitable<void> Socks5Relay::relayTcp(std::shared_ptr<Socks5Relay> self, std::shared_ptr<TcpConn> conn) {
  auto ex = co_await asio::this_coro::executor;
  auto up = std::make_shared<tcp::socket>(ex);
  conn->OnAbort([up] { abortSocket(*up); });

  auto fail = [&](const errors::Error& err) {
    logging::Debug()
        .Err(err)
        .Str("destination", conn->DestinationAddress().to_string() + ":" + std::to_string(conn->DestinationPort()))
        .Msg("tun tcp relay failed");
    conn->Abort();
  };
  if (auto [ec] = co_await up->async_connect(self->ep_, kTuple); ec) {
    fail(errors::Error::New("dial " + self->address_ + ": " + ec.message()));
    co_return;
  }
  boost::system::error_code ec;
  up->set_option(tcp::no_delay(true), ec);
  auto request = proxies::socks5::ConnectRequest(conn->DestinationAddress().to_string(), conn->DestinationPort());
  if (!request.ok()) {
    fail(request.error());
    co_return;
  }
  auto bound = co_await handshake(*up, proxies::socks5::Greeting() + *request);
  if (!bound.ok()) {
    fail(errors::Error::Wrap(bound.error(), "socks5 connect"));
    co_return;
  }
  co_await (pipe(conn->Socket(), *up, self->pool_) && pipe(*up, conn->Socket(), self->pool_));
  up->close(ec);
  conn->Socket().close(ec);
}

asio::awaitable<void> Socks5Relay::relayUdp(std::shared_ptr<Socks5Relay> self, std::shared_ptr<UdpFlow> flow) {
  auto ex = co_await asio::this_coro::executor;
  auto fail = [&](const errors::Error& err) {
    logging::Debug()
        .Err(err)
        .Str("destination", flow->LocalAddress().to_string() + ":" + std::to_string(flow->Key().dst.port))
        .Msg("tun udp relay failed");
    flow->Close();
  };
  // The association lives as long as this control connection.
  tcp::socket ctrl(ex);
  if (auto [ec] = co_await ctrl.async_connect(self->ep_, kTuple); ec) {
    fail(errors::Error::New("dial " + self->address_ + ": " + ec.message()));
    co_return;
  }
  auto bound = co_await handshake(ctrl, socks5::AssociateRequest());
  if (!bound.ok()) {
    fail(errors::Error::Wrap(bound.error(), "socks5 udp associate"));
    co_return;
  }
  auto hp = nets::SplitHostPort(*bound);
  boost::system::error_code ec;
  asio::ip::address relayIp;
  unsigned relayPort = 0;
  if (hp) {
    relayIp = asio::ip::make_address(hp->first, ec);
    std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), relayPort);
  }
  if (!hp || ec || relayPort == 0 || relayPort > 65535) {
    fail(errors::Error::New("socks5 udp associate: unusable relay address " + *bound));
    co_return;
  }
  // A relay that names no address is on the server's own.
  if (relayIp.is_unspecified()) relayIp = self->ep_.address();
  udp::socket sock(ex);
  sock.open(relayIp.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) sock.connect(udp::endpoint(relayIp, static_cast<uint16_t>(relayPort)), ec);
  if (ec) {
    fail(errors::Error::New("udp relay socket: " + ec.message()));
    co_return;
  }

  const bool dns = flow->Key().dst.port == 53;
  auto lastActive = std::make_shared<std::atomic<TimePoint::rep>>(Clock::now().time_since_epoch().count());
  auto touch = [lastActive] { lastActive->store(Clock::now().time_since_epoch().count()); };
  std::atomic<uint64_t> sent{0}, answered{0};
  auto idle = [&] {
    if (!dns) return self->udpIdle_;
    return answered.load() >= sent.load() ? self->dnsAnswered_ : self->dnsIdle_;
  };
  const packet::Endpoint target = flow->Key().dst;

  // The flow ends when it has been quiet for idle(); an answer that may
  // shorten idle() wakes the watch to look again.
  asio::steady_timer idleTimer(ex);
  auto watchIdle = [&]() -> asio::awaitable<void> {
    for (;;) {
      const auto due = TimePoint(TimePoint::duration(lastActive->load())) + idle();
      if (Clock::now() >= due) co_return;
      idleTimer.expires_at(due);
      co_await idleTimer.async_wait(kTuple);
    }
  };

  // Neither direction holds a buffer while the flow is quiet.
  auto toRelay = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await flow->Receive();
      if (!d.ok()) break;
      touch();
      ++sent;
      auto datagram = socks5::EncodeUdp(target, *d);
      auto [sec, wrote] = co_await sock.async_send(asio::buffer(datagram), kTuple);
      if (sec) break;
    }
  };
  auto toApp = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    sock.non_blocking(true, ec);
    for (;;) {
      auto [wec] = co_await sock.async_wait(udp::socket::wait_read, kTuple);
      if (wec) break;
      auto buf = self->pool_.Get();
      size_t n = sock.receive(asio::buffer(buf.get(), BufferPool::kSize), 0, ec);
      bool end = false;
      if (!ec) {
        if (auto payload = socks5::DecodeUdp({buf.get(), n})) {
          touch();
          if (++answered >= sent.load() && dns) idleTimer.cancel();
          end = static_cast<bool>(flow->Write(*payload));
        }
      } else if (ec != asio::error::would_block && ec != asio::error::try_again &&
                 ec != asio::error::connection_refused) {  // an ICMP error of an earlier send
        end = true;
      }
      self->pool_.Put(std::move(buf));
      if (end) break;
    }
  };
  auto watchControl = [&]() -> asio::awaitable<void> {
    char b[64];
    for (;;) {
      auto [rec, n] = co_await ctrl.async_read_some(asio::buffer(b), kTuple);
      if (rec) break;
    }
  };
  co_await (toRelay() || toApp() || watchControl() || watchIdle());
  flow->Close();
  sock.close(ec);
  ctrl.close(ec);
}

}  // namespace vpn

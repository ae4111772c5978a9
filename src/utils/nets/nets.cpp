/*
 * Finds a loopback port to listen on, does arithmetic on IP addresses and splits or joins
 * host:port text. The port search probes each candidate with a short connect and then binds it, so
 * a port lost between the two steps just moves the search on. The address code works on big-endian
 * byte arrays, which lets IPv4 and IPv6 share one loop; PrefixIncrement adds with AddrIncrement
 * and then checks the sum with Prefix::Contains.
 */
#include "utils/nets/nets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>

#include "utils/nets/socket_opts.h"
#include "utils/runtime/runtime.h"

namespace nets {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

enum class Probe { kFree, kTaken, kSkip };

// Races a connect against a timer. The cast below relies on the caller having checked that port is
// within 0 to 65535.
asio::awaitable<Probe> probe(int64_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  asio::steady_timer timer(ex, std::chrono::milliseconds(250));
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  // as_tuple turns errors into values, so a refused connect ends the race at once. Thrown as an
  // exception, it would count as a failed branch and the race would wait for the timer.
  auto result = co_await (sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return Probe::kFree;  // no answer within the limit
  auto [ec] = std::get<0>(result);
  if (!ec) {
    boost::system::error_code ignored;
    sock.close(ignored);
    co_return Probe::kTaken;
  }
  // The text check also catches a refusal whose code does not compare equal to asio's constant.
  if (ec == asio::error::connection_refused || ec.message().find("refused") != std::string::npos) {
    co_return Probe::kFree;
  }
  co_return Probe::kSkip;
}

}  // namespace

asio::awaitable<errors::Result<Listener>> ListenFreeLocalhostPort(std::vector<int64_t> ports) {
  for (int64_t p : ports) {
    if (p < 0 || p > 65535) continue;
    if (co_await probe(p) != Probe::kFree) continue;
    // The acceptor outlives this coroutine, so it is tied to the runtime's executor and not to the
    // caller's.
    auto acc = std::make_shared<tcp::acceptor>(runtime::Executor());
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p));
    // Each step runs only while ec is clear, and a failure in any of them drops this acceptor and
    // tries the next candidate.
    acc->open(ep.protocol(), ec);
    if (!ec) SetListenerAddressUse(*acc, ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    // Read back because candidate 0 lets the system choose the port.
    int bound = acc->local_endpoint(ec).port();
    if (ec) bound = 0;
    co_return Listener{bound, std::move(acc)};
  }
  co_return errors::Error::New("no free port in range to listen");
}

// Addresses of different families never match, so an IPv4-mapped IPv6 address is outside an IPv4
// prefix. With bits 0 the loop does not run and every address of the family matches.
bool Prefix::Contains(const asio::ip::address& a) const {
  if (a.is_v4() != addr.is_v4()) return false;
  auto bytes_of = [](const asio::ip::address& x) {
    std::array<unsigned char, 16> out{};
    size_t n = 0;
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
      n = 4;
    } else {
      auto b = x.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
      n = 16;
    }
    return std::pair{out, n};
  };
  auto [pa, n] = bytes_of(addr);
  auto [pb, m] = bytes_of(a);
  (void)m;
  int bits_left = bits;
  for (size_t i = 0; i < n && bits_left > 0; ++i, bits_left -= 8) {
    int take = bits_left >= 8 ? 8 : bits_left;
    // For /30 the first three bytes are compared whole, then take is 6 and the mask 0xfc: a last
    // byte of 3 still matches 0, while 4 does not.
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((pa[i] & mask) != (pb[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const { return addr.to_string() + "/" + std::to_string(bits); }

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  auto len = text.substr(slash + 1);
  int bits = -1;
  auto [ptr, err] = std::from_chars(len.data(), len.data() + len.size(), bits);
  // from_chars stops at the first character it cannot use, so the pointer check is what rejects
  // "8x".
  if (err != std::errc() || ptr != len.data() + len.size() || len.empty()) return std::nullopt;
  int max = a.is_v4() ? 32 : 128;
  if (bits < 0 || bits > max) return std::nullopt;
  // "/0" is accepted, but "/08" is not.
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  return Prefix{a, bits};
}

errors::Result<asio::ip::address> AddrIncrement(const asio::ip::address& addr, int64_t n) {
  std::array<unsigned char, 16> b{};
  size_t width = 0;
  if (addr.is_v4()) {
    auto v = addr.to_v4().to_bytes();
    std::copy(v.begin(), v.end(), b.begin());
    width = 4;
  } else {
    auto v = addr.to_v6().to_bytes();
    std::copy(v.begin(), v.end(), b.begin());
    width = 16;
  }
  // Add |n| (or subtract) byte by byte from the right; carry/borrow past the
  // top byte means the result does not fit the width.
  bool negative = n < 0;
  // Negating INT64_MIN directly would overflow. Adding one first gives INT64_MAX after negation,
  // and the last +1 is done unsigned, giving 2^63.
  uint64_t mag = negative ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  int carry = 0;
  for (size_t k = 0; k < width; ++k) {
    size_t i = width - 1 - k;
    int d = static_cast<int>(mag & 0xff);
    mag >>= 8;
    int v = negative ? static_cast<int>(b[i]) - d - carry : static_cast<int>(b[i]) + d + carry;
    if (negative) {
      carry = v < 0 ? 1 : 0;
      if (v < 0) v += 256;
    } else {
      carry = v > 255 ? 1 : 0;
      v &= 0xff;
    }
    b[i] = static_cast<unsigned char>(v);
  }
  if (carry || mag != 0) return errors::Error::New("ip out of range");
  if (width == 4) {
    asio::ip::address_v4::bytes_type v4;
    std::copy(b.begin(), b.begin() + 4, v4.begin());
    return asio::ip::address(asio::ip::address_v4(v4));
  }
  asio::ip::address_v6::bytes_type v6;
  std::copy(b.begin(), b.end(), v6.begin());
  return asio::ip::address(asio::ip::address_v6(v6));
}

errors::Result<asio::ip::address> PrefixIncrement(const Prefix& prefix, int64_t n) {
  auto r = AddrIncrement(prefix.addr, n);
  if (!r.ok()) return r.error();
  if (!prefix.Contains(r.value())) return errors::Error::New("ip out of cidr range");
  return r;
}

// Checks only the shape: the port text is returned unchecked, and ":80" gives an empty host.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    // A port separator must follow the bracket directly, so "[::1]" alone is refused.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// Any colon in host triggers the brackets, so pass an IPv6 host without its own.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace nets

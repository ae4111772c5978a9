/*
 * Opens TCP connections through a SOCKS5 server. Socks5Dialer::Dial does the I/O, while the
 * functions in `socks5` build and check the messages without touching a socket. Control runs in
 * strict order: connect, greeting, method reply, CONNECT request, CONNECT reply, and then the bare
 * socket is handed to the caller. ParseReply tells Dial how many bytes the reply takes, so Dial
 * reads exactly those and leaves the tunnelled stream untouched.
 */
#include "proxies/socks5_dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "utils/nets/nets.h"

namespace proxies {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace socks5 {

// The explicit length matters: the last byte is NUL, and a string built from the literal alone
// would stop after two bytes.
std::string Greeting() { return std::string("\x05\x01\x00", 3); }

errors::Error CheckMethodReply(std::string_view reply) {
  if (reply.size() != 2) return errors::Error::New("short method reply");
  // The cast is needed because char may be signed; a byte of 0xff would otherwise compare and
  // print as -1.
  if (static_cast<uint8_t>(reply[0]) != 5)
    return errors::Error::New("unexpected protocol version " +
                              std::to_string(static_cast<uint8_t>(reply[0])));
  if (static_cast<uint8_t>(reply[1]) != 0) return errors::Error::New("no acceptable authentication methods");
  return errors::Error();
}

errors::Result<std::string> ConnectRequest(std::string_view host, uint16_t port) {
  std::string out("\x05\x01\x00", 3);
  boost::system::error_code ec;
  // The error_code overload reports a non-literal instead of throwing. Whatever it rejects, such
  // as "1.2.3", falls through to the name branch and is left for the server to resolve.
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (!ec && addr.is_v4()) {
    out.push_back('\x01');
    for (auto b : addr.to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else if (!ec && addr.is_v6()) {
    out.push_back('\x04');
    for (auto b : addr.to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    if (host.empty()) return errors::Error::New("empty host name");
    // A name's length travels in a single byte, so 256 would wrap to 0 and corrupt the request.
    if (host.size() > 255)
      return errors::Error::New("host name too long: " + std::to_string(host.size()) + " bytes");
    out.push_back('\x03');
    out.push_back(static_cast<char>(host.size()));
    out.append(host);
  }
  // High byte first, as the wire requires: 443 is 0x01bb and goes out as 01 bb.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

std::string ReplyText(uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown code: " + std::to_string(code);
  }
}

// Keeps no state between calls: the caller passes everything received so far, and parsing starts
// again at byte 0. On an error `need` is left at 0 or holds no meaning, so check `err` first.
ReplyParse ParseReply(std::string_view data) {
  ReplyParse p;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (data.size() >= 1 && byte(0) != 5) {
    p.err = errors::Error::New("unexpected protocol version " + std::to_string(byte(0)));
    return p;
  }
  // A refusal is reported from the second byte on, without asking for the address that would
  // follow.
  if (data.size() >= 2 && byte(1) != 0) {
    p.err = errors::Error::New(ReplyText(byte(1)));
    return p;
  }
  // Five bytes reach just far enough to hold the address type at index 3 and, for a name, its
  // length at index 4. No valid reply is shorter, so asking for five cannot run into tunnelled
  // data.
  if (data.size() < 5) {
    p.need = 5;
    return p;
  }
  size_t total = 0;
  switch (byte(3)) {
    case 1:
      total = 4 + 4 + 2;
      break;
    case 4:
      total = 4 + 16 + 2;
      break;
    case 3:
      // Header, length byte, name and port: for "abc" that is 4 + 1 + 3 + 2 = 10.
      total = 4 + 1 + byte(4) + 2;
      break;
    default:
      p.err = errors::Error::New("unknown address type " + std::to_string(byte(3)));
      return p;
  }
  p.need = total;
  if (data.size() < total) return p;
  std::string host;
  if (byte(3) == 1) {
    asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = byte(4 + i);
    host = asio::ip::address_v4(b).to_string();
  } else if (byte(3) == 4) {
    asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = byte(4 + i);
    host = asio::ip::address_v6(b).to_string();
  } else {
    host.assign(data.substr(5, byte(4)));
  }
  // The port is the last two bytes whatever the address type: 0x1f and 0x90 give 8080.
  uint16_t port = static_cast<uint16_t>(byte(total - 2) << 8 | byte(total - 1));
  p.reply.code = 0;
  p.reply.bound = nets::JoinHostPort(host, std::to_string(port));
  return p;
}

}  // namespace socks5

errors::Result<Socks5Dialer> Socks5Dialer::New(std::string address) {
  auto hp = nets::SplitHostPort(address);
  if (!hp) return errors::Error::New("invalid socks5 server address " + address);
  unsigned port = 0;
  // Parsed into a wider type so that 70000 is seen and refused, not truncated to 16 bits.
  // Comparing `p` with the end rejects trailing characters, as in "80x".
  auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || p != hp->second.data() + hp->second.size() || port == 0 || port > 65535)
    return errors::Error::New("invalid socks5 server port in " + address);
  return Socks5Dialer(address, hp->first, static_cast<uint16_t>(port));
}

// `host` is taken by value so that it lives in the coroutine frame across suspensions. The dialer
// itself is used through `this` after suspending, so it must outlive the awaitable.
asio::awaitable<errors::Result<tcp::socket>> Socks5Dialer::Dial(std::string host, uint16_t port) const {
  // Completion errors arrive as tuple values, not exceptions, so each step can return its own
  // message.
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  std::string target = nets::JoinHostPort(host, std::to_string(port));
  auto fail = [&](const std::string& cause) {
    return errors::Error::Wrap(errors::Error::New(cause), "socks connect tcp " + address_ + "->" + target);
  };
  auto ex = co_await asio::this_coro::executor;

  // Built before connecting, so an unusable host name fails without any network traffic.
  auto request = socks5::ConnectRequest(host, port);
  if (!request.ok()) co_return fail(request.error().Message());

  tcp::socket sock(ex);
  boost::system::error_code literal_ec;
  auto literal = asio::ip::make_address(host_, literal_ec);
  if (!literal_ec) {
    // The usual case, our own port on loopback: no lookup, which would
    // cost a hand-off to the resolver's thread and back on every dial.
    auto [cec] = co_await sock.async_connect(tcp::endpoint(literal, port_), kTuple);
    if (cec) co_return fail("dial tcp " + address_ + ": connect: " + cec.message());
  } else {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host_, std::to_string(port_), kTuple);
    if (rec) co_return fail("dial tcp " + address_ + ": " + rec.message());
    // Tries the resolved endpoints in turn until one accepts.
    auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kTuple);
    if (cec) co_return fail("dial tcp " + address_ + ": connect: " + cec.message());
  }

  // The request waits for the method reply: some servers read the greeting
  // into a buffer of its own and drop whatever follows it.
  std::string greeting = socks5::Greeting();
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(greeting), kTuple); ec)
    co_return fail(ec.message());
  // async_read completes when the buffer is full, so the size of 2 is what limits the read to the
  // method reply.
  std::string method(2, '\0');
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(method), kTuple); ec)
    co_return fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
  if (auto err = socks5::CheckMethodReply(method)) co_return fail(err.Message());

  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(*request), kTuple); ec)
    co_return fail(ec.message());
  std::string reply;
  // Starts empty and grows to what ParseReply asks for. For an IPv4 reply the size goes 0, 5, 10,
  // and the third pass ends the loop. Reading more than `need` would swallow the first bytes of
  // the tunnelled stream.
  for (;;) {
    auto parsed = socks5::ParseReply(reply);
    if (parsed.err) co_return fail(parsed.err.Message());
    if (parsed.need <= reply.size()) break;
    size_t have = reply.size();
    reply.resize(parsed.need);
    auto [ec, n] =
        co_await asio::async_read(sock, asio::buffer(reply.data() + have, parsed.need - have), kTuple);
    if (ec) co_return fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
  }
  // Success moves the open socket to the caller; on the failure returns above, its destructor
  // closes it.
  co_return std::move(sock);
}

}  // namespace proxies

// Socks5Dialer: the client side of RFC 1928 (no authentication, CONNECT)
// towards one SOCKS5 server, here the client's own port.
//
// Host names go to the server unresolved (address type 3); IPv4 and IPv6
// literals go as addresses (types 1 and 4). The wire pieces are plain
// functions without I/O, so they are tested and fuzzed on their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace proxies {

namespace socks5 {

// VER 5, one method: 0 (no authentication).
std::string Greeting();
// The server's method choice (exactly 2 bytes).
errors::Error CheckMethodReply(std::string_view reply);
// A CONNECT request for host:port; fails for an empty name or one longer
// than 255 bytes.
errors::Result<std::string> ConnectRequest(std::string_view host, uint16_t port);

// A parsed CONNECT reply.
struct Reply {
  uint8_t code = 0;   // 0 = succeeded
  std::string bound;  // the bound address as "host:port"
};

// Parses the reply at the start of `data`. `need` is the total size the
// reply takes: when it exceeds data.size() more bytes are needed and nothing
// else is set; otherwise either err or reply is set.
struct ReplyParse {
  size_t need = 0;
  errors::Error err;
  Reply reply;
};
ReplyParse ParseReply(std::string_view data);

// The RFC 1928 text of a reply code ("host unreachable").
std::string ReplyText(uint8_t code);

}  // namespace socks5

class Socks5Dialer {
 public:
  // `address` is the server's "host:port"; fails when it does not split.
  static errors::Result<Socks5Dialer> New(std::string address);

  // A TCP connection to host:port through the server. Errors read
  // "socks connect tcp <server>-><host:port>: <cause>".
  boost::asio::awaitable<errors::Result<boost::asio::ip::tcp::socket>> Dial(std::string host,
                                                                            uint16_t port) const;

  const std::string& Address() const { return address_; }

 private:
  Socks5Dialer(std::string address, std::string host, uint16_t port)
      : address_(std::move(address)), host_(std::move(host)), port_(port) {}
  std::string address_, host_;
  uint16_t port_ = 0;
};

}  // namespace proxies

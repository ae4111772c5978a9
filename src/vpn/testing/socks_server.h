// A small SOCKS5 server (no authentication, CONNECT and UDP ASSOCIATE) on
// 127.0.0.1 that stands in for the client's own port in stack tests. It
// notes every target it is asked for, connects TCP targets through a map
// (so fake addresses reach local test servers) and answers each UDP
// datagram itself with "echo:" and the payload, from the target it named.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vpn::testing {

class SocksServer {
 public:
  SocksServer();
  ~SocksServer();

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // "ip:port" asked for -> where to connect instead. Unmapped targets are
  // connected as asked. A target mapped to "refuse" gets reply code 5.
  void Map(const std::string& target, const std::string& to);

  std::vector<std::string> ConnectTargets();
  std::vector<std::string> UdpTargets();
  int Associations();

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

}  // namespace vpn::testing

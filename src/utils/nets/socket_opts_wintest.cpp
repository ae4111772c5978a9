/*
 * Checks both socket options against real loopback sockets: that a listener's port cannot be bound
 * a second time, and that a datagram to a dead port does not spoil the next receive.
 */
#include <winsock2.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "utils/nets/socket_opts.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

TEST(SocketOpts, AListenerKeepsItsPortFromAReusingBind) {
  asio::io_context io;
  tcp::acceptor first(io);
  boost::system::error_code ec;
  first.open(tcp::v4(), ec);
  ASSERT_FALSE(ec);
  nets::SetListenerAddressUse(first, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Port 0 lets the system pick a free one, which the second socket then asks for by
  // local_endpoint.
  first.bind({asio::ip::address_v4::loopback(), 0}, ec);
  ASSERT_FALSE(ec) << ec.message();
  first.listen(16, ec);
  ASSERT_FALSE(ec);

  // Another program asking to share the address must not get the port.
  tcp::acceptor second(io);
  // These two calls throw on failure, so ec below holds the result of the bind alone.
  second.open(tcp::v4());
  second.set_option(tcp::acceptor::reuse_address(true));
  second.bind(first.local_endpoint(), ec);
  EXPECT_TRUE(ec) << "a second socket bound the listener's port";
}

TEST(SocketOpts, AnUnreachablePeerDoesNotFailTheNextReceive) {
  asio::io_context io;
  udp::socket relay(io);
  relay.open(udp::v4());
  nets::IgnoreUnreachablePeers(relay);
  relay.bind({asio::ip::address_v4::loopback(), 0});

  // A port nobody listens on: the system answers "port unreachable".
  udp::endpoint gone;
  {
    // Closing this socket at the end of the block leaves a port number that was just free.
    udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
    gone = s.local_endpoint();
  }
  udp::socket peer(io, {asio::ip::address_v4::loopback(), 0});
  relay.send_to(asio::buffer("to nobody", 9), gone);
  // Gives the unreachable report time to arrive before the real datagram is sent.
  Sleep(100);
  peer.send_to(asio::buffer("hello", 5), relay.local_endpoint());

  char buf[16];
  udp::endpoint from;
  boost::system::error_code ec;
  // With reports left on, this receive could fail with the earlier send's error instead of
  // returning "hello".
  size_t n = relay.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "hello");
}

}  // namespace

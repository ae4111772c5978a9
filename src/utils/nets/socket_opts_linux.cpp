/*
 * POSIX side of the socket options: address reuse is set on the acceptor, with errors going to ec.
 */
#include "utils/nets/socket_opts.h"

namespace nets {

void SetListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

void IgnoreUnreachablePeers(boost::asio::ip::udp::socket&) {}

}  // namespace nets

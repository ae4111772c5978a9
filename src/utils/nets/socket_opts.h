// Socket options whose right form differs between the systems.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace nets {

// Call between open and bind. POSIX: SO_REUSEADDR, so a restart can bind a
// port whose old connections linger in TIME_WAIT. Windows: SO_EXCLUSIVEADDRUSE,
// because there SO_REUSEADDR would let another program bind the same port and
// take the connections meant for us (the shared port, the sign-in callback).
void SetListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Windows reports an ICMP "port unreachable" for an earlier datagram as a
// failed receive on the sending socket; for a socket that serves many peers
// that would stall all of them. Turns the report off; nothing to do on POSIX.
void IgnoreUnreachablePeers(boost::asio::ip::udp::socket& socket);

}  // namespace nets

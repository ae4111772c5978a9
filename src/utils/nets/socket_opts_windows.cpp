/*
 * Sets the Windows socket options through Winsock calls on asio's native handles.
 */
#include <winsock2.h>
#include <mswsock.h>

#include "utils/nets/socket_opts.h"

namespace nets {

void SetListenerAddressUse(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  BOOL on = TRUE;
  // ec is written only on failure, so the caller must pass it in clear.
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    ec.assign(::WSAGetLastError(), boost::system::system_category());
}

void IgnoreUnreachablePeers(boost::asio::ip::udp::socket& socket) {
  BOOL report = FALSE;
  // WSAIoctl needs this output count when no overlapped structure is given.
  DWORD bytes = 0;
  ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr,
             nullptr);
}

}  // namespace nets

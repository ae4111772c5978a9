/*
 * Sets IP_FREEBIND so that the acceptor can bind an address the machine does not hold yet; it must
 * run before the bind.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vpn/detail/listener.h"

namespace vpn::detail {

errors::Error AllowNonlocalBind(boost::asio::ip::tcp::acceptor& acceptor) {
  int one = 1;
  if (::setsockopt(acceptor.native_handle(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one) != 0)
    return errors::Error::New(std::string("set IP_FREEBIND: ") + std::strerror(errno));
  return {};
}

}  // namespace vpn::detail

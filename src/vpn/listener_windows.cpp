/*
 * Reports success without touching the acceptor, so callers need no platform branch.
 */
#include "vpn/detail/listener.h"

namespace vpn::detail {

errors::Error AllowNonlocalBind(boost::asio::ip::tcp::acceptor&) { return {}; }

}  // namespace vpn::detail

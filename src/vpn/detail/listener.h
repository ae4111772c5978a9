// The stack's listener sits on the adapter's address, which the adapter
// takes only after the stack is created (postStart). Where the system can,
// the socket may bind it before that.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "utils/errors/errors.h"

namespace vpn::detail {

// Linux: IP_FREEBIND, so the bind succeeds before the address exists.
// Windows: nothing; the owner has the stack bind once the address is there
// (Stack::Listen).
errors::Error AllowNonlocalBind(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace vpn::detail

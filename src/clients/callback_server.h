// The local listener of one browser sign-in: it answers every request on
// the callback route with the callback page, takes the first one's state
// and code as the sign-in's outcome, and then shuts down. Other paths get
// 404 and leave it running.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "utils/errors/errors.h"

namespace clients {

struct oauthResult {
  std::string code;
  errors::Error err;
};

// Serves on the acceptor until the outcome is known; `done` runs once with
// it ("登录回调验证失败" for a wrong state or an empty code, "监听登录回调失败:
// <cause>" when serving fails). Returns how many connections the server
// keeps a record of right now (for tests).
std::function<size_t()> StartCallbackServer(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                            std::string callbackPath, std::string state,
                                            std::function<void(oauthResult)> done);

}  // namespace clients

/*
 * Drives a system-proxy tool from a 0/1 flag under one mutex. The awaitable form hands the
 * blocking one to a single dedicated thread, and the caller's executor stays free meanwhile.
 */
#include "proxies/sys_proxy.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"

namespace proxies {

namespace asio = boost::asio;

namespace {

// Tool runs block on process launches; they get a thread of their own.
asio::thread_pool& toolThread() {
  static auto* pool = new asio::thread_pool(1);  // never destroyed, like the task pool
  return *pool;
}

}  // namespace

SysProxyMgr::SysProxyMgr(std::shared_ptr<ISysProxyTool> tool) : tool_(std::move(tool)) {}

errors::Error SysProxyMgr::ToggleBlocking(int port) {
  std::lock_guard lock(mu_);
  if (auto err = tool_->EnsurePresent("vyr")) return err;
  std::string address = SysProxyAddress(port);
  // State alone picks the direction, not the system's real setting: after a failed turn-on it is
  // 1, so the next call turns off.
  if (State.load() != 0) {
    State.store(0);
    logging::Info().Msg("sys proxy stop");
    if (auto err = tool_->TurnOff(address)) return err;
  } else {
    State.store(1);
    logging::Info().Msg("sys proxy start");
    if (auto err = tool_->TurnOn(address)) return err;
  }
  UpdatedEvent.Publish("update");
  return errors::Error();
}

asio::awaitable<errors::Error> SysProxyMgr::Toggle(int port) {
  // The lambda holds a bare this, so the manager must outlive the awaited call.
  co_return co_await asio::co_spawn(
      toolThread(), [this, port]() -> asio::awaitable<errors::Error> { co_return ToggleBlocking(port); },
      asio::use_awaitable);
}

}  // namespace proxies

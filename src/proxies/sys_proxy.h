// SysProxyMgr: the switch that points the user's system proxy at the local
// port (the dashboard's proxy mode).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "proxies/sys_proxy_tool.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"

namespace proxies {

class SysProxyMgr {
 public:
  // The platform's tool unless one is given (tests).
  explicit SysProxyMgr(std::shared_ptr<ISysProxyTool> tool = NewSysProxyTool());
  SysProxyMgr(const SysProxyMgr&) = delete;
  SysProxyMgr& operator=(const SysProxyMgr&) = delete;

  // 0 off, 1 on. Starts at 0 whatever the system says.
  std::atomic<int32_t> State{0};
  // "update" after every successful toggle.
  events::EventEmitter<std::string> UpdatedEvent;

  // Flips the system proxy for "localhost:<port>". The tool must be present
  // first (otherwise nothing changes); State flips before the tool runs, so a
  // failing run leaves it flipped and publishes nothing. Concurrent toggles
  // run one at a time, on a thread of their own (the tool runs processes).
  boost::asio::awaitable<errors::Error> Toggle(int port);
  // The same for callers outside the task pool.
  errors::Error ToggleBlocking(int port);

  int32_t GetState() const { return State.load(); }

 private:
  std::shared_ptr<ISysProxyTool> tool_;
  std::mutex mu_;
};

}  // namespace proxies

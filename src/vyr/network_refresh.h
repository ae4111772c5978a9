// NetworkRefresh: after an address change or a wake-up, the client does not
// wait for its connections to time out on a path that may be gone. The
// controller connection is replaced, the destinations stream opened again,
// the upstream DNS servers read again and the UDP flows dropped, all at once
// rather than after the next 15-59 s retry. A burst of changes (a DHCP
// renewal brings several) is handled once, shortly after its first event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/events/event_emitter.h"

namespace vyr {

struct RefreshActions {
  std::function<void()> reconnectController;
  std::function<void()> refreshRoutes;
  std::function<void()> dropUdpFlows;
  // May block (it asks the system); runs on a thread of its own.
  std::function<void()> rereadDns;
};

class NetworkRefresh : public std::enable_shared_from_this<NetworkRefresh> {
 public:
  // The wait between the first event of a burst and the actions.
  using Settle = std::function<boost::asio::awaitable<void>()>;

  // Follows both emitters until Stop.
  static std::shared_ptr<NetworkRefresh> Start(
      RefreshActions actions, events::EventEmitter<bool>& networkChanged, events::EventEmitter<bool>& resumed,
      std::chrono::milliseconds settle = std::chrono::milliseconds(100));
  static std::shared_ptr<NetworkRefresh> Start(RefreshActions actions, events::EventEmitter<bool>& networkChanged,
                                               events::EventEmitter<bool>& resumed, Settle settle);
  void Stop();

  // What the events do; `reason` goes to the log.
  void Trigger(std::string reason);
  // Times the actions have run.
  int Runs() const { return runs_.load(); }

 private:
  NetworkRefresh(RefreshActions actions, Settle settle);
  void run(const std::string& reason);

  RefreshActions actions_;
  Settle settle_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> runs_{0};
  std::mutex mu_;
  std::vector<std::function<void()>> unsubscribe_;
};

}  // namespace vyr

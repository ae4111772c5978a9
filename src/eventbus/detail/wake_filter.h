// Which sleep signals from the system bus count as a wake-up. Any client of
// the bus may send a signal of logind's shape straight to our connection, and
// sd-bus cannot tell on its own whether a well-known sender name in a match
// was the real one, so the listener keeps the name's owner itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace eventbus::detail {

class WakeFilter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // A wake-up refreshes the controller session, the destinations and the DNS
  // servers: at most one round per this gap, however many signals come.
  static constexpr std::chrono::seconds kMinGap{5};

  // now: the time source (the steady clock when empty).
  explicit WakeFilter(Clock now = nullptr);

  // The unique name that owns org.freedesktop.login1 now; empty while nobody
  // does. Taken from GetNameOwner and from the bus's own NameOwnerChanged.
  void SetOwner(std::string unique);
  const std::string& Owner() const { return owner_; }

  // Whether PrepareForSleep(sleeping) from sender to destination (empty for a
  // broadcast) is a wake-up to announce: only logind's current owner, only a
  // broadcast, only the wake-up half, and only once per kMinGap.
  bool Accept(std::string_view sender, std::string_view destination, bool sleeping);

 private:
  Clock now_;
  std::string owner_;
  bool announced_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace eventbus::detail

/*
 * Lets a sleep signal through only as a wake-up broadcast from the current owner, at least kMinGap
 * after the last accepted one; while no owner is set, nothing passes.
 */
#include "eventbus/detail/wake_filter.h"

namespace eventbus::detail {

WakeFilter::WakeFilter(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void WakeFilter::SetOwner(std::string unique) { owner_ = std::move(unique); }

bool WakeFilter::Accept(std::string_view sender, std::string_view destination, bool sleeping) {
  if (sleeping || owner_.empty() || sender != owner_ || !destination.empty()) return false;
  const auto now = now_();
  if (announced_ && now - last_ < kMinGap) return false;
  announced_ = true;
  last_ = now;
  return true;
}

}  // namespace eventbus::detail

#include "vpn/dns_ids.h"

#include <algorithm>
#include <iterator>

namespace vpn {

DnsIds::DnsIds(std::chrono::milliseconds life, size_t maxPending)
    : life_(life), max_(std::clamp<size_t>(maxPending, 1, 65535)) {}

std::optional<uint16_t> DnsIds::Assign(packet::Endpoint app, uint16_t id, TimePoint now) {
  if (pending_.size() >= max_) {
    expire(now);
    if (pending_.size() >= max_) return std::nullopt;
  }
  // Fewer than 65536 are taken, so a free or stale one turns up; the
  // counter makes a just-answered ID the last to come round again.
  for (;;) {
    const uint16_t ours = next_++;
    auto [it, fresh] = pending_.try_emplace(ours, Query{app, id, now});
    if (fresh) return ours;
    if (now - it->second.sent >= life_) {
      it->second = Query{app, id, now};
      return ours;
    }
  }
}

std::optional<DnsIds::Query> DnsIds::Answer(uint16_t ours) {
  auto it = pending_.find(ours);
  if (it == pending_.end()) return std::nullopt;
  Query q = it->second;
  pending_.erase(it);
  return q;
}

void DnsIds::expire(TimePoint now) {
  std::erase_if(pending_, [&](const auto& e) { return now - e.second.sent >= life_; });
}

}  // namespace vpn

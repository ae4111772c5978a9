/*
 * Tracks down gateways in one map and already reported outages in a set, both under one mutex.
 * Record opens an outage with a fresh token, Watch hands that token to one checker, and NextCheck
 * and RecordCheck use it to tell this outage from a later one. Any answer ends the outage through
 * up.
 */
#include "tunnel/gateway_health.h"

#include <algorithm>

namespace tunnel {

GatewayHealth::GatewayHealth() : GatewayHealth(Backoff{}) {}

GatewayHealth::GatewayHealth(Backoff backoff) : backoff_(backoff) {}

// The partition is stable: with a down, {a, b, c} becomes {b, c, a}.
std::vector<std::string> GatewayHealth::Order(const std::vector<std::string>& preferred) const {
  std::vector<std::string> out = preferred;
  std::lock_guard lock(mu_);
  if (down_.empty()) return out;
  std::stable_partition(out.begin(), out.end(), [this](const std::string& g) { return !down_.contains(g); });
  return out;
}

GatewayHealth::Change GatewayHealth::up(const std::string& gateway) {
  if (down_.erase(gateway) == 0) return Change::None;
  // Forgetting each reported set that holds this gateway lets NewOutage report it again. The
  // binary search relies on the sets being stored sorted.
  std::erase_if(reported_, [&](const std::vector<std::string>& set) {
    return std::binary_search(set.begin(), set.end(), gateway);
  });
  return Change::Up;
}

GatewayHealth::Change GatewayHealth::Record(const std::string& gateway, Outcome outcome, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (outcome != Outcome::Failed) return up(gateway);
  // A gateway already down keeps its back-off: connections that still try
  // it (every other one being down too) do not push its check further away.
  auto [it, added] = down_.try_emplace(gateway);
  if (!added) return Change::None;
  it->second.backoff = backoff_.First;
  it->second.checkAt = now + backoff_.First;
  it->second.token = nextToken_++;
  return Change::Down;
}

GatewayHealth::Change GatewayHealth::RecordCheck(const std::string& gateway, uint64_t token, bool answered,
                                                 Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The token is not compared here: an answer shows the gateway is up, whichever outage the check
  // began in.
  if (answered) return up(gateway);
  auto it = down_.find(gateway);
  if (it == down_.end() || it->second.token != token) return Change::None;  // that outage is over
  // With the default bounds the delays run 5, 10, 20, 40, 80 and then 120 s, since 160 exceeds
  // Max.
  it->second.backoff = std::min(it->second.backoff * 2, backoff_.Max);
  it->second.checkAt = now + it->second.backoff;
  return Change::None;
}

uint64_t GatewayHealth::Watch(const std::string& gateway) {
  std::lock_guard lock(mu_);
  auto it = down_.find(gateway);
  if (it == down_.end() || it->second.watched) return 0;
  // Stays set until the entry is erased, so a later outage can be watched anew.
  it->second.watched = true;
  return it->second.token;
}

std::optional<GatewayHealth::Clock::time_point> GatewayHealth::NextCheck(const std::string& gateway,
                                                                         uint64_t token) const {
  std::lock_guard lock(mu_);
  auto it = down_.find(gateway);
  if (it == down_.end() || it->second.token != token) return std::nullopt;
  return it->second.checkAt;
}

bool GatewayHealth::IsDown(const std::string& gateway) const {
  std::lock_guard lock(mu_);
  return down_.contains(gateway);
}

std::vector<std::string> GatewayHealth::Down() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [g, e] : down_) out.push_back(g);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool GatewayHealth::NewOutage(const std::vector<std::string>& gateways) {
  if (gateways.empty()) return false;
  auto set = gateways;
  std::sort(set.begin(), set.end());
  // Sorted and without duplicates, {b, a, b} and {a, b} count as the same outage.
  set.erase(std::unique(set.begin(), set.end()), set.end());
  std::lock_guard lock(mu_);
  for (const auto& g : set) {
    if (!down_.contains(g)) return false;
  }
  return reported_.insert(std::move(set)).second;
}

void GatewayHealth::Reset() {
  std::lock_guard lock(mu_);
  // nextToken_ is not reset, so a token from before cannot match a later outage.
  down_.clear();
  reported_.clear();
}

}  // namespace tunnel

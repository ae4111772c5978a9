// GatewayHealth: which gateways failed lately, by address, shared by every
// destination that names the address. A gateway that failed for a reason of
// its own is down for a back-off; new connections then try the gateways that
// are up first, and the down ones after them (in preference order among
// each), so that a destination whose gateways are all down is still tried
// rather than failed without a try. When a back-off ends, a check (a TLS
// handshake, made by the caller) either brings the gateway up or doubles its
// back-off, up to a bound.
//
// No I/O and no clock of its own: callers pass the time. Held in memory
// only. Safe for use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tunnel {

class GatewayHealth {
 public:
  using Clock = std::chrono::steady_clock;

  struct Backoff {
    Clock::duration First = std::chrono::seconds(5);
    Clock::duration Max = std::chrono::minutes(2);
  };

  // How a connection's exchange with a gateway ended. A refused ticket is
  // the session's failure, not the gateway's: the gateway answered.
  enum class Outcome { Answered, TicketRefused, Failed };
  // What a record changed, for the caller's log and announcements.
  enum class Change { None, Down, Up };

  GatewayHealth();
  explicit GatewayHealth(Backoff backoff);

  // `preferred` (the route's order) with the gateways that are up first.
  std::vector<std::string> Order(const std::vector<std::string>& preferred) const;

  Change Record(const std::string& gateway, Outcome outcome, Clock::time_point now);
  // The result of a background check by the watcher holding `token` (see
  // Watch): an answer brings the gateway up; otherwise its back-off doubles
  // from now, unless the outage the check belonged to is over.
  Change RecordCheck(const std::string& gateway, uint64_t token, bool answered, Clock::time_point now);

  // Makes the caller the one checker of a down gateway: a non-zero token
  // while no other caller holds this outage's checks, else 0.
  uint64_t Watch(const std::string& gateway);
  // When the watcher holding `token` checks next; none once the gateway is
  // up again or another outage of it began (the watcher then ends).
  std::optional<Clock::time_point> NextCheck(const std::string& gateway, uint64_t token) const;

  bool IsDown(const std::string& gateway) const;
  // The down gateways, sorted.
  std::vector<std::string> Down() const;

  // True once per outage of a set of gateways (a destination's): when all of
  // them are down and the outage was not reported yet. The outage ends when
  // one of them is up again.
  bool NewOutage(const std::vector<std::string>& gateways);

  // Forgets everything (a sign-out); watchers end at their next look.
  void Reset();

 private:
  struct Entry {
    Clock::duration backoff{};
    Clock::time_point checkAt{};
    uint64_t token = 0;  // this outage's id
    bool watched = false;
  };
  // Called with mu_ held.
  Change up(const std::string& gateway);

  const Backoff backoff_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> down_;
  std::set<std::vector<std::string>> reported_;  // each sorted
  uint64_t nextToken_ = 1;
};

}  // namespace tunnel

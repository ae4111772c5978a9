// DnsIds: the query IDs of DNS requests that several applications send
// through one socket. Each request gets an ID of ours for the way to the
// server, so that two applications that happen to pick the same ID still
// get their own answers; the answer's ID leads back to the application and
// the ID it chose. An engine without I/O: time is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "vpn/nat.h"

namespace vpn {

class DnsIds {
 public:
  struct Query {
    packet::Endpoint app;  // where the answer goes
    uint16_t id = 0;       // the ID the application chose
    TimePoint sent{};
  };

  // `life`: how long a request waits for its answer before its ID may be
  // reused; `maxPending`: requests waiting at once (at most 65535).
  DnsIds(std::chrono::milliseconds life, size_t maxPending);

  // Our ID for a request of `app` with ID `id`; nullopt when maxPending
  // requests still wait for their answers (the request is dropped, as a full
  // socket buffer would drop it).
  std::optional<uint16_t> Assign(packet::Endpoint app, uint16_t id, TimePoint now);
  // The request an answer with our ID belongs to; it is forgotten, so a
  // second answer to the same request finds nothing.
  std::optional<Query> Answer(uint16_t ours);

  size_t Pending() const { return pending_.size(); }

 private:
  void expire(TimePoint now);

  std::chrono::milliseconds life_;
  size_t max_;
  uint16_t next_ = 0;
  std::unordered_map<uint16_t, Query> pending_;
};

}  // namespace vpn

// The local server's answer rules, without I/O: given one datagram and a way
// to look a name up, decide whether to answer from memory, forward the
// request upstream, or drop it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dns/message.h"

namespace dns {

inline constexpr uint32_t kManagedTtl = 86400;

// What the router says about a name (without trailing dots).
struct NameInfo {
  bool managed = false;  // the name is a destination reached through a gateway
  // Its fake address when that is IPv4; a managed name without one has no A record.
  std::optional<std::array<uint8_t, 4>> a;
};
using Lookup = std::function<NameInfo(std::string_view name)>;

enum class Verdict {
  kDrop,     // not a request (too short, or a response): send nothing
  kReply,    // send `reply`
  kForward,  // send the datagram upstream unchanged; `reply` (SERVFAIL) is the answer when that fails
};

// Decides for one datagram. `req` is scratch space (reused between calls);
// after kForward, req.name holds the question's name. `reply` never grows
// past the datagram's size unless it answers a managed name.
Verdict HandleRequest(std::span<const uint8_t> datagram, const Lookup& lookup, Request& req,
                      std::vector<uint8_t>& reply);

}  // namespace dns

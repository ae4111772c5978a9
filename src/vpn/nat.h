// NatTable: the address translation that hands every TCP connection
// arriving on the TUN device to the operating system's own TCP stack and
// from there to our listener.
//
// The adapter holds the fake local address A and our listener sits on A:P.
// A segment from S:sp to D:dp finds or opens the entry (S, sp, D, dp) with a
// NAT port N and is rewritten to go from the spare address B, port N, to
// A:P; the kernel completes the handshake with the listener, whose accept
// gives B:N back, and N the original flow. A segment from A:P to B:N is a
// reply and is rewritten to go from D:dp to S:sp. Replies are told apart by
// source A, source port P and destination B all together, so a destination
// that happens to be B is still a connection of its own.
//
// The table is a plain class driven by packets and a clock passed in: it
// never touches a file descriptor and is not synchronised (the stack holds a
// lock around it). It is bounded: at most `maxEntries` entries, and ports
// come back only after their cool-down, so a flood of SYNs finds a full table
// and is dropped rather than growing anything; each such SYN costs a look at
// the soonest deadline and at the next free port, never a walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "vpn/packet.h"

namespace vpn {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// One transport flow as the application sent it.
struct FlowKey {
  packet::Endpoint src, dst;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t a = static_cast<uint64_t>(k.src.addr) << 32 | k.dst.addr;
    uint64_t b = static_cast<uint64_t>(k.src.port) << 16 | k.dst.port;
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

struct NatConfig {
  uint32_t local = 0;       // A, the listener's address (host byte order)
  uint16_t listenPort = 0;  // P
  uint32_t spare = 0;       // B, a non-local address routed into the device
  uint16_t firstPort = 10000;
  uint16_t lastPort = 65535;
  // A NAT port is not handed out again sooner than this after its entry
  // ended: at least the system's TIME_WAIT (60 s on Linux, 120 s on
  // Windows), or new connections stall on the listener's old socket. Only
  // the side that closes first waits in TIME_WAIT, so a port whose
  // connection ended with a RST, or whose listener side closed only after
  // it had taken the application's FIN, comes back at once.
  std::chrono::seconds coolDown{60};
  size_t maxEntries = 16384;
  // An entry whose handshake never reached the listener.
  std::chrono::seconds synTimeout{30};
  // After FIN both ways: time for the last ACK.
  std::chrono::seconds finLinger{4};
  // After a RST either way: time for segments already under way.
  std::chrono::seconds rstLinger{2};
  // After the relay ended without a closing exchange seen (the listener's
  // side gave up, or the application vanished).
  std::chrono::seconds closedTimeout{90};
};

// What the stack does with one TCP segment read from the device.
struct NatVerdict {
  enum Action {
    kForward,  // the packet was rewritten in place: write it back into the device
    kDrop,
    kReset,  // write the RST built into the caller's buffer (resetLength bytes)
  };
  Action action = kDrop;
  size_t resetLength = 0;
  // Relays whose entries this segment replaced or ended: abort their
  // accepted sockets.
  std::vector<uint64_t> aborts;
};

struct NatStats {
  uint64_t created = 0;
  uint64_t resets = 0;        // RSTs answered to segments without an entry
  uint64_t dropped = 0;       // segments dropped (no entry for a reply, full table, no port)
  uint64_t tableFull = 0;     // SYNs refused because the table was full
  uint64_t portsExhausted = 0;
  uint64_t quickReuse = 0;  // ports freed without cool-down
  // Entries looked at by expiry: only those whose time is up, plus one per
  // sweep that finds none, so a SYN flood on a full table costs no walk.
  uint64_t expiryChecks = 0;
};

class NatTable {
 public:
  explicit NatTable(NatConfig config);

  // A TCP segment read from the device.
  NatVerdict Translate(packet::TcpPacket& p, TimePoint now, std::span<uint8_t> resetOut);

  // The listener accepted a connection from peer:port. When the peer is B
  // and the port belongs to an entry whose handshake reached the listener
  // and that no relay holds yet, returns the original flow and the entry's
  // id and the entry then lives as long as its relay; otherwise nullopt and
  // the caller rejects the connection.
  struct Accepted {
    FlowKey key;
    uint64_t id = 0;
  };
  std::optional<Accepted> Accept(uint32_t peer, uint16_t port, TimePoint now);

  // The relay of entry `id` ended (its accepted socket is closed).
  void RelayClosed(uint64_t id, TimePoint now);

  // Ends every entry whose time is up, putting its port into cool-down.
  // Returns the ids of relays still running on ended entries, to abort.
  // Costs the ended entries only: entries are kept in deadline order.
  std::vector<uint64_t> Expire(TimePoint now);

  size_t Size() const { return byPort_.size(); }
  const NatStats& Stats() const { return stats_; }
  const NatConfig& Config() const { return config_; }

  // For tests: the port of the live entry of a flow.
  std::optional<uint16_t> PortOf(const FlowKey& key) const;

 private:
  struct Entry {
    FlowKey key;
    uint64_t id = 0;
    uint16_t port = 0;
    uint32_t isn = 0;
    bool synAcked = false;
    bool accepted = false;
    bool relayClosed = false;
    bool finFromApp = false;
    bool finFromListener = false;
    bool reset = false;
    bool retired = false;  // replaced by a new connection on the same flow; replies are dropped
    // The listener's socket ends without TIME_WAIT: a RST either way, or
    // its FIN acknowledged the application's.
    bool noTimeWait = false;
    uint32_t appFinAck = 0;  // the acknowledgement number that takes the application's FIN
    TimePoint deadline;
  };

  bool isReply(const packet::TcpPacket& p) const;
  NatVerdict fromApp(packet::TcpPacket& p, TimePoint now, std::span<uint8_t> resetOut);
  NatVerdict fromListener(packet::TcpPacket& p, TimePoint now);
  std::optional<uint16_t> allocatePort(TimePoint now);
  // Takes the entry off its flow so that a new connection can use it.
  std::optional<uint64_t> retire(Entry& e, TimePoint now);
  void shorten(Entry& e, TimePoint deadline);
  void setDeadline(Entry& e, TimePoint deadline);
  NatVerdict reset(const packet::TcpPacket& p, std::span<uint8_t> resetOut);

  NatConfig config_;
  std::unordered_map<uint16_t, Entry> byPort_;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> byKey_;
  std::unordered_map<uint64_t, uint16_t> byId_;
  std::set<std::pair<TimePoint, uint16_t>> byDeadline_;  // every entry, soonest first
  // Ports to hand out, longest free first; ports in cool-down wait in
  // cooling_ in the order their cool-down ends (it is the same length for
  // all, and time only goes forward).
  std::deque<uint16_t> free_;
  std::deque<std::pair<TimePoint, uint16_t>> cooling_;
  uint64_t nextId_ = 1;
  NatStats stats_;
};

}  // namespace vpn

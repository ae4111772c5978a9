/*
 * Keeps one entry per NAT port, with indexes by flow, id and deadline that all lead to that port.
 * A segment is sorted by direction, finds or opens its entry, updates the closing state and is
 * rewritten in place. Accept and RelayClosed bring in the relay's side of the story. Expire alone
 * removes entries and gives up their ports, so a replaced entry keeps its port, and its place in
 * the count, until its linger ends.
 */
#include "vpn/nat.h"

#include <algorithm>

namespace vpn {

using packet::kAck;
using packet::kFin;
using packet::kRst;
using packet::kSyn;

NatTable::NatTable(NatConfig config) : config_(config) {
  if (config_.lastPort < config_.firstPort) config_.lastPort = config_.firstPort;
  // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and the loop would
  // never end.
  for (uint32_t p = config_.firstPort; p <= config_.lastPort; ++p) free_.push_back(static_cast<uint16_t>(p));
}

bool NatTable::isReply(const packet::TcpPacket& p) const {
  return p.ip.Src() == config_.local && p.tcp.SrcPort() == config_.listenPort && p.ip.Dst() == config_.spare;
}

NatVerdict NatTable::Translate(packet::TcpPacket& p, TimePoint now, std::span<uint8_t> resetOut) {
  if (isReply(p)) return fromListener(p, now);
  return fromApp(p, now, resetOut);
}

NatVerdict NatTable::reset(const packet::TcpPacket& p, std::span<uint8_t> resetOut) {
  NatVerdict v;
  // A RST is never answered, or two ends could volley them forever.
  if (p.tcp.Has(kRst)) {
    ++stats_.dropped;
    return v;
  }
  v.resetLength = packet::BuildReset(resetOut, p);
  if (v.resetLength == 0) {
    ++stats_.dropped;
    return v;
  }
  ++stats_.resets;
  v.action = NatVerdict::kReset;
  return v;
}

NatVerdict NatTable::fromApp(packet::TcpPacket& p, TimePoint now, std::span<uint8_t> resetOut) {
  NatVerdict v;
  const FlowKey key{p.Src(), p.Dst()};
  // Our own addresses are never a destination of a captured connection: B
  // would make the translation ambiguous, and A never reaches the device.
  if (key.dst.addr == config_.spare || key.dst.addr == config_.local) return reset(p, resetOut);

  auto found = byKey_.find(key);
  // at() finds its entry because retire and Expire take the flow out of byKey_ before the port's
  // entry is removed.
  Entry* e = found == byKey_.end() ? nullptr : &byPort_.at(found->second);
  const bool opening = p.tcp.Has(kSyn) && !p.tcp.Has(kAck);
  if (opening && e != nullptr) {
    // Applications reuse 4-tuples: a SYN after FIN or RST, or with another
    // initial sequence number, is a new connection. The same ISN is a
    // retransmission of the SYN that made the entry.
    if (e->finFromApp || e->finFromListener || e->reset || e->isn != p.tcp.Seq()) {
      // The old connection keeps its own port while it lingers, so the new one below needs a
      // second entry and a second port.
      if (auto id = retire(*e, now)) v.aborts.push_back(*id);
      e = nullptr;
    }
  }
  if (e == nullptr) {
    if (!opening) return reset(p, resetOut);
    // Expiry runs here only when the table is full; entries whose time is up may then make room
    // for this SYN.
    if (byPort_.size() >= config_.maxEntries) {
      auto ended = Expire(now);
      v.aborts.insert(v.aborts.end(), ended.begin(), ended.end());
    }
    if (byPort_.size() >= config_.maxEntries) {
      ++stats_.tableFull;
      ++stats_.dropped;
      return v;
    }
    auto port = allocatePort(now);
    if (!port) {
      ++stats_.portsExhausted;
      ++stats_.dropped;
      return v;
    }
    Entry fresh;
    fresh.key = key;
    fresh.id = nextId_++;
    fresh.port = *port;
    fresh.isn = p.tcp.Seq();
    fresh.deadline = now + config_.synTimeout;
    // The entry goes into all four containers together, since Expire and setDeadline rely on
    // finding it in each. The pointer taken below stays valid because unordered_map does not move
    // its elements.
    auto [it, _] = byPort_.emplace(*port, fresh);
    byKey_[key] = *port;
    byId_[fresh.id] = *port;
    byDeadline_.emplace(fresh.deadline, *port);
    e = &it->second;
    ++stats_.created;
  }

  if (p.tcp.Has(kRst)) {
    e->reset = true;
    e->noTimeWait = true;
    shorten(*e, now + config_.rstLinger);
  } else if (p.tcp.Has(kFin)) {
    // A FIN takes one sequence number after the payload: sequence 1000 with 20 bytes gives 1021.
    // Unsigned arithmetic wraps as TCP sequence numbers do.
    if (!e->finFromApp) e->appFinAck = p.tcp.Seq() + static_cast<uint32_t>(p.tcp.PayloadLength()) + 1;
    e->finFromApp = true;
    if (e->finFromListener) shorten(*e, now + config_.finLinger);
  }
  packet::RewriteTcp(p, {config_.spare, e->port}, {config_.local, config_.listenPort});
  v.action = NatVerdict::kForward;
  return v;
}

NatVerdict NatTable::fromListener(packet::TcpPacket& p, TimePoint now) {
  NatVerdict v;
  auto it = byPort_.find(p.tcp.DstPort());
  // A retired entry's flow may already belong to a new connection, which must not receive segments
  // from the old listener socket.
  if (it == byPort_.end() || it->second.retired) {
    ++stats_.dropped;
    return v;
  }
  Entry& e = it->second;
  if (p.tcp.Has(kSyn) && p.tcp.Has(kAck)) e.synAcked = true;
  if (p.tcp.Has(kRst)) {
    e.reset = true;
    e.noTimeWait = true;
    shorten(e, now + config_.rstLinger);
  } else if (p.tcp.Has(kFin)) {
    // A FIN that acknowledges the application's FIN was sent from
    // CLOSE_WAIT: the listener's socket goes through LAST_ACK, not TIME_WAIT.
    if (!e.finFromListener && e.finFromApp && p.tcp.Has(kAck) && p.tcp.AckNum() == e.appFinAck)
      e.noTimeWait = true;
    e.finFromListener = true;
    if (e.finFromApp) shorten(e, now + config_.finLinger);
  }
  packet::RewriteTcp(p, e.key.dst, e.key.src);
  v.action = NatVerdict::kForward;
  return v;
}

std::optional<NatTable::Accepted> NatTable::Accept(uint32_t peer, uint16_t port, TimePoint now) {
  (void)now;
  if (peer != config_.spare) return std::nullopt;
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.retired || e.accepted || e.reset) return std::nullopt;
  e.accepted = true;
  // Lives as long as its relay, unless a closing exchange shortens it.
  if (!e.finFromApp || !e.finFromListener) setDeadline(e, TimePoint::max());
  return Accepted{e.key, e.id};
}

void NatTable::RelayClosed(uint64_t id, TimePoint now) {
  auto idIt = byId_.find(id);
  if (idIt == byId_.end()) return;
  Entry& e = byPort_.at(idIt->second);
  e.relayClosed = true;
  shorten(e, now + config_.closedTimeout);
}

std::vector<uint64_t> NatTable::Expire(TimePoint now) {
  std::vector<uint64_t> aborts;
  while (!byDeadline_.empty()) {
    ++stats_.expiryChecks;
    auto first = byDeadline_.begin();
    if (first->first > now) break;
    auto it = byPort_.find(first->second);
    byDeadline_.erase(first);
    Entry& e = it->second;
    // An accepted entry whose relay has not reported its end still has a socket open, so its id
    // goes back to the caller.
    if (e.accepted && !e.relayClosed) aborts.push_back(e.id);
    if (!e.retired) {
      auto k = byKey_.find(e.key);
      if (k != byKey_.end() && k->second == e.port) byKey_.erase(k);
    }
    byId_.erase(e.id);
    // An entry that simply timed out may have left anything behind.
    if (e.noTimeWait && (e.reset || (e.finFromApp && e.finFromListener))) {
      free_.push_back(e.port);
      ++stats_.quickReuse;
    } else {
      cooling_.emplace_back(now + config_.coolDown, e.port);
    }
    byPort_.erase(it);
  }
  return aborts;
}

std::optional<uint16_t> NatTable::PortOf(const FlowKey& key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint16_t> NatTable::allocatePort(TimePoint now) {
  // A port that began a 60-second cool-down at second 100 joins free_ on the first allocation at
  // second 160 or later. It goes to the back, behind ports that have been free longer.
  while (!cooling_.empty() && cooling_.front().first <= now) {
    free_.push_back(cooling_.front().second);
    cooling_.pop_front();
  }
  if (free_.empty()) return std::nullopt;
  uint16_t port = free_.front();
  free_.pop_front();
  return port;
}

std::optional<uint64_t> NatTable::retire(Entry& e, TimePoint now) {
  auto k = byKey_.find(e.key);
  if (k != byKey_.end() && k->second == e.port) byKey_.erase(k);
  e.retired = true;
  shorten(e, now + config_.rstLinger);
  if (e.accepted && !e.relayClosed) return e.id;
  return std::nullopt;
}

// Deadlines only move closer here. A RST at second 10 with a linger of 2 sets 12; a RelayClosed at
// 11 asks for 101 and changes nothing.
void NatTable::shorten(Entry& e, TimePoint deadline) {
  if (deadline < e.deadline) setDeadline(e, deadline);
}

void NatTable::setDeadline(Entry& e, TimePoint deadline) {
  // The set is keyed by the deadline, so the old pair must go before e.deadline changes; otherwise
  // the erase would miss it and Expire would later follow a stale pair.
  byDeadline_.erase({e.deadline, e.port});
  e.deadline = deadline;
  byDeadline_.emplace(deadline, e.port);
}

}  // namespace vpn

/*
 * Turns IP packets read from a tun device into TCP connections and UDP flows for a
 * TransportHandler. One device thread classifies packets: TCP goes through a NAT that steers it to
 * a local listener, whose accept loop matches each connection to its NAT entry, while UDP goes
 * into per-flow queues or to the DNS paths. StackCore holds the shared state behind three mutexes,
 * for the NAT, the flows and the relays, and no method holds two of them at once. Work tokens held
 * by loops, connections and flows let Close wait until they have ended.
 */
#include "vpn/stack.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "logging/log.h"
#include "utils/runtime/runtime.h"
#include "vpn/detail/listener.h"
#include "vpn/dns_forward.h"
#include "vpn/flow_table.h"
#include "vpn/packet.h"

namespace vpn {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Makes awaited operations return their error code as a value in a tuple instead of throwing, so
// the loops below can test it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool Deliverable(const asio::ip::address_v4& a) {
  const uint32_t v = a.to_uint();
  if (v == 0) return false;                             // unspecified
  if ((v >> 24) == 127) return false;                   // loopback
  if ((v >> 28) == 0xe) return false;                   // multicast 224.0.0.0/4
  if ((v >> 16) == ((169u << 8) | 254u)) return false;  // link-local 169.254.0.0/16
  if (v == 0xffffffff) return false;                    // limited broadcast
  return true;
}

// ---- BufferPool -------------------------------------------------------------

BufferPool::Buffer BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Allocated outside the lock. The bytes are not initialised, and a recycled buffer still holds
  // its old contents, so callers must write before they read.
  return Buffer(new uint8_t[kSize]);
}

// Keeps at most 32 idle buffers; a further one is freed when b goes out of scope. A null buffer is
// ignored, so Get never hands one out from the list.
void BufferPool::Put(Buffer b) {
  if (!b) return;
  std::lock_guard lock(mu_);
  if (free_.size() < 32) free_.push_back(std::move(b));
}

namespace detail {

using Datagrams =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<uint8_t>)>;

// Counts the stack's live work (loops, connections, flows) so that Close
// can wait until all of it has ended. Tokens keep the group alive.
class WorkGroup : public std::enable_shared_from_this<WorkGroup> {
 public:
  std::shared_ptr<void> Token() {
    add(1);
    // The pointer is null but the deleter still runs when the last copy goes, and that lowers the
    // count. Such a token tests false as a bool, so test its use_count if you must.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->add(-1); });
  }

  // Returns false if work is still running when the limit passes.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ == 0; });
  }

 private:
  void add(int d) {
    std::lock_guard lock(mu_);
    n_ += d;
    if (n_ == 0) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

inline uint64_t destinationKey(const FlowKey& k) {
  return static_cast<uint64_t>(k.dst.addr) << 16 | k.dst.port;
}

// State shared by the device thread, the listener's strand and whatever threads run the relays and
// flows. Methods that lock a mutex do their callbacks, closes and device writes after releasing
// it, because these can come back and lock it again.
struct StackCore : std::enable_shared_from_this<StackCore> {
  StackCore(std::shared_ptr<Device> d, std::shared_ptr<TransportHandler> h, StackOptions o)
      : device(std::move(d)),
        handler(std::move(h)),
        opts(std::move(o)),
        strand(asio::make_strand(runtime::Context())),
        acceptor(strand),
        sweepTimer(strand),
        flows(opts.maxUdpFlows) {}

  void deviceLoop();
  // `header`: the size of the offload header in front of p, 0 without.
  void onTcp(packet::TcpPacket& p, std::span<uint8_t> rst, size_t header);
  void onUdp(const packet::UdpPacket& u);
  // Answers a query to the fake DNS address with opts.answerDns; false
  // when that leaves it to the server.
  bool answerDns(packet::Endpoint app, std::span<const uint8_t> query);
  errors::Error bindListener();
  static asio::awaitable<void> acceptLoop(std::shared_ptr<StackCore> self);
  static asio::awaitable<void> sweepLoop(std::shared_ptr<StackCore> self);
  void abortRelays(const std::vector<uint64_t>& ids);
  void relayClosed(uint64_t id, const FlowKey& key);
  void startRelay(tcp::socket sock, const NatTable::Accepted& accepted);
  void resetCaptured(tcp::socket& sock, uint64_t id);
  void expireParked(Clock::time_point now);
  void flowClosed(const FlowKey& key, const std::shared_ptr<FlowState>& state);
  void forgetFlow(const FlowKey& key);  // under flowsMu
  // Addresses listed here are exempt from the per-destination limits of both TCP and UDP, though
  // their connections are still counted.
  bool unlimited(uint32_t addr) const {
    for (const auto& a : opts.unlimited) {
      if (a.to_uint() == addr) return true;
    }
    return false;
  }

  std::shared_ptr<Device> device;
  std::shared_ptr<TransportHandler> handler;
  StackOptions opts;
  uint32_t local = 0, spare = 0;

  asio::strand<asio::io_context::executor_type> strand;  // the listener and the sweep
  tcp::acceptor acceptor;
  bool listening = false;  // the creating thread's: acceptor bound and served
  asio::steady_timer sweepTimer;
  // Stays 0 until bindListener succeeds; atomic because ListenPort reads it without a lock.
  std::atomic<uint16_t> port{0};

  std::mutex natMu;
  std::optional<NatTable> nat;  // once the listener is bound

  std::mutex flowsMu;
  FlowTable<std::shared_ptr<FlowState>> flows;
  std::unordered_map<uint64_t, size_t> flowsPerDestination;

  std::mutex relaysMu;
  // Weak references, so the table never keeps a connection alive; relayClosed removes the entry
  // when the connection is destroyed.
  std::unordered_map<uint64_t, std::weak_ptr<TcpConn>> relays;
  std::unordered_map<uint64_t, size_t> perDestination;  // by address << 16 | port
  struct Parked {
    tcp::socket sock;
    NatTable::Accepted accepted;
    Clock::time_point since;
  };
  std::unordered_map<uint64_t, std::deque<Parked>> parked;  // same key, oldest first

  std::shared_ptr<DnsForward> dnsForward;  // set before the device loop starts
  uint32_t dnsAddress = 0;
  // The device loop's own, for answerDns.
  std::vector<uint8_t> dnsReply, dnsPacket;

  std::atomic<bool> closed{false};
  std::thread deviceThread;
  std::shared_ptr<WorkGroup> work = std::make_shared<WorkGroup>();
  // Numbers the IP packets built here, DNS answers and flow replies alike; it wraps after 65535.
  std::atomic<uint16_t> ipId{0};

  std::atomic<uint64_t> packetsIn{0}, dropped{0}, partialChecksums{0}, udpFlows{0}, tcpAccepted{0},
      tcpRejected{0}, tcpParked{0}, tcpOverLimit{0}, udpOverLimit{0}, dnsAnswered{0};
  // Bytes of datagrams waiting in all flows; shared with the flows, which
  // may outlive the core.
  std::shared_ptr<std::atomic<size_t>> udpQueued = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> udpQueueDrops = std::make_shared<std::atomic<uint64_t>>(0);
};

// The per-flow state shared by the stack's table (which delivers datagrams
// into it) and the UdpFlow the handler holds.
struct FlowState : std::enable_shared_from_this<FlowState> {
  // Copies the limits and shares the counters, so that byte accounting still works once the core
  // is gone. The token makes Stack::Close wait for this state to be released.
  FlowState(FlowKey k, std::shared_ptr<StackCore> c)
      : key(k),
        core(c),
        queue(runtime::Context(), c->opts.flowQueue),
        token(c->work->Token()),
        allQueued(c->udpQueued),
        flowLimit(c->opts.flowQueueBytes),
        allLimit(c->opts.udpQueueBytes),
        drops(c->udpQueueDrops) {}

  void Deliver(std::span<const uint8_t> payload) {
    // A full queue drops the datagram, as a full socket buffer would: full
    // in datagrams, in this flow's bytes, or in the bytes of all flows. The
    // bytes count before the datagram is queued, so a reader that takes it
    // at once finds them; the lock is not held while queueing, as a waiting
    // reader may run right there.
    const size_t n = payload.size();
    {
      std::lock_guard lock(bytesMu);
      // Checked under bytesMu: Close sets the flag before it takes the lock, so either this call
      // sees the flag or Close sees the bytes added below and gives them back.
      if (closed.load(std::memory_order_acquire)) return;
      // The flow's own limit comes first, so a datagram refused by it never touches the total
      // shared by all flows.
      if (queued + n > flowLimit || !reserve(n)) {
        drops->fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queued += n;
    }
    if (!queue.try_send(boost::system::error_code{}, std::vector<uint8_t>(payload.begin(), payload.end()))) {
      // The channel was full or had just been closed, so the reservation made above is undone.
      Taken(n);
      drops->fetch_add(1, std::memory_order_relaxed);
    }
  }

  // n bytes left the queue (a reader took them, or they never went in).
  // What Close already gave back is not given back twice.
  void Taken(size_t n) {
    std::lock_guard lock(bytesMu);
    // After Close queued is 0, so n becomes 0 and nothing is subtracted from the shared total a
    // second time.
    n = std::min(n, queued);
    queued -= n;
    allQueued->fetch_sub(n);
  }

  void Close() {
    // Only the first call goes on; the handler, an eviction and Stack::Close may all close the
    // same flow.
    if (closed.exchange(true)) return;
    {
      // Whatever still waits is given up with the flow.
      std::lock_guard lock(bytesMu);
      allQueued->fetch_sub(queued);
      queued = 0;
    }
    queue.close();
    // Takes flowsMu inside flowClosed, so Close must not be called with that mutex held.
    if (auto c = core.lock()) c->flowClosed(key, shared_from_this());
  }

  FlowKey key;
  std::weak_ptr<StackCore> core;
  Datagrams queue;
  std::atomic<TimePoint::rep> deadline{TimePoint::max().time_since_epoch().count()};
  std::atomic<bool> closed{false};
  std::shared_ptr<void> token;

 private:
  // Adds n to the total only if it stays within the limit. When another thread changes the total
  // in between, the exchange fails, reloads cur and the limit is checked anew. With a limit of
  // 1000 and 900 taken, 200 bytes are refused and 100 fit.
  bool reserve(size_t n) {
    size_t cur = allQueued->load();
    do {
      if (cur + n > allLimit) return false;
    } while (!allQueued->compare_exchange_weak(cur, cur + n));
    return true;
  }

  std::mutex bytesMu;
  size_t queued = 0;  // this flow's bytes waiting, under bytesMu
  std::shared_ptr<std::atomic<size_t>> allQueued;
  size_t flowLimit, allLimit;
  std::shared_ptr<std::atomic<uint64_t>> drops;
};

// ---- the device loop ----------------------------------------------------------

void StackCore::deviceLoop() {
  // Room for the largest GSO super-packet behind its offload header.
  const size_t header = device->OffloadHeaderSize();
  std::vector<uint8_t> buf(header + packet::kMaxPacketSize + 1);
  uint8_t rst[64];
  for (;;) {
    auto n = device->Read({buf.data(), buf.size()});
    if (!n.ok()) {
      // During shutdown a failing read is expected, since Stack::Close closes the device to end
      // this loop; only other failures are logged.
      if (!closed.load() && !n.error().As<DeviceClosed>())
        logging::Error().Err(n.error()).Msg("failed to read tun device");
      return;
    }
    packetsIn.fetch_add(1, std::memory_order_relaxed);
    std::span<uint8_t> frame(buf.data(), *n);
    // With an offload header the frame starts with that header, so it needs the classifier that
    // knows about it.
    auto cl = header != 0 ? packet::ClassifyFrame(frame) : packet::Classify(frame);
    switch (cl.kind) {
      case packet::Kind::kTcp:
        if (cl.tcp->tcp.Form() == packet::ChecksumForm::kPartial)
          partialChecksums.fetch_add(1, std::memory_order_relaxed);
        onTcp(*cl.tcp, rst, header);
        break;
      case packet::Kind::kUdp:
        onUdp(*cl.udp);
        break;
      default:
        dropped.fetch_add(1, std::memory_order_relaxed);
        break;
    }
  }
}

// The NAT rewrites the packet in place and says what to do with it; a reset it builds goes into
// rst. Aborts and device writes follow after natMu is released. A verdict that is neither forward
// nor reset writes nothing.
void StackCore::onTcp(packet::TcpPacket& p, std::span<uint8_t> rst, size_t header) {
  NatVerdict v;
  {
    std::lock_guard lock(natMu);
    if (!nat) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;  // the listener is not bound yet; the application retries its SYN
    }
    v = nat->Translate(p, Clock::now(), rst);
  }
  if (!v.aborts.empty()) abortRelays(v.aborts);
  errors::Error err;
  if (v.action == NatVerdict::kForward) {
    // Back with its own header: a super-packet stays one, a partial
    // checksum stays partial (the codec kept it so).
    auto bytes = p.ip.Bytes();
    // The offload header still lies directly before the IP packet in the read buffer, so stepping
    // back by its size gives the whole frame without a copy.
    err = header == 0 ? device->Write(bytes)
                      : device->WriteFrame({bytes.data() - header, bytes.size() + header});
  } else if (v.action == NatVerdict::kReset) {
    err = device->Write(rst.first(v.resetLength));
  }
  if (err && !err.As<DeviceClosed>()) logging::Debug().Err(err).Msg("failed to write tun device");
}

// DNS queries to the tun's own address are tried first with answerDns, then with the forwarder; if
// neither takes them, they become a flow like other datagrams. A flow is found or created under
// flowsMu, while delivery and the handler call happen outside it.
void StackCore::onUdp(const packet::UdpPacket& u) {
  const FlowKey key{u.Src(), u.Dst()};
  if ((dnsForward || opts.answerDns) && key.dst.port == 53 && key.dst.addr == dnsAddress) {
    // The drain rules hold here too: a sender that could never be answered
    // is not forwarded.
    if (!Deliverable(asio::ip::address_v4(key.src.addr))) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (opts.answerDns && answerDns(key.src, u.udp.Payload())) return;
    if (dnsForward) {
      dnsForward->Query(key.src, u.udp.Payload());
      return;
    }
  }
  std::shared_ptr<FlowState> state;
  std::optional<std::shared_ptr<FlowState>> evicted;
  bool fresh = false;
  {
    std::lock_guard lock(flowsMu);
    if (auto* found = flows.Find(key)) {
      state = *found;
    } else {
      // Close sets closed before it empties the table under this same mutex, so no flow can slip
      // in after the table was emptied.
      if (closed.load()) return;
      auto& n = flowsPerDestination[destinationKey(key)];
      if (n >= opts.maxUdpPerDestination && !unlimited(key.dst.addr)) {
        udpOverLimit.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // Counted before Insert, which may evict a flow to the same destination. With one such flow
      // the count goes 1, 2, then back to 1 in forgetFlow; counting later would let it reach 0 and
      // erase the entry n refers to.
      ++n;
      state = std::make_shared<FlowState>(key, shared_from_this());
      evicted = flows.Insert(key, state);
      if (evicted && *evicted) forgetFlow((*evicted)->key);
      fresh = true;
    }
  }
  // Closing locks flowsMu again through flowClosed, so it has to wait until the block above has
  // released it.
  if (evicted && *evicted) (*evicted)->Close();
  // Queued before the handler sees the flow, so its first read finds it.
  state->Deliver(u.udp.Payload());
  if (fresh) {
    udpFlows.fetch_add(1, std::memory_order_relaxed);
    handler->HandleUDP(std::make_shared<UdpFlow>(key, state));
  }
}

// Returns true once the query is dealt with, even if nothing is sent: an empty reply, or one that
// BuildUdp cannot fit, ends the query without an answer. Both vectors are reused between queries
// without a lock, so only the device thread may call this.
bool StackCore::answerDns(packet::Endpoint app, std::span<const uint8_t> query) {
  if (!opts.answerDns(query, dnsReply)) return false;
  dnsAnswered.fetch_add(1, std::memory_order_relaxed);
  if (dnsReply.empty()) return true;
  if (dnsPacket.empty()) dnsPacket.resize(packet::kMaxPacketSize);
  // The answer comes from the address and port the application asked, or it would not match its
  // socket.
  const size_t len = packet::BuildUdp(dnsPacket, {dnsAddress, 53}, app, dnsReply, ipId.fetch_add(1));
  if (len == 0) return true;
  if (auto err = device->Write({dnsPacket.data(), len}); err && !err.As<DeviceClosed>())
    logging::Debug().Err(err).Msg("failed to write tun device");
  return true;
}

// The count falls only if Erase reports a removal. For an evicted flow onUdp has lowered it
// already.
void StackCore::flowClosed(const FlowKey& key, const std::shared_ptr<FlowState>& state) {
  std::lock_guard lock(flowsMu);
  if (flows.Erase(key, state)) forgetFlow(key);
}

// An entry goes when its count reaches 0, so the map holds only destinations in use. A missing
// entry is accepted, as Stack::Close clears the map before it closes the flows.
void StackCore::forgetFlow(const FlowKey& key) {
  auto it = flowsPerDestination.find(destinationKey(key));
  if (it != flowsPerDestination.end() && --it->second == 0) flowsPerDestination.erase(it);
}

// ---- the listener ---------------------------------------------------------------

errors::Error StackCore::bindListener() {
  // Works on a local acceptor and moves it into the member only after every step succeeded. A
  // failure therefore leaves the core as it was, and Listen can try again later.
  boost::system::error_code ec;
  tcp::acceptor a(strand);
  a.open(tcp::v4(), ec);
  if (ec) return errors::Error::New("open listener: " + ec.message());
  if (auto err = AllowNonlocalBind(a)) return err;
  // Port 0 lets the system choose a free port, which is read back below for the NAT.
  a.bind(tcp::endpoint(asio::ip::address_v4(local), 0), ec);
  if (ec) return errors::Error::New("bind listener: " + ec.message());
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Error::New("listen: " + ec.message());
  const uint16_t p = a.local_endpoint(ec).port();
  if (ec) return errors::Error::New("listener address: " + ec.message());
  acceptor = std::move(a);
  NatConfig nc;
  nc.local = local;
  nc.listenPort = p;
  nc.spare = spare;
  nc.coolDown = opts.coolDown;
  nc.maxEntries = opts.maxTcpEntries;
  {
    std::lock_guard lock(natMu);
    // The NAT appears only after the socket listens, so onTcp never steers a SYN to a port that is
    // not open yet.
    nat.emplace(nc);
  }
  port = p;
  return {};
}

// Accepts connections on the listener's strand and sorts them into relays, waiters and resets.
// Each mutex is locked in a block that ends before the next co_await, as a suspended coroutine may
// resume on another thread.
asio::awaitable<void> StackCore::acceptLoop(std::shared_ptr<StackCore> self) {
  auto token = self->work->Token();
  while (!self->closed.load()) {
    // Each accepted socket gets a strand of its own, so relays run independently of the listener
    // and of each other.
    auto [ec, sock] = co_await self->acceptor.async_accept(asio::make_strand(runtime::Context()), kTuple);
    if (self->closed.load()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // A connection that went before we took it, or no descriptor left:
      // the latter would fail again at once, so pause a little.
      asio::steady_timer pause(self->strand, std::chrono::milliseconds(20));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code pec;
    auto peer = sock.remote_endpoint(pec);
    std::optional<NatTable::Accepted> accepted;
    if (!pec && peer.address().is_v4()) {
      std::lock_guard lock(self->natMu);
      // The peer address and port seen here are the ones the NAT wrote into the packets, and they
      // lead back to the original flow.
      accepted = self->nat->Accept(peer.address().to_v4().to_uint(), peer.port(), Clock::now());
    }
    if (!accepted) {
      // Anyone on this machine can reach A:P; only captured flows are ours.
      self->tcpRejected.fetch_add(1, std::memory_order_relaxed);
      // A linger time of 0 makes close send a reset instead of an orderly end.
      sock.set_option(asio::socket_base::linger(true, 0), pec);
      sock.close(pec);
      continue;
    }
    tcp::socket captured(std::move(sock));
    bool overLimit = false, parkedNow = false;
    {
      std::lock_guard lock(self->relaysMu);
      auto key = destinationKey(accepted->key);
      auto& n = self->perDestination[key];
      // With a limit of 2, the third connection to a destination finds n at 2 and is parked, or
      // reset when the waiting line is full too. Parking does not raise n, since a waiter holds no
      // slot.
      overLimit = n >= self->opts.maxPerDestination && !self->unlimited(accepted->key.dst.addr);
      if (!overLimit) {
        ++n;
      } else if (auto& q = self->parked[key]; q.size() < self->opts.maxParkedPerDestination) {
        q.push_back({std::move(captured), *accepted, Clock::now()});
        parkedNow = true;
      }
    }
    if (parkedNow) {
      self->tcpParked.fetch_add(1, std::memory_order_relaxed);
    } else if (overLimit) {
      self->resetCaptured(captured, accepted->id);
    } else {
      self->startRelay(std::move(captured), *accepted);
    }
  }
}

// The caller has already taken the slot in perDestination. The connection is entered in relays
// before the handler gets it, so an abort can find it from the start; when its last reference
// goes, the destructor calls relayClosed and gives the slot back.
void StackCore::startRelay(tcp::socket sock, const NatTable::Accepted& accepted) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto conn = std::make_shared<TcpConn>(std::move(sock), accepted.key, accepted.id, shared_from_this());
  {
    std::lock_guard lock(relaysMu);
    relays[accepted.id] = conn;
  }
  tcpAccepted.fetch_add(1, std::memory_order_relaxed);
  handler->HandleTCP(std::move(conn));
}

// Leaves perDestination alone: a connection refused by acceptLoop or expired while parked never
// held a slot. It locks natMu, so the caller must not hold it.
void StackCore::resetCaptured(tcp::socket& sock, uint64_t id) {
  tcpOverLimit.fetch_add(1, std::memory_order_relaxed);
  boost::system::error_code ec;
  sock.set_option(asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
  std::lock_guard lock(natMu);
  if (nat) nat->RelayClosed(id, Clock::now());
}

void StackCore::expireParked(Clock::time_point now) {
  std::vector<Parked> expired;
  {
    std::lock_guard lock(relaysMu);
    for (auto it = parked.begin(); it != parked.end();) {
      auto& q = it->second;
      // The queue is ordered by age, so the loop stops at the first waiter that may stay. With
      // parkFor at 5 seconds and ages of 7, 6 and 2, the first two go. On a closed stack all of
      // them go.
      while (!q.empty() && (closed.load() || now - q.front().since >= opts.parkFor)) {
        expired.push_back(std::move(q.front()));
        q.pop_front();
      }
      it = q.empty() ? parked.erase(it) : std::next(it);
    }
  }
  // Resets run after relaysMu is released, because resetCaptured locks natMu.
  for (auto& p : expired) resetCaptured(p.sock, p.accepted.id);
}

// Runs once a second, so a parked connection may outstay parkFor by about a second. Cancelling the
// timer ends the wait early, and the check after it then ends the loop.
asio::awaitable<void> StackCore::sweepLoop(std::shared_ptr<StackCore> self) {
  auto token = self->work->Token();
  while (!self->closed.load()) {
    self->sweepTimer.expires_after(std::chrono::seconds(1));
    co_await self->sweepTimer.async_wait(kTuple);
    if (self->closed.load()) co_return;
    std::vector<uint64_t> aborts;
    {
      std::lock_guard lock(self->natMu);
      // Used without a test for a value: this loop is started only after bindListener has set the
      // NAT.
      aborts = self->nat->Expire(Clock::now());
    }
    self->abortRelays(aborts);
    self->expireParked(Clock::now());
  }
}

void StackCore::abortRelays(const std::vector<uint64_t>& ids) {
  // Declared outside the locked block on purpose. If one of these turns out to be the last
  // reference, the destructor calls relayClosed, which locks relaysMu.
  std::vector<std::shared_ptr<TcpConn>> conns;
  {
    std::lock_guard lock(relaysMu);
    for (uint64_t id : ids) {
      auto it = relays.find(id);
      if (it == relays.end()) continue;
      if (auto c = it->second.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->Abort();
}

// Gives back the slot of an ended relay. With a limit of 2, two relays and one waiter, the waiter
// inherits the slot and the count stays at 2; without a waiter it falls to 1, and the entry goes
// at 0. The NAT is told in a separate step under its own lock.
void StackCore::relayClosed(uint64_t id, const FlowKey& key) {
  std::optional<Parked> next;
  {
    std::lock_guard lock(relaysMu);
    relays.erase(id);
    auto dk = destinationKey(key);
    auto it = perDestination.find(dk);
    if (it != perDestination.end()) {
      auto pit = parked.find(dk);
      if (pit != parked.end() && !closed.load()) {
        // The slot passes to the oldest waiter; the count stays.
        next.emplace(std::move(pit->second.front()));
        pit->second.pop_front();
        if (pit->second.empty()) parked.erase(pit);
      } else if (--it->second == 0) {
        perDestination.erase(it);
      }
    }
  }
  {
    std::lock_guard lock(natMu);
    if (nat) nat->RelayClosed(id, Clock::now());
  }
  // Called from a relay's destructor on any thread: the waiter starts on
  // the listener's strand instead.
  if (next) {
    asio::post(strand, [self = shared_from_this(), p = std::make_shared<Parked>(std::move(*next))]() mutable {
      // Asked again here, since the stack may have closed between posting and running; the waiter
      // was already taken out of the queue, so expireParked would not find it.
      if (self->closed.load()) {
        self->resetCaptured(p->sock, p->accepted.id);
        return;
      }
      self->startRelay(std::move(p->sock), p->accepted);
    });
  }
}

}  // namespace detail

// ---- TcpConn ----------------------------------------------------------------------

TcpConn::TcpConn(tcp::socket socket, FlowKey key, uint64_t id, std::weak_ptr<detail::StackCore> core)
    : socket_(std::move(socket)), key_(key), id_(id), core_(std::move(core)) {
  if (auto c = core_.lock()) work_ = c->work->Token();
}

TcpConn::~TcpConn() {
  // The body runs before the members are destroyed, so the work token still counts while
  // relayClosed is at work. If the core is already gone there is nothing to report to.
  if (auto c = core_.lock()) c->relayClosed(id_, key_);
}

// Called at most once, after the socket has closed; a function set after the abort has run is not
// called. The field has no lock, and Abort reads it on the socket's executor.
void TcpConn::OnAbort(std::function<void()> fn) { onAbort_ = std::move(fn); }

void TcpConn::Abort() {
  // On the socket's strand, away from the relay's own operations. SO_LINGER
  // {1, 0} makes the close a reset, which the NAT carries back to the
  // application.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->aborted_) return;
    self->aborted_ = true;
    boost::system::error_code ec;
    self->socket_.set_option(asio::socket_base::linger(true, 0), ec);
    self->socket_.close(ec);
    if (self->onAbort_) self->onAbort_();
  });
}

// ---- UdpFlow ----------------------------------------------------------------------

UdpFlow::UdpFlow(FlowKey key, std::shared_ptr<detail::FlowState> state)
    : key_(key), state_(std::move(state)) {}

// Close may have been called before; the second call does nothing.
UdpFlow::~UdpFlow() { state_->Close(); }

// Receive reads the deadline when it starts to wait, so a change does not reach a wait that is
// already under way. TimePoint::max() means no deadline.
void UdpFlow::SetReadDeadline(TimePoint deadline) {
  state_->deadline.store(deadline.time_since_epoch().count(), std::memory_order_release);
}

asio::awaitable<errors::Result<std::vector<uint8_t>>> UdpFlow::Receive() {
  // A reference of its own keeps the queue alive while the coroutine is suspended, even if the
  // UdpFlow is destroyed meanwhile.
  auto st = state_;
  std::optional<std::vector<uint8_t>> got;
  bool failed = false;
  auto take = [&](boost::system::error_code ec, std::vector<uint8_t> d) {
    if (ec) {
      failed = true;
    } else {
      got = std::move(d);
    }
  };
  // The common case costs no timer: a datagram is already waiting.
  if (!st->queue.try_receive(take)) {
    const TimePoint deadline{TimePoint::duration(st->deadline.load(std::memory_order_acquire))};
    if (deadline == TimePoint::max()) {
      auto [ec, d] = co_await st->queue.async_receive(kTuple);
      take(ec, std::move(d));
    } else {
      // Reached only with an empty queue: a datagram that already waits is delivered even after
      // the deadline.
      if (Clock::now() >= deadline) co_return errors::Error::New("i/o timeout");
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_at(deadline);
      // Whichever finishes first wins and the other is cancelled; index 1 is the timer.
      auto r = co_await (st->queue.async_receive(kTuple) || timer.async_wait(kTuple));
      if (r.index() == 1) co_return errors::Error::New("i/o timeout");
      auto [ec, d] = std::get<0>(std::move(r));
      take(ec, std::move(d));
    }
  }
  if (failed || !got) co_return errors::Error::New("flow closed");
  // Returns the bytes to both limits, so that Deliver has room again. Each successful take needs
  // exactly one such call.
  st->Taken(got->size());
  co_return std::move(*got);
}

// One call takes one datagram. What does not fit is lost: 1500 bytes read into a buffer of 512
// return 512, and the next call yields the next datagram. A result of 0 can be an empty datagram
// and does not mean the flow has ended.
asio::awaitable<errors::Result<size_t>> UdpFlow::Read(std::span<uint8_t> buf) {
  auto got = co_await Receive();
  if (!got.ok()) co_return got.error();
  size_t n = std::min(got->size(), buf.size());
  if (n > 0) std::memcpy(buf.data(), got->data(), n);
  co_return n;
}

errors::Error UdpFlow::Write(std::span<const uint8_t> payload) {
  auto core = state_->core.lock();
  if (!core || state_->closed.load()) return errors::Error::New("flow closed");
  std::vector<uint8_t> pkt(packet::kIpv4HeaderSize + packet::kUdpHeaderSize + payload.size());
  // Source and destination are swapped, so the application sees the reply come from the address it
  // wrote to.
  size_t n = packet::BuildUdp(pkt, key_.dst, key_.src, payload, core->ipId.fetch_add(1));
  if (n == 0) return errors::Error::New("datagram too large");
  return core->device->Write({pkt.data(), n});
}

void UdpFlow::Close() { state_->Close(); }

bool UdpFlow::Closed() const { return state_->closed.load(); }

// ---- Stack ------------------------------------------------------------------------

errors::Result<std::shared_ptr<Stack>> Stack::Create(std::shared_ptr<Device> device,
                                                     std::shared_ptr<TransportHandler> handler,
                                                     StackOptions options) {
  if (!device || !handler) return errors::Error::New("stack needs a device and a handler");
  if (!options.subnet.addr.is_v4()) return errors::Error::New("the fake ip subnet is not IPv4");
  if (!options.subnet.Contains(options.local))
    return errors::Error::New("fake local ip " + options.local.to_string() + " lies outside " +
                              options.subnet.String());
  // The NAT needs a second address besides the local one, and it has to lie inside the subnet as
  // well.
  auto spare = nets::PrefixIncrement(nets::Prefix{options.local, options.subnet.bits}, 1);
  if (!spare.ok() || !options.subnet.Contains(*spare))
    return errors::Error::New("no spare address after " + options.local.to_string() + " in " +
                              options.subnet.String());
  auto core = std::make_shared<detail::StackCore>(std::move(device), std::move(handler), std::move(options));
  core->local = core->opts.local.to_uint();
  core->spare = spare->to_v4().to_uint();

  core->dnsAddress = core->opts.dnsAddress.to_uint();
  // Set up before the device thread starts, which reads dnsForward without a lock.
  if (core->opts.dnsServer) {
    auto fwd =
        DnsForward::New(*core->opts.dnsServer, {core->dnsAddress, 53}, core->device, core->work->Token());
    if (fwd.ok()) {
      core->dnsForward = *fwd;
    } else {
      // Such queries then take the SOCKS5 path like any other flow.
      logging::Warn().Err(fwd.error()).Msg("dns queries to the tun take the socks5 path");
    }
  }
  if (auto err = core->bindListener()) {
    // Windows: the address comes with postStart, right after this.
    logging::Debug().Err(err).Msg("tun listener waits for its address");
  } else {
    core->listening = true;
    asio::co_spawn(core->strand, detail::StackCore::acceptLoop(core), asio::detached);
    asio::co_spawn(core->strand, detail::StackCore::sweepLoop(core), asio::detached);
  }
  // The thread gets a plain pointer: the Stack owns the core, and its Close joins the thread
  // before that reference goes.
  core->deviceThread = std::thread([c = core.get()] { c->deviceLoop(); });
  return std::shared_ptr<Stack>(new Stack(std::move(core)));
}

Stack::~Stack() { Close(); }

// Retries the bind that failed in Create; once it has succeeded, further calls do nothing. The
// listening flag is neither atomic nor locked, so call this from the thread that created the
// stack.
errors::Error Stack::Listen() {
  auto core = core_;
  if (core->listening) return {};
  if (core->closed.load()) return errors::Error::New("tun stack closed");
  if (auto err = core->bindListener()) return err;
  core->listening = true;
  asio::co_spawn(core->strand, detail::StackCore::acceptLoop(core), asio::detached);
  asio::co_spawn(core->strand, detail::StackCore::sweepLoop(core), asio::detached);
  return {};
}

// Sets closed first, so that loops and callbacks stop taking on work, then ends the sources of
// work, then waits up to the limit. A second call returns at once without waiting. It must not run
// on the device thread, for instance inside HandleUDP, because it joins that thread.
void Stack::Close(std::chrono::milliseconds wait) {
  auto core = core_;
  if (core->closed.exchange(true)) return;
  // The device loop ends when its device closes.
  (void)core->device->Close();
  // The accept and sweep loops use these objects on the strand, so they are closed there too.
  asio::post(core->strand, [core] {
    boost::system::error_code ec;
    core->acceptor.close(ec);
    core->sweepTimer.cancel();
  });
  std::vector<std::shared_ptr<TcpConn>> conns;
  {
    std::lock_guard lock(core->relaysMu);
    for (auto& [id, weak] : core->relays) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->Abort();
  // These references would keep the connections and their work tokens alive, and the wait below
  // would run to its limit.
  conns.clear();
  core->expireParked(Clock::now());  // closed: every waiter goes
  std::vector<std::shared_ptr<detail::FlowState>> flows;
  {
    std::lock_guard lock(core->flowsMu);
    flows = core->flows.Clear();
    core->flowsPerDestination.clear();
  }
  // Closed outside flowsMu, which flowClosed locks again; the references are then dropped so that
  // the flows' tokens can go.
  for (auto& f : flows) f->Close();
  flows.clear();
  if (core->deviceThread.joinable()) core->deviceThread.join();
  // After the device loop, its only caller, has ended.
  if (core->dnsForward) core->dnsForward->Close();
  if (!core->work->Wait(wait)) logging::Warn().Msg("tun stack work still running after close");
}

uint16_t Stack::ListenPort() const { return core_->port.load(); }

// The counters are read one after another while the stack runs, so they need not fit together
// exactly. The NAT's part keeps its default values until the listener is bound.
StackStats Stack::Stats() const {
  StackStats s;
  s.packetsIn = core_->packetsIn.load();
  s.dropped = core_->dropped.load();
  s.partialChecksums = core_->partialChecksums.load();
  s.udpFlows = core_->udpFlows.load();
  s.tcpAccepted = core_->tcpAccepted.load();
  s.tcpRejected = core_->tcpRejected.load();
  s.tcpParked = core_->tcpParked.load();
  s.tcpOverLimit = core_->tcpOverLimit.load();
  s.udpOverLimit = core_->udpOverLimit.load();
  s.dnsAnswered = core_->dnsAnswered.load();
  s.udpQueuedBytes = core_->udpQueued->load();
  s.udpQueueDrops = core_->udpQueueDrops->load();
  if (core_->dnsForward) {
    s.dnsForwarded = core_->dnsForward->Forwarded();
    s.dnsDropped = core_->dnsForward->Dropped();
  }
  std::lock_guard lock(core_->natMu);
  if (core_->nat) s.nat = core_->nat->Stats();
  return s;
}

}  // namespace vpn

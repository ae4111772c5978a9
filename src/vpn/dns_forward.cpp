#include "vpn/dns_forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "utils/runtime/runtime.h"
#include "vpn/packet.h"

#include <array>

namespace vpn {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeader = 12;  // a DNS message's fixed header; the ID is its first two bytes
constexpr size_t kPacketHeaders = packet::kIpv4HeaderSize + packet::kUdpHeaderSize;
}  // namespace

DnsForward::DnsForward(asio::any_io_executor strand, packet::Endpoint fakeDns, std::shared_ptr<Device> device,
                       std::shared_ptr<void> work, DnsForwardOptions options)
    : strand_(strand),
      sock_(strand),
      fakeDns_(fakeDns),
      device_(std::move(device)),
      work_(std::move(work)),
      ids_(options.life, options.maxPending) {}

errors::Result<std::shared_ptr<DnsForward>> DnsForward::New(udp::endpoint server, packet::Endpoint fakeDns,
                                                            std::shared_ptr<Device> device,
                                                            std::shared_ptr<void> work, DnsForwardOptions options) {
  auto self = std::shared_ptr<DnsForward>(new DnsForward(asio::make_strand(runtime::Context()), fakeDns,
                                                         std::move(device), std::move(work), options));
  boost::system::error_code ec;
  self->sock_.open(server.protocol(), ec);
  if (!ec) self->sock_.connect(server, ec);
  if (!ec) self->sock_.non_blocking(true, ec);
  if (ec) return errors::Error::New("dns forward socket: " + ec.message());
  asio::co_spawn(self->strand_, answers(self), asio::detached);
  return self;
}

void DnsForward::Query(packet::Endpoint app, std::span<const uint8_t> payload) {
  if (payload.size() < kHeader) {
    dropped_.fetch_add(1, std::memory_order_relaxed);  // the server would drop it too
    return;
  }
  std::optional<uint16_t> ours;
  {
    std::lock_guard lock(mu_);
    if (!closed_) ours = ids_.Assign(app, static_cast<uint16_t>(payload[0] << 8 | payload[1]), Clock::now());
  }
  if (!ours) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Sent right here, on the device loop's thread: no hand-over to another
  // thread per query. A synchronous send is one system call on the
  // non-blocking socket; asio lets synchronous operations of one socket run
  // beside each other, and the reader on the strand only waits for
  // readiness and receives.
  const uint8_t id[2] = {static_cast<uint8_t>(*ours >> 8), static_cast<uint8_t>(*ours)};
  const std::array<asio::const_buffer, 2> query{asio::buffer(id), asio::buffer(payload.data() + 2, payload.size() - 2)};
  boost::system::error_code ec;
  sock_.send(query, 0, ec);
  if (ec) {
    // A full socket buffer drops the query as a full device would; the
    // resolver asks again. Its ID comes free after `life`.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    (void)ids_.Answer(*ours);
    return;
  }
  forwarded_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> DnsForward::answers(std::shared_ptr<DnsForward> self) {
  // The answer is read right behind room for its headers, so that the
  // packet is built in place.
  std::vector<uint8_t> buf(packet::kMaxPacketSize);
  const auto room = std::span<uint8_t>(buf).subspan(kPacketHeaders);
  for (;;) {
    auto [wec] = co_await self->sock_.async_wait(udp::socket::wait_read, kTuple);
    if (wec) break;
    for (;;) {
      boost::system::error_code ec;
      size_t n = self->sock_.receive(asio::buffer(room.data(), room.size()), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      // An ICMP error of an earlier send: the server is not there (yet).
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return;
      if (n < kHeader) continue;
      std::optional<DnsIds::Query> q;
      {
        std::lock_guard lock(self->mu_);
        q = self->ids_.Answer(static_cast<uint16_t>(room[0] << 8 | room[1]));
      }
      if (!q) continue;  // late, or not an answer to us
      room[0] = static_cast<uint8_t>(q->id >> 8);
      room[1] = static_cast<uint8_t>(q->id);
      size_t len = packet::BuildUdp(buf, self->fakeDns_, q->app, room.first(n), self->ipId_++);
      if (len == 0) continue;
      if (auto err = self->device_->Write({buf.data(), len}); err && !err.As<DeviceClosed>())
        logging::Debug().Err(err).Msg("failed to write tun device");
    }
  }
}

void DnsForward::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->sock_.close(ec);
    self->work_.reset();
  });
}

}  // namespace vpn

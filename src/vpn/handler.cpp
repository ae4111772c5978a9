/*
 * Hands captured TCP connections straight to the relay and splits UDP flows by their two
 * addresses: relayed, or read and discarded by a coroutine of their own until a read fails.
 */
#include "vpn/handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "utils/runtime/runtime.h"

namespace vpn {

namespace asio = boost::asio;

Handler::Handler(nets::Prefix subnet, std::shared_ptr<Socks5Relay> relay)
    : subnet_(std::move(subnet)), relay_(std::move(relay)) {
  if (subnet_.addr.is_v4()) {
    const int bits = std::clamp(subnet_.bits, 0, 32);
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    broadcastIp_ = (subnet_.addr.to_v4().to_uint() & mask) | ~mask;
  }
}

void Handler::HandleTCP(std::shared_ptr<TcpConn> conn) { relay_->RelayTCP(std::move(conn)); }

bool Handler::ShouldDrain(const FlowKey& key) const {
  // The remote end is the sending application, the local end the address
  // its datagrams went to.
  const asio::ip::address_v4 remote(key.src.addr), local(key.dst.addr);
  if (!Deliverable(remote) || !Deliverable(local)) return true;
  return key.src.addr == broadcastIp_ || key.dst.addr == broadcastIp_;
}

void Handler::HandleUDP(std::shared_ptr<UdpFlow> flow) {
  if (!ShouldDrain(flow->Key())) {
    relay_->RelayUDP(std::move(flow));
    return;
  }
  // Captures nothing: parameters live in the coroutine's frame, while captures would die with the
  // lambda when HandleUDP returns.
  auto drain = [](std::shared_ptr<UdpFlow> flow, std::shared_ptr<Socks5Relay> relay,
                  std::chrono::milliseconds timeout) -> asio::awaitable<void> {
    auto buf = relay->Pool().Get();
    for (;;) {
      // Set afresh before each read, so the timeout measures silence between datagrams, not the
      // whole drain.
      flow->SetReadDeadline(Clock::now() + timeout);
      auto n = co_await flow->Read({buf.get(), BufferPool::kSize});
      if (!n.ok()) break;
    }
    relay->Pool().Put(std::move(buf));
    flow->Close();
  };
  asio::co_spawn(asio::make_strand(runtime::Context()), drain(std::move(flow), relay_, drainTimeout_),
                 asio::detached);
}

}  // namespace vpn

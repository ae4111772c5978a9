// The stack's UDP queues over a fake device: a flow whose reader does not
// read holds a bounded number of bytes, and so do all flows together.
#include "vpn/stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "utils/runtime/runtime.h"
#include "vpn/testing/fakes.h"
#include "vpn/testing/packets.h"

namespace vpn {
namespace {

using namespace std::chrono_literals;
using testing::Ip;

class KeepFlows final : public TransportHandler {
 public:
  void HandleTCP(std::shared_ptr<TcpConn>) override {}
  void HandleUDP(std::shared_ptr<UdpFlow> flow) override {
    std::lock_guard lock(mu);
    flows.push_back(std::move(flow));
  }
  std::shared_ptr<UdpFlow> Flow(size_t i) {
    std::lock_guard lock(mu);
    return i < flows.size() ? flows[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<UdpFlow>> flows;
};

TEST(StackUdpQueues, UnreadDatagramsAreBoundedInBytesPerFlowAndOverall) {
  auto device = std::make_shared<testing::FakeDevice>();
  auto handler = std::make_shared<KeepFlows>();
  StackOptions o;
  o.subnet = *nets::ParsePrefix("100.80.0.0/16");
  o.local = boost::asio::ip::make_address_v4("100.80.0.100");
  o.flowQueueBytes = 10000;
  o.udpQueueBytes = 25000;
  auto stack = Stack::Create(device, handler, o);
  ASSERT_TRUE(stack.ok()) << stack.error().Message();
  const std::vector<uint8_t> payload(3000, 'x');
  uint64_t sent = 0;
  auto send = [&](uint16_t flow, int count) {
    for (int i = 0; i < count; ++i, ++sent)
      device->Inject(testing::UdpPacket(Ip("100.80.0.100"), flow, Ip("10.1.2.3"), 9000, payload));
  };
  // Every datagram waits in its flow, is dropped, or is gone (read, or
  // given up with its flow).
  auto settled = [&](uint64_t queued, uint64_t drops, uint64_t gone) {
    bool done = false;
    for (int i = 0; i < 1000 && !done; ++i) {
      auto s = (*stack)->Stats();
      done = s.udpQueuedBytes + s.udpQueueDrops * payload.size() + gone == sent * payload.size();
      if (!done) std::this_thread::sleep_for(5ms);
    }
    auto s = (*stack)->Stats();
    EXPECT_TRUE(done);
    EXPECT_EQ(s.udpQueuedBytes, queued);
    EXPECT_EQ(s.udpQueueDrops, drops);
  };

  // Three datagrams fill a flow's 10000 bytes; the third flow finds only
  // two datagrams' room left of the 25000 overall.
  send(5001, 10);
  send(5002, 10);
  send(5003, 10);
  settled(24000, 22, 0);

  // A flow that ends gives its bytes back; one that is read gives back
  // what was read.
  handler->Flow(0)->Close();
  auto got = runtime::BlockOn([](std::shared_ptr<UdpFlow> f) -> boost::asio::awaitable<errors::Result<std::vector<uint8_t>>> {
    co_return co_await f->Receive();
  }(handler->Flow(1)));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_EQ((*stack)->Stats().udpQueuedBytes, 12000u);
  send(5003, 3);  // room for one more in the third flow: 9000 of its 10000
  send(5002, 3);  // and one more in the second
  settled(18000, 26, 12000);
  // Flows that end give back all they held.
  handler->flows.clear();
  EXPECT_EQ((*stack)->Stats().udpQueuedBytes, 0u);
  (*stack)->Close();
}

}  // namespace
}  // namespace vpn

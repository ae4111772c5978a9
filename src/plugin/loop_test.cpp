#include "plugin/loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "plugin/client/frames.h"
#include "plugin/v1/plugin.pb.h"

namespace plugin {
namespace {

using namespace std::chrono_literals;
namespace pb = vyr::plugin::v1;

// The loop on a thread of its own, with the test as the host.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(to_), 0);
    ASSERT_EQ(::pipe(from_), 0);
    client_ = client::Client::NewWithFds(to_[0], from_[1], 10ms);
    LoopSeams s;
    s.StartVyr = [this](int32_t m, std::string code, bool browser) {
      record("start " + std::to_string(m) + " " + code + (browser ? " browser" : ""));
    };
    s.RestartVyr = [this](int32_t m, std::string code) {
      record("restart " + std::to_string(m) + " " + code);
    };
    s.GetAppId = [this] {
      record("getAppId");
      return std::string("app-1");
    };
    s.Exit = [this] { record("exit"); };
    loop_ = std::thread([this, s] { RunMessageLoop(client_, s); });
  }
  void TearDown() override {
    if (to_[1] >= 0) ::close(to_[1]);
    loop_.join();
    client_.reset();
    for (int fd : {to_[0], from_[0], from_[1]}) ::close(fd);
  }

  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void send(const std::string& payload) {
    auto f = client::EncodeFrame(payload);
    ASSERT_EQ(::write(to_[1], f->data(), f->size()), ssize_t(f->size()));
  }
  void send(PayloadType t, const std::string& data) { send(EncodePayload(t, data)); }
  // Waits for the loop to have handled everything sent so far: a heartbeat
  // is answered in order, after all earlier messages.
  std::vector<pb::Payload> sync() {
    send(PayloadType::PluginHeartBeat, "");
    std::vector<pb::Payload> got;
    client::FrameDecoder d;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{from_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(from_[0], buf, sizeof buf);
      if (n <= 0) break;
      d.Feed(std::string_view(buf, static_cast<size_t>(n)));
      while (auto f = d.Next()) {
        pb::Payload pl;
        EXPECT_TRUE(pl.ParseFromString(*f));
        if (pl.type() == pb::PluginHeartBeat) {
          EXPECT_EQ(pl.data(), "succeed");
          return got;
        }
        got.push_back(pl);
      }
    }
    ADD_FAILURE() << "no heartbeat answer";
    return got;
  }

  int to_[2], from_[2];
  std::shared_ptr<client::Client> client_;
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(LoopTest, HandlesEachMessageKind) {
  send(PayloadType::Start, R"({"code":"abc"})");
  send("");  // frame 00 00: a Start with empty data, which does not decode
  send(PayloadType::Start, "not json");
  send(PayloadType::Restart, R"({"Code":"again"})");
  send(PayloadType::Restart, "{bad");
  send(std::string("\xff\xff\xff", 3));  // not a payload at all
  send(PayloadType::Command, R"({"type":"other"})");
  send(PayloadType::Command, "[]");
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(calls(), (std::vector<std::string>{"start 2 abc", "restart 2 again"}));

  send(PayloadType::Command, R"({"type":"appIdReq","data":""})");
  auto replies = sync();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].type(), pb::Command);
  CommandData cmd;
  ASSERT_FALSE(FromJson(replies[0].data(), cmd));
  EXPECT_EQ(cmd.Type, "appIdRes");
  AppIdRes res;
  ASSERT_FALSE(FromJson(cmd.Data, res));
  EXPECT_EQ(res.AppId, "app-1");

  // Stop asks to exit but the loop goes on reading; the end of input ends it.
  send(PayloadType::Stop, "");
  send(static_cast<PayloadType>(9), "unknown kind");
  EXPECT_TRUE(sync().empty());
  ::close(to_[1]);
  to_[1] = -1;
  loop_.join();
  loop_ = std::thread([] {});
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"start 2 abc", "restart 2 again", "getAppId", "exit", "exit"}));
}

TEST_F(LoopTest, StatePushesCarryTheStatusAsAString) {
  ASSERT_FALSE(SendState(*client_, Status{1, 10800, "succeed"}));
  auto got = sync();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type(), pb::Command);
  EXPECT_EQ(got[0].data(),
            R"({"type":"state","data":"{\"status\":1,\"listenPort\":10800,\"msg\":\"succeed\"}"})");
}

}  // namespace
}  // namespace plugin

#include "plugin/loop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "logging/log.h"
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

// Counts the records that reach the process-wide logger while it lives.
class RecordCounter : public logging::Sink {
 public:
  RecordCounter() : prev_(logging::Current()) {
    auto cfg = std::make_shared<logging::Config>();
    cfg->sinks.push_back(std::shared_ptr<logging::Sink>(this, [](logging::Sink*) {}));
    logging::Install(cfg);
  }
  ~RecordCounter() override { logging::Install(prev_); }
  void WriteLevel(logging::Level, std::string_view record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
  }
  size_t Count(std::string_view message) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : records_) n += logging::Json::parse(r).value("message", "") == message;
    return n;
  }

 private:
  std::shared_ptr<const logging::Config> prev_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Input that ends or breaks must end the loop, never leave it spinning.
TEST(LoopEndTest, CutFramesAndBrokenInputEndTheLoop) {
  struct Case {
    const char* name;
    bool brokenHandle;  // reads fail with an error, not an end
    std::string input;
    int wantSleeps;
  };
  const Case cases[] = {
      // One pause after the cut frame's error; the end of input follows.
      {"input ends inside a frame", false, std::string("\x00\x09part", 6), 1},
      {"input ends inside the length", false, std::string("\x00", 1), 1},
      {"the handle is invalid", true, "", kMaxReadFailures - 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordCounter log;
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::write(in[1], tc.input.data(), tc.input.size()), ssize_t(tc.input.size()));
    ::close(in[1]);
    int readFd = in[0];
    if (tc.brokenHandle) {
      ::close(in[0]);
      readFd = in[0];  // closed: every read fails with EBADF
    }
    auto c = client::Client::NewWithFds(readFd, out[1], 10ms);
    std::atomic<int> exits{0};
    std::vector<std::chrono::milliseconds> sleeps;
    LoopSeams s;
    s.Exit = [&] { ++exits; };
    s.Sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
    RunMessageLoop(c, s);  // returns only when the loop has ended
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(static_cast<int>(sleeps.size()), tc.wantSleeps);
    for (size_t i = 1; i < sleeps.size(); ++i) EXPECT_GE(sleeps[i], sleeps[i - 1]);
    if (!sleeps.empty()) {
      EXPECT_LE(sleeps.back(), kMaxReadRetry);
    }
    // The cut frame and the end that follows, or one record for the run of failures.
    EXPECT_EQ(log.Count("receive msg error"), tc.brokenHandle ? 1u : 2u);
    c.reset();
    if (!tc.brokenHandle) ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
  }
}

}  // namespace
}  // namespace plugin

/*
 * Exercises the controller channel against a test server, and the status helpers and token history
 * on their own. Each channel test builds a Fixture and runs a coroutine on it with BlockOn. The
 * server echoes the metadata it received, which shows what the interceptors added. The fixture's
 * counter shows how often the unauthenticated handler ran.
 */
#include "utils/grpcclient/grpcclient.h"

#include <gtest/gtest.h>

#include "rpc/rpc_test_util.h"

namespace grpcclient {
namespace {

using namespace rpctest;

// The channel is declared last and so is destroyed first, before the counter its handler refers to
// through this.
struct Fixture {
  TestServer server;
  TokenRef token = std::make_shared<SharedToken>();
  std::atomic<int> unauth{0};
  std::shared_ptr<rpc::Channel> ch;

  explicit Fixture(std::chrono::milliseconds unary_deadline = std::chrono::milliseconds(30000)) {
    ControllerConnConfig cfg;
    // Plaintext, so no certificate roots are loaded.
    cfg.insecure = true;
    cfg.token = token;
    cfg.unauthenticated = [this] { unauth++; };
    cfg.unary_deadline = unary_deadline;
    ch = *NewControllerChannel(server.Target(), cfg);
  }
};

// Collects the values of entries of the form "authorization=value"; the prefix is 14 characters
// long. "authorization=bearer tok-1" yields "bearer tok-1". Returning a list lets the tests notice
// a missing or doubled header.
std::vector<std::string> authValues(const EchoRes& r) {
  std::vector<std::string> out;
  for (const auto& m : r.metadata()) {
    if (m.rfind("authorization=", 0) == 0) out.push_back(m.substr(14));
  }
  return out;
}

TEST(GrpcClient, TokenIsReadAtEachCallStart) {
  Fixture f;
  // The lambda captures nothing and takes the fixture as a pointer parameter, so the coroutine
  // does not depend on the closure object.
  runtime::BlockOn([](Fixture* f) -> asio::awaitable<void> {
    EchoReq r;
    auto first = co_await kUnary(f->ch, r, {});
    EXPECT_TRUE(first.ok()) << first.error().Message();
    if (first) {
      EXPECT_TRUE(authValues(*first).empty());  // no empty bearer either
    }
    // The channel stays the same, so the new value must be picked up without reconnecting.
    f->token->Set("tok-1");
    auto second = co_await kUnary(f->ch, r, {});
    if (second) {
      EXPECT_EQ(authValues(*second), std::vector<std::string>{"bearer tok-1"});
    }
    f->token->Set("tok-2");
    auto third = co_await kUnary(f->ch, r, {});
    if (third) {
      EXPECT_EQ(authValues(*third), std::vector<std::string>{"bearer tok-2"});
    }
    // Every request went out Brotli-compressed: the server answered in kind.
    EchoReq s;
    s.set_count(1);
    auto reader = co_await kStream(f->ch, s, {});
    auto m = co_await reader->Read();
    EXPECT_TRUE(m.ok());
    EXPECT_EQ(rpc::MetadataGet(reader->Header(), "grpc-encoding").value_or(std::string()), "brotli");
  }(&f));
}

TEST(GrpcClient, UnauthenticatedRunsTheHandlerAndStillFails) {
  Fixture f;
  runtime::BlockOn([](Fixture* f) -> asio::awaitable<void> {
    EchoReq r;
    r.set_fail_code(16);
    r.set_fail_message("expired");
    auto res = co_await kUnary(f->ch, r, {});
    auto st = StatusFromError(res.error());
    EXPECT_TRUE(st && st->code == rpc::Code::Unauthenticated && st->message == "expired");
    EXPECT_EQ(f->unauth.load(), 1);
    // Code 7 is PERMISSION_DENIED, another refusal, which must leave the count at 1.
    r.set_fail_code(7);
    res = co_await kUnary(f->ch, r, {});
    EXPECT_EQ(f->unauth.load(), 1);

    // A stream that opens and later fails on receive with 16.
    EchoReq s;
    s.set_count(3);
    // The opening succeeds, so this failure can only be noticed by the wrapped stream's Read,
    // which raises the count from 1 to 2.
    s.set_fail_after(2);
    s.set_fail_code(16);
    auto reader = co_await kStream(f->ch, s, {});
    EXPECT_TRUE(reader.ok());
    for (;;) {
      auto m = co_await reader->Read();
      if (!m || !*m) break;
    }
    EXPECT_EQ(f->unauth.load(), 2);
    // Cancelling a stream is not an authentication failure.
    EchoReq w;
    w.set_delay_ms(1);
    auto r2 = co_await kStream(f->ch, w, {});
    r2->Cancel();
    auto m = co_await r2->Read();
    EXPECT_EQ(rpc::StatusOf(m.error()).code, rpc::Code::Cancelled);
    EXPECT_EQ(f->unauth.load(), 2);
  }(&f));
}

TEST(GrpcClient, UnaryCallsHaveADeadlineStreamsDoNot) {
  Fixture f(std::chrono::milliseconds(300));
  runtime::BlockOn([](Fixture* f) -> asio::awaitable<void> {
    EchoReq slow;
    slow.set_delay_ms(3000);
    // The reply would take 3000 ms against a deadline of 300 ms.
    auto res = co_await kUnary(f->ch, slow, {});
    EXPECT_EQ(rpc::StatusOf(res.error()).code, rpc::Code::DeadlineExceeded);
    EchoReq s;
    s.set_count(3);
    s.set_delay_ms(200);  // 600 ms in all, longer than the unary deadline
    auto reader = co_await kStream(f->ch, s, {});
    int n = 0;
    for (;;) {
      auto m = co_await reader->Read();
      EXPECT_TRUE(m.ok()) << m.error().Message();
      if (!m || !*m) break;
      ++n;
    }
    EXPECT_EQ(n, 3);
  }(&f));
}

TEST(GrpcClient, StatusHelpers) {
  // The status must still be found beneath the added context.
  auto err = errors::Error::Wrap(GRPCStatusError(rpc::Code::NotFound, "未找到"), "lookup");
  EXPECT_TRUE(IsGRPCStatusError(err));
  EXPECT_EQ(StatusFromError(err)->code, rpc::Code::NotFound);
  EXPECT_FALSE(IsGRPCStatusError(errors::Error::New("x")));
  // An empty error carries no status.
  EXPECT_FALSE(StatusFromError(errors::Error()));
}

// The tokens held within a window, for redacting what was written with
// them: the current one, then the replaced ones newest first, bounded.
TEST(SharedToken, RemembersTheTokensItHeldAndWhenTheyWentBounded) {
  SharedToken t;
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(t.HeldSince(before).empty());
  // Sets tok-0 to tok-69. The first replaces an empty value and records nothing, so 69 replaced
  // tokens pass through a history of 64, leaving tok-5 to tok-68.
  for (size_t i = 0; i < SharedToken::kKept + 6; ++i) t.Set("tok-" + std::to_string(i));
  // Records tok-69 and pushes out tok-5, so the history now runs from tok-6 to tok-69 and there is
  // no current token.
  t.Set("");  // signed out: the last one is still one that was held
  auto held = t.HeldSince(before);
  ASSERT_EQ(held.size(), SharedToken::kKept);
  EXPECT_EQ(held.front(), "tok-" + std::to_string(SharedToken::kKept + 5));
  EXPECT_EQ(held.back(), "tok-6");
  t.Set("now");
  // A start in the future rules out the replaced tokens, but the current one is returned whatever
  // the start.
  EXPECT_EQ(t.HeldSince(std::chrono::system_clock::now() + std::chrono::hours(1)), std::vector<std::string>{"now"});
}

}  // namespace
}  // namespace grpcclient

// ClientService against the sandbox controller on loopback, with a plain
// HTTP client in the browser's place.
#include "clients/client_service.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include <atomic>
#include <future>
#include <thread>

#include "clients/callback_server.h"
#include "clients/oauth.h"
#include "clients/routing_session.h"
#include "logging/log.h"
#include "rpc/status.h"
#include "sandbox/controller/testing.h"
#include "utils/runtime/runtime.h"

namespace clients {
namespace {

using namespace std::chrono_literals;
using sandbox::testing::HttpGet;
using sandbox::testing::SandboxController;
using sandbox::testing::Waiter;

// Keeps the log records written while a test runs.
class CapturingSink : public logging::Sink {
 public:
  // The record is a view, so its text is copied before returning. The lock is needed because
  // service code logs from other threads while the test thread searches.
  void WriteLevel(logging::Level, std::string_view record) override {
    std::lock_guard l(mu);
    records.emplace_back(record);
  }
  // Both parts must occur in the same record; two records that hold one part each do not count.
  bool Has(const std::string& a, const std::string& b = "") {
    std::lock_guard l(mu);
    for (const auto& r : records) {
      if (r.find(a) != std::string::npos && r.find(b) != std::string::npos) return true;
    }
    return false;
  }
  // Records are joined without a separator, which is enough for the substring search in TearDown.
  std::string All() {
    std::lock_guard l(mu);
    std::string out;
    for (const auto& r : records) out += r;
    return out;
  }
  std::mutex mu;
  std::vector<std::string> records;
};

// Polls until cond holds or the limit passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  // The steady clock keeps the limit independent of changes to the system time.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final 10 ms sleep
  // still counts.
  return cond();
}

// True for an explicit refusal and for nothing else: a successful connect or a different error
// gives false. Probing a port that does listen makes a brief real connection to it, closed when
// the socket goes out of scope.
bool portRefuses(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
  return ec == boost::asio::error::connection_refused;
}

// Strips the fixed instruction text in front of the URL. The argument must start with
// kInstruction; a shorter string makes substr throw.
std::string urlOf(const std::string& instruction) { return instruction.substr(std::string(kInstruction).size()); }

// With no '?' in the URL, find returns npos and npos + 1 wraps to 0, so the whole string is parsed
// as the query.
std::string queryValue(const std::string& url, const std::string& name) {
  return QueryFirst(ParseQuery(url.substr(url.find('?') + 1)), name);
}

// Fixture shared by the service tests. The service's callbacks push into the waiters from whatever
// thread they run on, and the test thread takes the values out with Next, which is how a test
// waits for work that finishes in the background. Tests add each token they obtain to secrets_ for
// the log check at the end.
class ClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = sandbox::testing::FreePorts(2);
    // The controller reads the same now_ as the service, so expiry times and lifetimes come out
    // exact and do not depend on how long a test runs.
    sandbox_ = std::make_unique<SandboxController>(sandbox::testing::ConfigText(ports_), [this] { return now_.load(); });
    sink_ = std::make_shared<CapturingSink>();
    auto cfg = std::make_shared<logging::Config>();
    cfg->sinks.push_back(sink_);
    // Installed before the service is built, so records written during its construction are
    // captured too.
    logging::Install(cfg);
    svc_ = newService(sandbox_->Address());
    svc_->IsAuthedChanged.SubscribeCallback([this](bool v) { authed_.Push(v); });
  }
  void TearDown() override {
    // Swaps in a configuration without sinks, so later records no longer go to sink_ while its
    // content is checked.
    logging::Install(std::make_shared<logging::Config>());
    // Nothing here may have logged a token or a code.
    auto all = sink_->All();
    // The failure text leaves the secret itself out. An empty entry would be found at position 0
    // and fail the check, so tests must store a token while they are signed in.
    for (const auto& secret : secrets_) EXPECT_EQ(all.find(secret), std::string::npos) << "logged a secret";
  }

  // Services built here share the fixture's clock, waiters and counters, including the extra ones
  // some tests create. IsAuthedChanged is the exception: authed_ is subscribed to svc_ alone, so a
  // test must subscribe to another service itself.
  std::shared_ptr<ClientService> newService(const std::string& addr) {
    Seams seams;
    seams.openUrl = [this](const std::string& url) {
      opened_.Push(url);
      return errors::Error();
    };
    seams.publishUserMessage = [this](UserMessage m) { messages_.Push(std::move(m)); };
    seams.signInFailed = [this](std::string why) { failures_.Push(std::move(why)); };
    seams.now = [this] { return now_.load(); };
    seams.deviceInfo = [] {
      vyr::client::v1::DeviceInfoV2 d;
      d.set_hostname("test-host");
      d.set_ostype("linux");
      return d;
    };
    seams.attributes = [this]() -> std::pair<std::optional<google::protobuf::Struct>, bool> {
      // Counts readings whether or not a change is reported, which lets a test tell "not read"
      // from "read but unchanged".
      ++attributeReads_;
      google::protobuf::Struct s;
      (*s.mutable_fields())["WindowsDomain"].set_string_value("CORP");
      return {s, attributesChanged_.load()};
    };
    // The second argument selects plaintext, which is what the sandbox is reached with here.
    auto svc = ClientService::NewWithSeams(addr, true, std::move(seams));
    EXPECT_TRUE(svc.ok()) << svc.error().Message();
    return svc.value();
  }

  // Plays the browser: follows the authorize URL to its redirect and opens
  // the callback. Returns the callback's reply.
  sandbox::testing::HttpReply browse(const std::string& authUrl) {
    // HttpGet hands back the redirect instead of following it, so the location can be examined
    // before it is opened.
    auto authorize = HttpGet(authUrl);
    EXPECT_EQ(authorize.status, 302) << authorize.error << authorize.body;
    auto location = authorize.headers["location"];
    EXPECT_EQ(location.rfind("http://127.0.0.1:", 0), 0u) << location;
    // Recorded before the callback is opened, so the final log check covers the code even when the
    // sign-in that uses it is refused.
    secrets_.push_back(queryValue(location, "code"));
    return HttpGet(location);
  }

  // Blocks until the sign-in is finished. The returned error tests as true when set, so
  // ASSERT_FALSE around this call means the sign-in succeeded.
  errors::Error devLogin(const std::string& user) { return runtime::BlockOn(svc_->DevLogin(user)); }

  // Cut to whole seconds, so 12:00:00.75 starts as 12:00:00 and no fraction can creep into
  // differences with times kept in seconds. It stands still unless a test stores a new value, and
  // it is atomic because service and controller read it from their own threads.
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::time_point(
      std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()))};
  // The two callback ports written into the sandbox configuration. The order matters: the tests
  // expect the first to be used while it is free.
  std::vector<int> ports_;
  std::unique_ptr<SandboxController> sandbox_;
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<ClientService> svc_;
  Waiter<bool> authed_;
  Waiter<std::string> opened_;
  Waiter<UserMessage> messages_;
  Waiter<std::string> failures_;
  std::atomic<int> attributeReads_{0};
  std::atomic<bool> attributesChanged_{false};
  std::vector<std::string> secrets_;
};

TEST_F(ClientServiceTest, BrowserSignInEndToEnd) {
  auto text = runtime::BlockOn(svc_->OAuthLogin());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  ASSERT_EQ(text->rfind(kInstruction, 0), 0u);
  auto url = urlOf(text.value());
  // The URL handed to the browser must be the one in the returned text, since a user may open
  // either.
  EXPECT_EQ(opened_.Next(), url);
  EXPECT_EQ(queryValue(url, "redirect_uri"), "http://127.0.0.1:" + std::to_string(ports_[0]) + "/oauth/callback");
  EXPECT_EQ(queryValue(url, "response_type"), "code");
  EXPECT_EQ(queryValue(url, "scope"), "openid profile");
  EXPECT_EQ(queryValue(url, "state").size(), 22u);

  auto page = browse(url);
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.body, kCallbackPage);

  // The page says nothing about the outcome, as it is served for failed callbacks too. Waiting for
  // the event is what makes the state checks below free of races.
  ASSERT_EQ(authed_.Next(), true);
  EXPECT_TRUE(svc_->IsAuthed());
  EXPECT_FALSE(svc_->GuardAuthed());
  EXPECT_FALSE(svc_->GetToken().empty());
  secrets_.push_back(svc_->GetToken());
  EXPECT_EQ(svc_->GetUser()->name(), "Alice");
  // Lifetime is the expiry minus the clock at sign-in. Both sides use the frozen now_, so exactly
  // one hour can be expected.
  EXPECT_EQ(svc_->GetSession()->Lifetime, std::chrono::hours(1));
  EXPECT_FALSE(svc_->GetSession()->ExpirationNotified);
  EXPECT_EQ(svc_->GetClientConfig()->ManagedDomain, "corp.internal");
  EXPECT_EQ(svc_->GetClientConfig()->FakeIpSubnet, "100.80.0.0/16");
  // The pending sign-in is over and its listener closed.
  EXPECT_TRUE(eventually([&] { return portRefuses(ports_[0]); }));

  // Calls of the service are reachable with the session's token.
  auto services = runtime::BlockOn(svc_->ListVisibleServices(Empty{}));
  EXPECT_TRUE(services.ok()) << services.error().Message();

  // A second sign-in publishes true again and starts a fresh session record.
  // A warning computed for another session (another expiry) marks nothing.
  auto expiry = svc_->GetSession()->ExpirationTime;
  EXPECT_FALSE(svc_->SetExpirationNotified(expiry - std::chrono::minutes(5)));
  EXPECT_FALSE(svc_->GetSession()->ExpirationNotified);
  EXPECT_TRUE(svc_->SetExpirationNotified(expiry));
  EXPECT_TRUE(svc_->GetSession()->ExpirationNotified);
  ASSERT_FALSE(devLogin("alice"));
  EXPECT_EQ(authed_.Next(), true);
  // The clock has not moved since the first sign-in, so the cleared mark comes from the replaced
  // session record and not from time passing.
  EXPECT_FALSE(svc_->GetSession()->ExpirationNotified);
  secrets_.push_back(svc_->GetToken());

  ASSERT_FALSE(runtime::BlockOn(svc_->Logout()));
  // Events are taken in the order they were published: true for the browser sign-in, true for the
  // second one, then this false.
  EXPECT_EQ(authed_.Next(), false);
  EXPECT_FALSE(svc_->IsAuthed());
  EXPECT_EQ(svc_->GetToken(), "");
  EXPECT_FALSE(svc_->GetSession());
  EXPECT_FALSE(svc_->GetClientConfig());
  EXPECT_EQ(svc_->GuardAuthed().Message(), "unauthorized");
  EXPECT_TRUE(sink_->Has("logged in"));
  EXPECT_TRUE(sink_->Has("logged out"));
}

TEST_F(ClientServiceTest, ConcurrentSignInsShareOneListenerAndUrl) {
  // With std::launch::async each call blocks on a thread of its own, so the two can overlap. The
  // result is the same if they do not, because a later call joins the sign-in that is still
  // pending.
  auto a = std::async(std::launch::async, [&] { return runtime::BlockOn(svc_->OAuthLogin()); });
  auto b = std::async(std::launch::async, [&] { return runtime::BlockOn(svc_->OAuthLogin()); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  // Equal texts mean an equal state value in the URL, hence one pending sign-in and not two.
  EXPECT_EQ(ra.value(), rb.value());
  // The browser opens for every call; only the first port listens.
  EXPECT_TRUE(opened_.Next().has_value());
  // Joining a pending sign-in does not suppress the browser: two calls give two openings of the
  // same URL.
  EXPECT_TRUE(opened_.Next().has_value());
  EXPECT_TRUE(portRefuses(ports_[1]));
  auto url = urlOf(ra.value());
  EXPECT_EQ(runtime::BlockOn(svc_->GetOAuthURL()).value(), url);  // still pending: the same URL

  // Another path: 404, the sign-in stays pending.
  auto other = HttpGet("http://127.0.0.1:" + std::to_string(ports_[0]) + "/favicon.ico");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(runtime::BlockOn(svc_->GetOAuthURL()).value(), url);

  // A wrong state ends the pending sign-in although the page is served.
  auto wrong = HttpGet("http://127.0.0.1:" + std::to_string(ports_[0]) + "/oauth/callback?code=abc&state=forged");
  // The path is right but the state is not the one in the pending URL. The browser gets the usual
  // page, so the failure has to be observed through the log and the closed port.
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, kCallbackPage);
  EXPECT_TRUE(eventually([&] { return sink_->Has("oauth login callback error", kCallbackFailed); }));
  EXPECT_TRUE(eventually([&] { return portRefuses(ports_[0]); }));
  EXPECT_FALSE(svc_->IsAuthed());
  // Nothing at all was published. A failed callback must not announce false either, because the
  // signed-in state did not change.
  EXPECT_EQ(authed_.Pending(), 0u);

  // The next sign-in opens a new listener with a new state.
  auto next = runtime::BlockOn(svc_->GetOAuthURL());
  ASSERT_TRUE(next.ok());
  EXPECT_NE(next.value(), url);
  // Compared separately because the URLs could differ in some other part. Reusing the state would
  // let a callback meant for the ended sign-in match the new one.
  EXPECT_NE(queryValue(next.value(), "state"), queryValue(url, "state"));
}

TEST_F(ClientServiceTest, CallbacksWithoutCodeOrWithJunkFail) {
  // The cases in order: no code, an empty code, a broken percent escape together with a state that
  // has ";x" behind it, and a query with no usable pair. STATE is a placeholder filled in from the
  // pending URL.
  for (std::string query : {"?state=STATE", "?code=&state=STATE", "?code=%zz&state=STATE;x", "?%%%&&==&code"}) {
    auto url = runtime::BlockOn(svc_->GetOAuthURL());
    ASSERT_TRUE(url.ok()) << url.error().Message();
    auto state = queryValue(url.value(), "state");
    auto at = query.find("STATE");
    // Replaces the five characters of "STATE". The last query has no placeholder and is sent as
    // written.
    if (at != std::string::npos) query.replace(at, 5, state);
    int port = std::stoi(queryValue(url.value(), "redirect_uri").substr(17));
    auto page = HttpGet("http://127.0.0.1:" + std::to_string(port) + "/oauth/callback" + query);
    EXPECT_EQ(page.status, 200) << query;
    // Waiting for the listener to close also separates the rounds: while the sign-in is pending,
    // the next GetOAuthURL would return the same URL again.
    EXPECT_TRUE(eventually([&] { return portRefuses(port); })) << query;
  }
  EXPECT_TRUE(sink_->Has("oauth login callback error", kCallbackFailed));
  EXPECT_FALSE(svc_->IsAuthed());
  EXPECT_EQ(svc_->GetToken(), "");
}

TEST_F(ClientServiceTest, AllCallbackPortsTaken) {
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::acceptor> taken;
  for (int p : ports_) {
    // This constructor opens, binds and listens at once. The io_context is never run; holding the
    // acceptors in the vector until the test ends is enough to keep both ports taken.
    taken.emplace_back(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                          static_cast<unsigned short>(p)));
  }
  auto r = runtime::BlockOn(svc_->OAuthLogin());
  ASSERT_FALSE(r.ok());
  // The message lists the ports that were tried, separated by a space, as in "[5001 5002]".
  EXPECT_EQ(r.error().Message(), std::string(kNoFreePort) + "[" + std::to_string(ports_[0]) + " " +
                                     std::to_string(ports_[1]) + "]");
  // Without a listener the browser could not come back, so it must not have been opened.
  EXPECT_EQ(opened_.Pending(), 0u);
}

TEST_F(ClientServiceTest, RefusedSignInShowsACriticalMessageAndTellsWhy) {
  auto url = runtime::BlockOn(svc_->GetOAuthURL());
  ASSERT_TRUE(url.ok());
  // The added parameter makes the sandbox sign in a different user. Its authorize step still
  // redirects with a code, which browse checks, so the refusal comes later, when the service signs
  // in with that code.
  auto page = browse(url.value() + "&user=mallory");
  EXPECT_EQ(page.status, 200);
  auto msg = messages_.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type, "critical");
  // The controller's own wording, Chinese for "The user has been disabled", must reach the user
  // unchanged.
  EXPECT_EQ(msg->message, "用户已被禁用");
  // The status hears the same reason, which outlives the message.
  EXPECT_EQ(failures_.Next(), std::optional<std::string>("用户已被禁用"));
  EXPECT_TRUE(sink_->Has("failed to login"));
  EXPECT_FALSE(svc_->IsAuthed());
  EXPECT_EQ(svc_->GetToken(), "");
}

TEST_F(ClientServiceTest, UnauthenticatedRepliesSignOutLocally) {
  ASSERT_FALSE(devLogin("alice"));
  ASSERT_EQ(authed_.Next(), true);
  secrets_.push_back(svc_->GetToken());
  // End the session behind the client's back: the raw call leaves the
  // client's state alone.
  ASSERT_TRUE(runtime::BlockOn(svc_->ClientServiceClient::Logout(Empty{})).ok());
  // Still signed in locally, because the raw call skips the local sign-out that
  // ClientService::Logout performs.
  EXPECT_TRUE(svc_->IsAuthed());
  // An ordinary call now carries a token whose session has ended. The Unauthenticated reply must
  // both reach the caller and sign the client out.
  auto r = runtime::BlockOn(svc_->GetDeviceStatus(Empty{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rpc::StatusFromError(r.error())->code, rpc::Code::Unauthenticated);
  EXPECT_EQ(authed_.Next(), false);
  EXPECT_FALSE(svc_->IsAuthed());
  EXPECT_EQ(svc_->GetToken(), "");

  // While a stream is read.
  ASSERT_FALSE(devLogin("alice"));
  ASSERT_EQ(authed_.Next(), true);
  secrets_.push_back(svc_->GetToken());
  // The service is passed as a parameter and not captured: parameters are kept in the coroutine's
  // frame, while captures would stay in the lambda object.
  auto result = runtime::BlockOn([](std::shared_ptr<ClientService> svc) -> boost::asio::awaitable<errors::Error> {
    auto reader = co_await svc->GetDestinations(Empty{});
    if (!reader.ok()) co_return reader.error();
    auto first = co_await reader->Read();
    // A read has two layers: an error, or an optional that is empty when the stream ended
    // normally. Both count as a missing first snapshot here.
    if (!first.ok() || !first->has_value()) co_return errors::Error::New("no first snapshot");
    if ((*first)->hosts_size() != 1) co_return errors::Error::New("unexpected snapshot");
    // Ends the session while the stream is open, again through the raw call, so that the sign-out
    // can only come from the stream's own status.
    auto out = co_await svc->ClientServiceClient::Logout(Empty{});
    if (!out.ok()) co_return out.error();
    // Reads past snapshots that may still arrive before the stream is ended. A normal end is
    // turned into an error without the expected status, so it cannot pass for success.
    for (;;) {
      auto next = co_await reader->Read();
      if (!next.ok()) co_return next.error();
      if (!next->has_value()) co_return errors::Error::New("stream ended without error");
    }
  }(svc_));
  ASSERT_TRUE(result);
  EXPECT_EQ(rpc::StatusFromError(result)->code, rpc::Code::Unauthenticated);
  EXPECT_EQ(authed_.Next(), false);
  EXPECT_FALSE(svc_->IsAuthed());
}

TEST_F(ClientServiceTest, LogoutWhileSignedOutSendsNothing) {
  // Nothing listens at this address: a call would fail.
  auto offline = newService("127.0.0.1:" + std::to_string(sandbox::testing::FreePorts(1)[0]));
  // A waiter of its own, since authed_ listens to svc_ and would not see this service's events.
  Waiter<bool> seen;
  offline->IsAuthedChanged.SubscribeCallback([&](bool v) { seen.Push(v); });
  EXPECT_FALSE(runtime::BlockOn(offline->Logout()));
  // The local sign-out runs and publishes false even though nobody was signed in; subscribers must
  // cope with a repeated false.
  EXPECT_EQ(seen.Next(), false);
}

TEST_F(ClientServiceTest, UnreachableControllerLeavesStateAlone) {
  auto offline = newService("127.0.0.1:" + std::to_string(sandbox::testing::FreePorts(1)[0]));
  auto err = runtime::BlockOn(offline->DevLogin("alice"));
  ASSERT_TRUE(err);
  // The cause must stay readable as a status code. An unreachable controller is Unavailable and
  // not Unauthenticated, which would sign the client out.
  EXPECT_EQ(rpc::StatusFromError(err)->code, rpc::Code::Unavailable) << err.Message();
  EXPECT_FALSE(offline->IsAuthed());
  auto url = runtime::BlockOn(offline->OAuthLogin());
  EXPECT_FALSE(url.ok());
  // A failed restore puts the earlier token back.
  EXPECT_TRUE(runtime::BlockOn(offline->RestoreSession("some-token")));
  EXPECT_EQ(offline->GetToken(), "");
  EXPECT_FALSE(offline->IsAuthed());
}

// The controller's port as an outage leaves it: nothing listens there (a
// dial is refused) until Restore, then connections are carried to the
// controller.
class Outage {
 public:
  explicit Outage(const std::string& target)
      : target_(boost::asio::ip::make_address("127.0.0.1"),
                static_cast<unsigned short>(std::stoi(target.substr(target.rfind(':') + 1)))),
        port_(sandbox::testing::FreePorts(1)[0]),
        acceptor_(io_) {}
  // The loop is stopped before the join, because the accept loop would otherwise keep run() going.
  // The thread must be joined here: it uses members that are destroyed next, and destroying a
  // joinable std::thread ends the process. If Restore was not called there is nothing to join.
  ~Outage() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Call it at most once, as assigning to thread_ while it is joinable would terminate the
  // process.
  void Restore() {
    tcp::endpoint at(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_));
    acceptor_.open(at.protocol());
    // Must come after open and before bind. It lets the port be bound although earlier connections
    // on it may still linger in the system.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    // Spawned before the thread starts, since run() returns at once when the context has no work.
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // Makes an operation return its error code as the first tuple element instead of throwing, so
  // the loops below can end or go on by a plain test.
  static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, down] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      auto a = std::make_shared<tcp::socket>(std::move(down));
      auto b = std::make_shared<tcp::socket>(io_);
      auto [cec] = co_await b->async_connect(target_, kTuple);
      // The controller did not accept the connection. Both sockets are dropped at the end of this
      // round, so the client sees its connection close, and the next one is accepted.
      if (cec) continue;
      // One pump per direction. Both hold both sockets, so the pair stays open until the two
      // directions are done. A single thread runs io_, so the sockets need no lock.
      boost::asio::co_spawn(io_, pump(a, b), boost::asio::detached);
      boost::asio::co_spawn(io_, pump(b, a), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buf), kTuple);
      if (ec) break;
      // Writes all n bytes before the next read overwrites the buffer.
      auto [wec, wn] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf, n), kTuple);
      if (wec) break;
    }
    boost::system::error_code ignored;
    // Closes one direction only: the receiver sees the end of input while the opposite pump can
    // still deliver data. An error is ignored because the peer may already be gone.
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Declared first because the acceptor is built on it, and so destroyed last, after the acceptor.
  boost::asio::io_context io_;
  tcp::endpoint target_;
  int port_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A sign-in failed during an outage leaves the controller connection in its
// reconnect backoff; the user's next sign-in, right after the controller is
// back, dials at once instead of failing on that backoff.
TEST_F(ClientServiceTest, SignInRightAfterAnOutageDialsAtOnce) {
  Outage outage(sandbox_->Address());
  // Building the service succeeds although nothing listens, because no connection is dialled until
  // it is needed.
  auto svc = newService(outage.Address());
  auto down = runtime::BlockOn(svc->Login(vyr::shared::v1::Code, "code-alice", std::nullopt));
  ASSERT_TRUE(down);
  EXPECT_EQ(rpc::StatusFromError(down)->code, rpc::Code::Unavailable) << down.Message();
  outage.Restore();
  // Uses the same service with no pause after Restore, so the connection still carries the failed
  // dial from the first attempt. A new service or a sleep here would make the test prove nothing.
  auto err = runtime::BlockOn(svc->Login(vyr::shared::v1::Code, "code-alice", std::nullopt));
  EXPECT_FALSE(err) << err.Message();
  ASSERT_TRUE(svc->IsAuthed());
  secrets_.push_back(svc->GetToken());
}

TEST_F(ClientServiceTest, RestoreSessionAndCodeSignIn) {
  ASSERT_FALSE(runtime::BlockOn(svc_->Login(vyr::shared::v1::Code, "code-alice", std::nullopt)));
  ASSERT_EQ(authed_.Next(), true);
  auto token = svc_->GetToken();
  secrets_.push_back(token);

  // A second client with its own token and session, as after a restart: all it receives from the
  // first one is the token string.
  auto other = newService(sandbox_->Address());
  ASSERT_FALSE(runtime::BlockOn(other->RestoreSession(token)));
  EXPECT_EQ(other->GetUser()->passport(), "alice@corp.internal");
  // Restoring keeps the token it was given.
  EXPECT_EQ(other->GetToken(), token);

  auto third = newService(sandbox_->Address());
  auto bad = runtime::BlockOn(third->RestoreSession("v1.00.00.0.forged"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(rpc::StatusFromError(bad)->code, rpc::Code::Unauthenticated);
  EXPECT_EQ(third->GetToken(), "");  // cleared by the sign-out the reply caused
  EXPECT_FALSE(third->IsAuthed());

  auto wrongCode = runtime::BlockOn(third->Login(vyr::shared::v1::Code, "no-such-code", std::nullopt));
  ASSERT_TRUE(wrongCode);
  // A refused code is reported with a different status than a dead session, so callers can tell
  // the two apart.
  EXPECT_EQ(rpc::StatusFromError(wrongCode)->code, rpc::Code::PermissionDenied);
}

TEST_F(ClientServiceTest, DeviceAttributesAreSentOnlyWhenSignedInAndChanged) {
  EXPECT_FALSE(runtime::BlockOn(svc_->UpdateDeviceAttributes()));
  EXPECT_EQ(attributeReads_.load(), 0);  // signed out: nothing read, nothing sent
  ASSERT_FALSE(devLogin("alice"));
  secrets_.push_back(svc_->GetToken());
  // Signed in but with the change flag still false: the attributes are read once to find that out
  // and the call ends without an error.
  EXPECT_FALSE(runtime::BlockOn(svc_->UpdateDeviceAttributes()));
  EXPECT_EQ(attributeReads_.load(), 1);
  // From here the reading reports a change, so the next call goes on to send.
  attributesChanged_ = true;
  EXPECT_FALSE(runtime::BlockOn(svc_->UpdateDeviceAttributes()));
  EXPECT_EQ(attributeReads_.load(), 2);
}

TEST_F(ClientServiceTest, OAuthConfigIsFetchedOnceAndShared) {
  std::vector<std::future<errors::Result<vyr::client::v1::OAuthConfig>>> calls;
  for (int i = 0; i < 4; ++i) {
    // Four threads may ask before any answer has arrived; each of them must get the one shared
    // result.
    calls.push_back(std::async(std::launch::async, [&] { return runtime::BlockOn(svc_->GetOAuthConfig()); }));
  }
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->clientid(), "sandbox-test");
  }
  // Once fetched it stays, even when the controller is gone.
  sandbox_.reset();
  auto again = runtime::BlockOn(svc_->GetOAuthConfig());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->callbackports_size(), 2);
}

}  // namespace
}  // namespace clients

namespace clients {
namespace {

TEST_F(ClientServiceTest, ServesTheRouterAsItsSessionSource) {
  RoutingSession session(svc_);
  EXPECT_FALSE(session.IsAuthed());
  EXPECT_FALSE(session.GetClientConfig());
  Waiter<bool> seen;
  // Subscribed before the sign-in, so the event raised by devLogin is not missed. It has to come
  // through the session object, not directly from the service.
  session.IsAuthedChanged().SubscribeCallback([&](bool v) { seen.Push(v); });
  ASSERT_FALSE(devLogin("alice"));
  secrets_.push_back(svc_->GetToken());
  EXPECT_EQ(seen.Next(), true);
  EXPECT_EQ(session.GetClientConfig()->FakeIpSubnet, "100.80.0.0/16");
  // Copied into the coroutine and again into GetDestinations. The copies must act on the same
  // cancellation, or the Cancel below would not reach the stream.
  rpc::CancelHandle cancel;
  // The raw pointer is enough because BlockOn returns before session goes out of scope.
  auto err = runtime::BlockOn([](RoutingSession* s, rpc::CancelHandle cancel) -> boost::asio::awaitable<errors::Error> {
    auto stream = co_await s->GetDestinations(cancel);
    if (!stream.ok()) co_return stream.error();
    auto first = co_await (*stream)->Next();
    if (!first.ok()) co_return first.error();
    if (first->hosts_size() != 1) co_return errors::Error::New("want one host");
    cancel.Cancel();
    auto next = co_await (*stream)->Next();
    if (next.ok()) co_return errors::Error::New("read after cancel succeeded");
    // Any other error is returned as it is, so the failing expectation below prints what really
    // happened.
    if (routing::GrpcStatusCode(next.error()) != rpc::Code::Cancelled) co_return next.error();
    co_return errors::Error();
  }(&session, cancel));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(svc_->IsAuthed());  // a cancelled stream signs nobody out
}

}  // namespace
}  // namespace clients

namespace clients {
namespace {

// Connections that come and go while the sign-in waits leave no record
// behind: only open ones are tracked.
TEST(CallbackServerTest, ClosedConnectionsAreForgotten) {
  namespace asio = boost::asio;
  // Port 0 lets the system choose a free port, which is read back on the next line.
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      runtime::Executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor->local_endpoint().port();
  // Returns a function that tells how many connections are tracked. The result callback stays
  // empty, since these connections send no request.
  auto tracked = StartCallbackServer(acceptor, "/cb", "state-1", [](oauthResult) {});
  asio::io_context io;
  // Each socket is closed at the end of its round without sending a byte, leaving 300 connections
  // that came and went.
  for (int i = 0; i < 300; ++i) {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
  }
  // The server sees each end of input and lets its connection go; the next
  // accepted connection clears their records.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t now = 0;
  while (std::chrono::steady_clock::now() < until) {
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), port});
    // Gives the server time to accept this connection and clear old records before the count is
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = tracked();
    // Zero cannot be demanded, because the probe socket is still open while counting and some
    // closed connections may not have been noticed yet. 40 is far below the 300 that would remain
    // if records were kept.
    if (now < 40) break;
  }
  EXPECT_LT(now, 40u);
  // The close is posted so that it runs on the acceptor's executor and not on the test thread. The
  // captured pointer keeps the acceptor alive until then.
  asio::post(acceptor->get_executor(), [acceptor] { acceptor->close(); });
}

}  // namespace
}  // namespace clients

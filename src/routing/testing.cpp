/*
 * Builds destinations snapshots, stands in for the controller client behind the router, and
 * captures log output in memory. A test changes the sign-in state and queues snapshots or errors
 * into a channel, and the stream handed out by the latest successful open reads them in order. One
 * mutex guards the state, the pending open failure and the current channel, while the open
 * counters are atomics. The log capture swaps the installed logging configuration and puts the
 * earlier one back when destroyed.
 */
#include "routing/testing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "utils/runtime/runtime.h"

namespace routing {

namespace asio = boost::asio;

vyr::client::v1::Destinations MakeDestinations(const std::vector<HostSpec>& hosts,
                                               const std::vector<std::string>& gatewayAddrs) {
  vyr::client::v1::Destinations d;
  for (const auto& g : gatewayAddrs) d.add_gateways()->set_address(g);
  for (const auto& h : hosts) {
    auto* host = d.add_hosts();
    for (const auto& a : h.aliases) host->add_aliases(a);
    auto addr = asio::ip::make_address(h.fakeIp);
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      host->set_fakeip(std::string(b.begin(), b.end()));
    } else {
      auto b = addr.to_v6().to_bytes();
      host->set_fakeip(std::string(b.begin(), b.end()));
    }
    for (int g : h.gateways) host->add_gateways(g);
  }
  return d;
}

class TestSessionSource::Stream final : public DestinationsStream {
 public:
  // The live counter is shared rather than borrowed, so a stream that outlives its source can
  // still decrement it.
  Stream(std::shared_ptr<Channel> ch, rpc::CancelHandle cancel, std::shared_ptr<std::atomic<int>> live)
      : ch_(std::move(ch)), cancel_(std::move(cancel)), live_(std::move(live)) {
    ++*live_;
    // A queued error is never missed, however the cancellation and a wait
    // interleave.
    onCancel_ = cancel_.OnCancel([ch = ch_] {
      ch->try_send(boost::system::error_code{}, rpc::StatusError(rpc::Code::Cancelled, "context canceled"));
    });
  }
  ~Stream() override {
    cancel_.Remove(onCancel_);
    --*live_;
  }

  asio::awaitable<errors::Result<vyr::client::v1::Destinations>> Next() override {
    // Checked before the queue, so snapshots still waiting there are not delivered once the call
    // is cancelled.
    if (cancel_.Cancelled()) co_return rpc::StatusError(rpc::Code::Cancelled, "context canceled");
    auto [ec, msg] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return rpc::StatusError(rpc::Code::Cancelled, "context canceled");
    // msg is itself a Result, so a pushed snapshot and an error queued by EndStream both leave
    // through here.
    co_return msg;
  }

 private:
  std::shared_ptr<Channel> ch_;
  rpc::CancelHandle cancel_;
  uint64_t onCancel_ = 0;
  std::shared_ptr<std::atomic<int>> live_;
};

bool TestSessionSource::IsAuthed() const {
  std::lock_guard lock(mu_);
  return config_.has_value();
}

std::optional<ClientConfig> TestSessionSource::GetClientConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

asio::awaitable<errors::Result<std::unique_ptr<DestinationsStream>>> TestSessionSource::GetDestinations(
    rpc::CancelHandle cancel) {
  // Counts attempts, so opens that are cancelled or made to fail are included.
  ++opens_;
  if (cancel.Cancelled()) co_return rpc::StatusError(rpc::Code::Cancelled, "context canceled");
  std::lock_guard lock(mu_);
  if (failNextOpen_) {
    // The failure is used up here, and the open after it succeeds again.
    auto err = *failNextOpen_;
    failNextOpen_.reset();
    co_return err;
  }
  // Buffers up to 16 items, so a test can push before the router reads. A new open replaces the
  // channel, and later pushes go to the newest stream.
  current_ = std::make_shared<Channel>(runtime::Executor(), 16);
  co_return std::unique_ptr<DestinationsStream>(new Stream(current_, cancel, liveStreams_));
}

void TestSessionSource::SetSignedIn(ClientConfig cfg) {
  std::lock_guard lock(mu_);
  config_ = std::move(cfg);
}

void TestSessionSource::SetSignedOut() {
  std::lock_guard lock(mu_);
  config_.reset();
}

void TestSessionSource::SignIn(ClientConfig cfg) {
  SetSignedIn(std::move(cfg));
  isAuthedChanged_.Publish(true);
}

void TestSessionSource::SignOut() {
  {
    // The lock ends before Publish, because a subscriber that calls IsAuthed or GetClientConfig on
    // this thread would deadlock on mu_.
    std::lock_guard lock(mu_);
    config_.reset();
  }
  isAuthedChanged_.Publish(false);
}

void TestSessionSource::FailNextOpen(errors::Error err) {
  std::lock_guard lock(mu_);
  failNextOpen_ = std::move(err);
}

bool TestSessionSource::Push(vyr::client::v1::Destinations msg) {
  std::lock_guard lock(mu_);
  // try_send does not wait: a full buffer also yields false.
  return current_ && current_->try_send(boost::system::error_code{}, std::move(msg));
}

bool TestSessionSource::EndStream(errors::Error err) {
  std::lock_guard lock(mu_);
  if (!current_) return false;
  bool ok = current_->try_send(boost::system::error_code{}, std::move(err));
  // Snapshots queued earlier are still read before the error. Dropping the channel here makes
  // further pushes return false until the next open.
  current_.reset();
  return ok;
}

struct LogCapture::Sink final : logging::Sink {
  void WriteLevel(logging::Level, std::string_view record) override {
    std::lock_guard lock(mu);
    lines.emplace_back(record);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

// prev_ is read before Install replaces the configuration. Nested captures must therefore be
// destroyed in reverse order of creation.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), prev_(logging::Current()) {
  auto cfg = std::make_shared<logging::Config>();
  cfg->threshold = logging::Level::Info;
  cfg->sinks.push_back(sink_);
  logging::Install(cfg);
}

LogCapture::~LogCapture() { logging::Install(prev_); }

std::vector<logging::Json> LogCapture::Records() const {
  std::lock_guard lock(sink_->mu);
  std::vector<logging::Json> out;
  for (const auto& l : sink_->lines) out.push_back(logging::Json::parse(l));
  return out;
}

std::vector<logging::Json> LogCapture::WithMessage(std::string_view msg) const {
  std::vector<logging::Json> out;
  // Records returns a parsed copy, so the sink's lock is not held while filtering and the matches
  // can be moved out.
  for (auto& r : Records()) {
    if (r.value("message", "") == msg) out.push_back(std::move(r));
  }
  return out;
}

bool TestSessionSource::WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, for a condition that came true during the final sleep.
  return cond();
}

}  // namespace routing

// Helpers for tests and benchmarks of the router and its users.
//
// TestSessionSource: a controller client whose test signs in and out, and
// feeds or ends the destinations stream the router opened; cancellation
// behaves as a gRPC stream's does (status CANCELLED).
// LogCapture: collects the log records written while it lives.
#pragma once

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"
#include "routing/session_source.h"

namespace routing {

class TestSessionSource final : public SessionSource {
 public:
  bool IsAuthed() const override;
  std::optional<ClientConfig> GetClientConfig() const override;
  events::EventEmitter<bool>& IsAuthedChanged() override { return isAuthedChanged_; }
  boost::asio::awaitable<errors::Result<std::unique_ptr<DestinationsStream>>> GetDestinations(
      rpc::CancelHandle cancel) override;

  // Replaces the state and publishes true.
  void SignIn(ClientConfig cfg);
  // Clears the state and publishes false.
  void SignOut();
  // Sets the state without publishing (a client signed in before the router existed).
  void SetSignedIn(ClientConfig cfg);
  // Clears the state without publishing (a client whose sign-out is not
  // announced yet).
  void SetSignedOut();

  // Makes the next GetDestinations open fail with err.
  void FailNextOpen(errors::Error err);
  // Offers a snapshot to the open stream; false when none is open.
  bool Push(vyr::client::v1::Destinations msg);
  // Ends the open stream: its next Next fails with err. False when none is open.
  bool EndStream(errors::Error err);

  int Opens() const { return opens_.load(); }
  int OpenStreams() const { return openStreams_.load(); }
  // Waits up to `limit` for cond; true when it held.
  static bool WaitFor(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  using Channel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, errors::Result<vyr::client::v1::Destinations>)>;

 private:
  class Stream;

  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;
  std::optional<errors::Error> failNextOpen_;
  std::shared_ptr<Channel> current_;
  std::atomic<int> opens_{0};
  std::shared_ptr<std::atomic<int>> liveStreams_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& openStreams_ = *liveStreams_;
  events::EventEmitter<bool> isAuthedChanged_;
};

// Installs a capturing sink (info and above) for its lifetime and restores
// the previous logging configuration afterwards.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, parsed.
  std::vector<logging::Json> Records() const;
  // Records whose "message" is msg.
  std::vector<logging::Json> WithMessage(std::string_view msg) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const logging::Config> prev_;
};

// One host of a destinations snapshot; fakeIp is an address text.
struct HostSpec {
  std::vector<std::string> aliases;
  std::string fakeIp;
  std::vector<int> gateways;
};
vyr::client::v1::Destinations MakeDestinations(const std::vector<HostSpec>& hosts,
                                               const std::vector<std::string>& gatewayAddrs);

}  // namespace routing

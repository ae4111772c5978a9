// What the router needs from the controller client: the signed-in state, the
// configuration assigned at sign-in, the sign-in change event and the
// destinations stream. The controller client implements SessionSource; the
// router depends on nothing else of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/v1/message.pb.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"

namespace routing {

// Settings the controller assigns at sign-in.
struct ClientConfig {
  std::string ManagedDomain;
  std::string FakeIpSubnet;  // CIDR text, e.g. "198.18.0.0/15"
};

// One open GetDestinations server stream.
class DestinationsStream {
 public:
  virtual ~DestinationsStream() = default;
  // The next full snapshot. Fails at the end of the stream (a normal end
  // included) and when the call is cancelled; a cancelled call fails with an
  // error carrying gRPC status CANCELLED (see GrpcStatusCode).
  virtual boost::asio::awaitable<errors::Result<vyr::client::v1::Destinations>> Next() = 0;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;

  // Safe to call from any thread; the router calls it on every Resolve, so
  // it must not wait for I/O.
  virtual bool IsAuthed() const = 0;
  // Present exactly while signed in.
  virtual std::optional<ClientConfig> GetClientConfig() const = 0;
  // true after every successful sign-in, false after every sign-out;
  // published after the state above has changed.
  virtual events::EventEmitter<bool>& IsAuthedChanged() = 0;

  // Opens the GetDestinations stream. `cancel` stays valid for the life of
  // the stream; the router emits a terminal cancellation on it from the
  // executor its own task runs on, and every wait inside the stream (the
  // open and each Next) must end then. Bind each wait with
  // boost::asio::bind_cancellation_slot(cancel, ...).
  virtual boost::asio::awaitable<errors::Result<std::unique_ptr<DestinationsStream>>> GetDestinations(
      boost::asio::cancellation_slot cancel) = 0;
};

// gRPC status code 1, what a cancelled call fails with.
inline constexpr int kStatusCancelled = 1;

// The gRPC status code carried by err (searched through wrapped errors), or
// nullopt when it carries none.
std::optional<int> GrpcStatusCode(const errors::Error& err);

// The status payload GrpcStatusCode recognises until the gRPC runtime's own
// status type replaces it; sources attach it with Error::WithPayload.
struct GrpcStatusPayload {
  int code = 0;
};

}  // namespace routing

// What the router needs from the controller client: the signed-in state, the
// configuration assigned at sign-in, the sign-in change event and the
// destinations stream. The controller client implements SessionSource; the
// router depends on nothing else of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "client/v1/message.pb.h"
#include "rpc/call.h"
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

  // Opens the GetDestinations stream. The router cancels `cancel` when the
  // subscription ends (sign-out, a new sign-in), from any thread; the open
  // and every Next must then end with CANCELLED. Passing it on as the call's
  // rpc::CallOptions::cancel does exactly that.
  virtual boost::asio::awaitable<errors::Result<std::unique_ptr<DestinationsStream>>> GetDestinations(
      rpc::CancelHandle cancel) = 0;
};

// The gRPC status code carried by err (searched through wrapped errors), or
// nullopt when it carries none.
std::optional<rpc::Code> GrpcStatusCode(const errors::Error& err);

}  // namespace routing

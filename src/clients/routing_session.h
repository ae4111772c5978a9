// ClientService as the router's session source.
#pragma once

#include <memory>

#include "clients/client_service.h"
#include "routing/session_source.h"

namespace clients {

// Holds no session state of its own; what it answers comes from the ClientService. The shared
// pointer keeps that service alive as long as this object, which matters because IsAuthedChanged
// returns a reference to the service's own emitter.
class RoutingSession final : public routing::SessionSource {
 public:
  explicit RoutingSession(std::shared_ptr<ClientService> svc) : svc_(std::move(svc)) {}

  bool IsAuthed() const override { return svc_->IsAuthed(); }
  std::optional<routing::ClientConfig> GetClientConfig() const override;
  events::EventEmitter<bool>& IsAuthedChanged() override { return svc_->IsAuthedChanged; }
  boost::asio::awaitable<errors::Result<std::unique_ptr<routing::DestinationsStream>>> GetDestinations(
      rpc::CancelHandle cancel) override;

 private:
  std::shared_ptr<ClientService> svc_;
};

}  // namespace clients

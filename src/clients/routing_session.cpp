/*
 * Bridges ClientService to the router's session interface. GetDestinations opens the service's
 * stream and wraps its reader in a destinationsStream, whose Next then yields one message for each
 * call.
 */
#include "clients/routing_session.h"

namespace clients {
namespace {

class destinationsStream final : public routing::DestinationsStream {
 public:
  explicit destinationsStream(rpc::ClientReader<vyr::client::v1::Destinations> r) : r_(std::move(r)) {}
  boost::asio::awaitable<errors::Result<vyr::client::v1::Destinations>> Next() override {
    auto m = co_await r_.Read();
    if (!m.ok()) co_return m.error();
    // A read without a value is the normal end of the stream. It becomes an error because Next can
    // return just a message or an error.
    if (!m->has_value()) co_return errors::Error::New("destinations stream ended");
    co_return std::move(**m);
  }

 private:
  rpc::ClientReader<vyr::client::v1::Destinations> r_;
};

}  // namespace

std::optional<routing::ClientConfig> RoutingSession::GetClientConfig() const {
  auto c = svc_->GetClientConfig();
  if (!c) return std::nullopt;
  return routing::ClientConfig{c->ManagedDomain, c->FakeIpSubnet};
}

boost::asio::awaitable<errors::Result<std::unique_ptr<routing::DestinationsStream>>> RoutingSession::GetDestinations(
    rpc::CancelHandle cancel) {
  // The cancel handle travels in the call's options, so it has to be moved there before the call
  // starts.
  rpc::CallOptions opts;
  opts.cancel = std::move(cancel);
  Empty req;
  auto reader = co_await svc_->GetDestinations(std::move(req), std::move(opts));
  if (!reader.ok()) co_return reader.error();
  co_return std::unique_ptr<routing::DestinationsStream>(new destinationsStream(std::move(reader.value())));
}

}  // namespace clients

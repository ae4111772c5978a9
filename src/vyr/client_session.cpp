/*
 * Adapts a shared ClientService to the routing::SessionSource interface, so that routing code
 * needs to know neither the client class nor its RPC reader. Sign-in queries and the sign-in event
 * are forwarded to the service, while GetDestinations opens a stream and wraps its reader. The
 * adapter shares ownership, so the service lives at least as long as the adapter does.
 */
#include "vyr/client_session.h"

#include <utility>

namespace vyr {
namespace {

namespace asio = boost::asio;

class destinationsStream final : public routing::DestinationsStream {
 public:
  explicit destinationsStream(rpc::ClientReader<vyr::client::v1::Destinations> reader)
      : reader_(std::move(reader)) {}

  asio::awaitable<errors::Result<vyr::client::v1::Destinations>> Next() override {
    auto msg = co_await reader_.Read();
    if (!msg.ok()) co_return msg.error();
    // An ok result without a message is the end of the stream. Reporting it as an error leaves
    // callers two outcomes: a message or a failure.
    if (!msg->has_value()) co_return errors::Error::New("destinations stream ended");
    co_return std::move(**msg);
  }

 private:
  rpc::ClientReader<vyr::client::v1::Destinations> reader_;
};

class clientSession final : public routing::SessionSource {
 public:
  explicit clientSession(std::shared_ptr<clients::ClientService> cs) : cs_(std::move(cs)) {}

  bool IsAuthed() const override { return cs_->IsAuthed(); }

  std::optional<routing::ClientConfig> GetClientConfig() const override {
    auto c = cs_->GetClientConfig();
    if (!c) return std::nullopt;
    return routing::ClientConfig{c->ManagedDomain, c->FakeIpSubnet};
  }

  events::EventEmitter<bool>& IsAuthedChanged() override { return cs_->IsAuthedChanged; }

  asio::awaitable<errors::Result<std::unique_ptr<routing::DestinationsStream>>> GetDestinations(
      rpc::CancelHandle cancel) override {
    // The copy keeps the service alive across the co_await, even if this session is destroyed
    // meanwhile.
    auto cs = cs_;
    rpc::CallOptions opts;
    opts.cancel = std::move(cancel);
    auto reader = co_await cs->clients::ClientServiceClient::GetDestinations(google::protobuf::Empty{}, opts);
    if (!reader.ok()) co_return reader.error();
    co_return std::unique_ptr<routing::DestinationsStream>(new destinationsStream(std::move(reader.value())));
  }

 private:
  std::shared_ptr<clients::ClientService> cs_;
};

}  // namespace

std::shared_ptr<routing::SessionSource> NewClientSession(
    std::shared_ptr<clients::ClientService> clientService) {
  return std::make_shared<clientSession>(std::move(clientService));
}

}  // namespace vyr

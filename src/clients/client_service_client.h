// ClientServiceClient: one method per call of vyr.client.v1.ClientService
// over a channel. Every method takes the caller's call options (deadline,
// metadata, cancellation); the channel's interceptors add the token.
#pragma once

#include <google/protobuf/empty.pb.h>

#include <memory>
#include <string>
#include <utility>

#include "client/v1/message.pb.h"
#include "rpc/channel.h"
#include "rpc/typed.h"

namespace clients {

namespace v1 = vyr::client::v1;
using google::protobuf::Empty;

// The method name is appended directly, so the trailing slash must stay: "Login" becomes
// "/vyr.client.v1.ClientService/Login".
inline constexpr char kServicePath[] = "/vyr.client.v1.ClientService/";

class ClientServiceClient {
 public:
  explicit ClientServiceClient(std::shared_ptr<rpc::Channel> ch) : ch_(std::move(ch)) {}
  virtual ~ClientServiceClient() = default;

  // Like the other unary methods, this is a plain function and not a coroutine. It moves its
  // arguments into the frame of the awaitable that unary returns, and nothing runs until the
  // caller awaits that.
  boost::asio::awaitable<errors::Result<v1::OAuthConfig>> GetOAuthConfig(Empty req, rpc::CallOptions o = {}) {
    return unary<Empty, v1::OAuthConfig>("GetOAuthConfig", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<v1::LoginRes>> Login(v1::LoginReq req, rpc::CallOptions o = {}) {
    return unary<v1::LoginReq, v1::LoginRes>("Login", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<v1::LoginRes>> RestoreSession(Empty req, rpc::CallOptions o = {}) {
    return unary<Empty, v1::LoginRes>("RestoreSession", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<Empty>> Logout(Empty req, rpc::CallOptions o = {}) {
    return unary<Empty, Empty>("Logout", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<v1::Route>> GetRoute(v1::GetRouteReq req, rpc::CallOptions o = {}) {
    return unary<v1::GetRouteReq, v1::Route>("GetRoute", std::move(req), std::move(o));
  }
  // Sends the one request, half-closes, and hands back the message reader.
  boost::asio::awaitable<errors::Result<rpc::ClientReader<v1::Destinations>>> GetDestinations(Empty req,
                                                                                             rpc::CallOptions o = {}) {
    // This method is itself a coroutine, so the local method object stays in its frame while the
    // opening call is suspended. Returning the awaitable directly, as the unary methods do, would
    // destroy the object first.
    rpc::ServerStreamMethod<Empty, v1::Destinations> method{std::string(kServicePath) + "GetDestinations"};
    co_return co_await method(ch_, std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<v1::ListVisibleServicesRes>> ListVisibleServices(Empty req,
                                                                                        rpc::CallOptions o = {}) {
    return unary<Empty, v1::ListVisibleServicesRes>("ListVisibleServices", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<Empty>> Log(v1::LogReq req, rpc::CallOptions o = {}) {
    return unary<v1::LogReq, Empty>("Log", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<v1::SMSCodeRes>> GetSMSCode(v1::SMSCodeReq req, rpc::CallOptions o = {}) {
    return unary<v1::SMSCodeReq, v1::SMSCodeRes>("GetSMSCode", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<Empty>> UpdateDeviceAttributes(v1::UpdateDeviceAttributesReq req,
                                                                      rpc::CallOptions o = {}) {
    return unary<v1::UpdateDeviceAttributesReq, Empty>("UpdateDeviceAttributes", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<v1::DeviceStatus>> GetDeviceStatus(Empty req, rpc::CallOptions o = {}) {
    return unary<Empty, v1::DeviceStatus>("GetDeviceStatus", std::move(req), std::move(o));
  }
  boost::asio::awaitable<errors::Result<Empty>> RegisterDevice(v1::RegisterDeviceReq req, rpc::CallOptions o = {}) {
    return unary<v1::RegisterDeviceReq, Empty>("RegisterDevice", std::move(req), std::move(o));
  }

  // Returns a reference to the member, which is valid while this client exists. Copy the pointer
  // to hold the channel longer.
  const std::shared_ptr<rpc::Channel>& Channel() const { return ch_; }

 private:
  // A coroutine of its own so that the method object outlives the call.
  template <class Req, class Res>
  boost::asio::awaitable<errors::Result<Res>> unary(std::string name, Req req, rpc::CallOptions o) {
    // The name, request and options are taken by value because the frame must own them across
    // suspension; callers pass temporaries and moved-from locals. The frame does not own the
    // client: ch_ is read through this once the awaitable runs, so the client must still exist
    // then.
    rpc::UnaryMethod<Req, Res> method{std::string(kServicePath) + name};
    co_return co_await method(ch_, std::move(req), std::move(o));
  }

  // Shared ownership lets the channel be used beyond this client, for example by whoever copied
  // the pointer from Channel().
  std::shared_ptr<rpc::Channel> ch_;
};

}  // namespace clients

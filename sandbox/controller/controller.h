// The sandbox controller's service: vyr.client.v1.ClientService over the
// settings file, with sessions, one-time authorization codes, the device
// status and the destination subscribers in memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client/v1/message.pb.h"
#include "rpc/server.h"
#include "rpc/services/client_service.h"
#include "sandbox/controller/config.h"
#include "utils/errors/errors.h"

namespace sandbox::controller {

class Controller : public vyr::client::v1::ClientServiceServer, public std::enable_shared_from_this<Controller> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static std::shared_ptr<Controller> New(Config cfg, Clock now = nullptr);

  // Registers every call of the service on the server.
  void Register(rpc::Server& srv);

  using Empty = google::protobuf::Empty;
  template <class T>
  using Reply = boost::asio::awaitable<errors::Result<T>>;
  Reply<vyr::client::v1::OAuthConfig> GetOAuthConfig(rpc::CallContext ctx, Empty req) override;
  Reply<vyr::client::v1::LoginRes> Login(rpc::CallContext ctx, vyr::client::v1::LoginReq req) override;
  Reply<vyr::client::v1::LoginRes> RestoreSession(rpc::CallContext ctx, Empty req) override;
  Reply<Empty> Logout(rpc::CallContext ctx, Empty req) override;
  Reply<vyr::client::v1::Route> GetRoute(rpc::CallContext ctx, vyr::client::v1::GetRouteReq req) override;
  boost::asio::awaitable<errors::Error> GetDestinations(rpc::CallContext ctx, Empty req,
                                                        rpc::ServerWriter<vyr::client::v1::Destinations> w) override;
  Reply<vyr::client::v1::ListVisibleServicesRes> ListVisibleServices(rpc::CallContext ctx, Empty req) override;
  Reply<Empty> Log(rpc::CallContext ctx, vyr::client::v1::LogReq req) override;
  Reply<vyr::client::v1::SMSCodeRes> GetSMSCode(rpc::CallContext ctx, vyr::client::v1::SMSCodeReq req) override;
  Reply<Empty> UpdateDeviceAttributes(rpc::CallContext ctx, vyr::client::v1::UpdateDeviceAttributesReq req) override;
  Reply<vyr::client::v1::DeviceStatus> GetDeviceStatus(rpc::CallContext ctx, Empty req) override;
  Reply<Empty> RegisterDevice(rpc::CallContext ctx, vyr::client::v1::RegisterDeviceReq req) override;

  // A one-time code for the user, bound to the redirect URI it was asked
  // for. Fails for an unknown user.
  errors::Result<std::string> IssueCode(const std::string& userName, const std::string& redirectUri);
  // Checks an authorization request; the user it signs in on success.
  errors::Result<std::string> CheckAuthorize(const std::string& clientId, const std::string& redirectUri,
                                             const std::string& responseType, const std::string& userName);

  // Replaces the settings (the file changed): open destination streams get
  // a new snapshot.
  void Reload(Config cfg);
  std::shared_ptr<const Config> Current() const;

  // The authorize page's URL as sent in OAuthConfig; `address` is where the
  // page really listens (the settings may ask for port 0).
  std::string AuthUrl() const;
  void SetAuthorizeAddress(std::string address);

 private:
  struct Session {
    std::string userName;
    std::chrono::system_clock::time_point expiry;
    std::optional<google::protobuf::Struct> attributes;
  };
  struct Code {
    std::string userName;
    std::string redirectUri;
    std::chrono::system_clock::time_point expiry;
  };
  struct Subscriber;
  struct Authed {
    std::string sessionId;
    std::string userName;
    std::chrono::system_clock::time_point expiry;
  };

  Controller(Config cfg, Clock now);

  errors::Result<Authed> authenticate(const rpc::CallContext& ctx);
  errors::Result<vyr::client::v1::LoginRes> login(vyr::client::v1::LoginReq req);
  errors::Result<vyr::client::v1::LoginRes> sessionResponse(const std::string& token, const User& user,
                                                            std::chrono::system_clock::time_point expiry);
  vyr::client::v1::Destinations snapshot() const;
  vyr::client::v1::DeviceStatus deviceStatus() const;
  boost::asio::awaitable<errors::Error> streamDestinations(
      rpc::CallContext ctx,
      std::function<boost::asio::awaitable<errors::Error>(vyr::client::v1::Destinations)> write);
  void notifyAll();

  Clock now_;
  mutable std::mutex mu_;
  std::shared_ptr<const Config> cfg_;
  std::map<std::string, Session> sessions_;  // by session id
  std::map<std::string, Code> codes_;
  std::optional<int> registeredOwnership_;
  std::string assetId_;
  std::string authorizeAddress_;
  std::set<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace sandbox::controller

// ClientService: the client's one handle on the controller. It owns the
// connection, holds the session (token, user, expiry, the settings the
// controller assigns), runs the sign-in flows, signs out, reports changed
// posture attributes, and announces every change of the signed-in state on
// IsAuthedChanged.
//
// Every call of vyr.client.v1.ClientService is also reachable directly
// (vyr::client::v1::ClientServiceClient); where this class offers an
// operation of the same name (Login, Logout, RestoreSession, GetOAuthConfig,
// GetSMSCode) the raw call is ClientServiceClient::Name(...).
#pragma once

#include <google/protobuf/struct.pb.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/v1/message.pb.h"
#include "rpc/services/client_service.h"
#include "shared/v1/shared.pb.h"
#include "utils/certpool/cert_pool.h"
#include "utils/errors/errors.h"
#include "utils/events/event_emitter.h"
#include "utils/grpcclient/grpcclient.h"
#include "utils/singleflights/singleflights.h"

namespace clients {

using ClientServiceClient = vyr::client::v1::ClientServiceClient;
using google::protobuf::Empty;

// The client's record of the current session.
struct SessionInfo {
  std::chrono::system_clock::time_point ExpirationTime;
  // ExpirationTime minus the local clock when the sign-in was applied.
  std::chrono::system_clock::duration Lifetime{};
  bool ExpirationNotified = false;
};

// Settings the controller assigns at sign-in.
struct ClientConfig {
  std::string ManagedDomain;
  std::string FakeIpSubnet;  // CIDR
};

// A message for the user: an info-bar severity ("critical") and a text.
struct UserMessage {
  std::string type;
  std::string message;
};

// What the service reaches outside itself, replaceable for wiring and tests.
struct Seams {
  // Trusted roots of the controller connection instead of the system's
  // roots plus the built-in CA. For tests only (the sandbox CA).
  std::optional<certpool::CertPool> roots;
  // Opens a URL in the user's browser.
  std::function<errors::Error(const std::string& url)> openUrl;
  // The process-wide user-message emitter.
  std::function<void(UserMessage)> publishUserMessage;
  // Told why a browser sign-in failed after the browser came back (the
  // controller's words when it gave any), so that the status can say it.
  std::function<void(std::string why)> signInFailed;
  std::function<std::chrono::system_clock::time_point()> now;
  // The device description sent with a sign-in and the posture reading;
  // default: the deviceinfo package.
  std::function<vyr::client::v1::DeviceInfoV2()> deviceInfo;
  std::function<std::pair<std::optional<google::protobuf::Struct>, bool>()> attributes;
};

class ClientService : public ClientServiceClient, public std::enable_shared_from_this<ClientService> {
 public:
  // Builds the controller connection (nothing is dialled yet): TLS against
  // the system roots plus the built-in CA, or plaintext when insecure.
  static errors::Result<std::shared_ptr<ClientService>> New(std::string controllerAddr, bool insecure);
  static errors::Result<std::shared_ptr<ClientService>> NewWithSeams(std::string controllerAddr, bool insecure,
                                                                     Seams seams);

  // Wiring set before the service is shared.
  void SetOpenURL(std::function<errors::Error(const std::string&)> fn);
  void SetUserMessagePublisher(std::function<void(UserMessage)> fn);

  // One sign-in call; on success the session is replaced and true published.
  boost::asio::awaitable<errors::Error> Login(vyr::shared::v1::LoginMethods method, std::string credential,
                                              std::optional<vyr::client::v1::DeviceInfoV2> device);
  boost::asio::awaitable<errors::Error> DevLogin(std::string credential);
  // Starts (or joins) a browser sign-in, opens the browser and returns the
  // instruction text with the URL.
  boost::asio::awaitable<errors::Result<std::string>> OAuthLogin();
  // The same without opening the browser: the bare authorization URL.
  boost::asio::awaitable<errors::Result<std::string>> GetOAuthURL();
  // The controller's OAuth settings, fetched once.
  boost::asio::awaitable<errors::Result<vyr::client::v1::OAuthConfig>> GetOAuthConfig();
  boost::asio::awaitable<errors::Result<int64_t>> GetSMSCode(std::string mail, std::string mobile);
  // Resumes a session from a token. On failure the state stays as it was.
  boost::asio::awaitable<errors::Error> RestoreSession(std::string token);
  // Tells the controller (when signed in), then signs out locally.
  boost::asio::awaitable<errors::Error> Logout();
  void LogoutLocal();
  // Sends the posture attributes when signed in and they changed.
  boost::asio::awaitable<errors::Error> UpdateDeviceAttributes();

  bool IsAuthed() const;
  // "unauthorized" unless signed in.
  errors::Error GuardAuthed() const;
  std::optional<vyr::client::v1::UserInfo> GetUser() const;
  std::optional<SessionInfo> GetSession() const;
  std::optional<ClientConfig> GetClientConfig() const;
  // Marks the session that ends at `expirationTime` as warned; false (and
  // nothing marked) when the current session is another one.
  bool SetExpirationNotified(std::chrono::system_clock::time_point expirationTime);
  // A new connection to the controller for the calls from now on, dialled
  // at once (after a network change or a wake-up); open calls keep theirs.
  void Reconnect() { Channel()->Reconnect(); }

  // The session token ("" while signed out).
  std::string GetToken() const { return Token->Get(); }

  // The trusted roots of the controller connection, also for gateway TLS.
  const certpool::CertPool CertPool;
  // Shared with the channel's interceptors, read at every call.
  const grpcclient::TokenRef Token;
  // true after every successful sign-in, false after every local sign-out.
  events::EventEmitter<bool> IsAuthedChanged;

 private:
  ClientService(std::shared_ptr<rpc::Channel> ch, certpool::CertPool pool, grpcclient::TokenRef token, Seams seams);

  errors::Error applyLoginRes(const vyr::client::v1::LoginRes& res);
  boost::asio::awaitable<errors::Result<std::string>> startOAuth();
  boost::asio::awaitable<void> waitCallback(std::shared_ptr<struct CallbackWait> wait);
  std::chrono::system_clock::time_point now() const;

  mutable std::mutex mu_;  // guards the session fields, oauthConfig_, oauthUrl_ and the seams
  std::optional<vyr::client::v1::UserInfo> user_;
  std::optional<SessionInfo> session_;
  std::optional<ClientConfig> clientConfig_;
  std::optional<vyr::client::v1::OAuthConfig> oauthConfig_;
  std::string oauthUrl_;
  Seams seams_;

  singleflights::Group<vyr::client::v1::OAuthConfig> oauthConfigFlight_;
  singleflights::Group<std::string> oauthLoginFlight_;
};

}  // namespace clients

/*
 * Holds the client's sign-in state and wraps the controller's RPCs around it. A successful sign-in
 * or restore goes through applyLoginRes, which stores token, user, session and client config
 * together; LogoutLocal clears the same four. The browser sign-in runs through startOAuth, which
 * opens a local listener, and waitCallback, which receives the code and calls Login. mu_ guards
 * the stored state and the hooks that can be set later; it is not held across a co_await, and the
 * browser, message and failure hooks run after it is released.
 */
#include "clients/client_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "clients/callback_server.h"
#include "clients/oauth.h"
#include "deviceinfo/deviceinfo.h"
#include "embedded/build_config.h"
#include "logging/log.h"
#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"
#include "utils/uuids/uuids.h"

namespace clients {

namespace asio = boost::asio;
using vyr::client::v1::DeviceInfoV2;
using vyr::client::v1::LoginReq;
using vyr::client::v1::LoginRes;
using vyr::client::v1::OAuthConfig;
using vyr::shared::v1::LoginMethods;

// One pending browser sign-in: the outcome's queue and what Login needs.
struct CallbackWait {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, oauthResult)>;
  // Capacity 1 lets the callback server leave the outcome without waiting, even if waitCallback is
  // not receiving yet.
  explicit CallbackWait(asio::any_io_executor ex) : outcome(ex, 1) {}
  Channel outcome;
  std::string url;
  std::string redirectUri;
};

errors::Result<std::shared_ptr<ClientService>> ClientService::New(std::string controllerAddr, bool insecure) {
  return NewWithSeams(std::move(controllerAddr), insecure, Seams{});
}

errors::Result<std::shared_ptr<ClientService>> ClientService::NewWithSeams(std::string controllerAddr, bool insecure,
                                                                           Seams seams) {
  certpool::CertPool pool;
  if (seams.roots) {
    pool = *seams.roots;
  } else {
    auto system = certpool::CertPool::SystemWithBuiltin();
    if (!system.ok()) return system.error();
    pool = std::move(system.value());
  }
  auto token = std::make_shared<grpcclient::SharedToken>();
  // The handler may run on any calling task; it reaches the service only
  // while the service exists.
  auto self = std::make_shared<std::weak_ptr<ClientService>>();
  grpcclient::ControllerConnConfig cfg;
  cfg.insecure = insecure;
  // The channel and the service share this one token object, so a sign-in or sign-out changes it
  // in place and needs no new channel.
  cfg.token = token;
  cfg.roots = pool;
  // The holder is filled only after the service is built, so until then this does nothing. A weak
  // pointer stops the channel's handler from keeping the service alive.
  cfg.unauthenticated = [self] {
    if (auto s = self->lock()) s->LogoutLocal();
  };
  auto ch = grpcclient::NewControllerChannel(std::move(controllerAddr), std::move(cfg));
  if (!ch.ok()) return ch.error();
  std::shared_ptr<ClientService> svc(new ClientService(std::move(ch.value()), std::move(pool), token, std::move(seams)));
  *self = svc;
  return svc;
}

ClientService::ClientService(std::shared_ptr<rpc::Channel> ch, certpool::CertPool pool, grpcclient::TokenRef token,
                             Seams seams)
    : ClientServiceClient(std::move(ch)), CertPool(std::move(pool)), Token(std::move(token)), seams_(std::move(seams)) {
  // These three get defaults; the other hooks may stay empty and are tested where they are used.
  if (!seams_.now) seams_.now = [] { return std::chrono::system_clock::now(); };
  if (!seams_.deviceInfo) seams_.deviceInfo = [] { return deviceinfo::GetDeviceInfoWithAttributes(); };
  if (!seams_.attributes) seams_.attributes = [] { return deviceinfo::GetAttributesProto(); };
}

void ClientService::SetOpenURL(std::function<errors::Error(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  seams_.openUrl = std::move(fn);
}

void ClientService::SetUserMessagePublisher(std::function<void(UserMessage)> fn) {
  std::lock_guard lock(mu_);
  seams_.publishUserMessage = std::move(fn);
}

std::chrono::system_clock::time_point ClientService::now() const { return seams_.now(); }

errors::Error ClientService::applyLoginRes(const LoginRes& res) {
  // A reply that cannot make a whole session leaves the old one in place.
  if (res.token().empty()) return errors::Error::New("invalid sign-in response: no token");
  if (!res.has_session() || !res.session().has_expirationtime()) {
    return errors::Error::New("invalid sign-in response: no session");
  }
  const auto& ts = res.session().expirationtime();
  // Seconds and nanoseconds are added before the cast: 1000 s and 500000000 ns give 1000.5 s after
  // the epoch, and at 900 s the session is stored with 100.5 s left.
  auto expiry = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
  {
    // One lock for all four, so a reader does not find a new user beside the old session.
    std::lock_guard lock(mu_);
    Token->Set(res.token());
    user_ = res.user();
    session_ = SessionInfo{expiry, expiry - now(), false};
    clientConfig_ = ClientConfig{res.manageddomain(), res.fakeipsubnet()};
  }
  logging::Info().Str("passport", res.user().passport()).Time("expirationTime", expiry).Msg("logged in");
  // Published after the lock is released, since a subscriber may call IsAuthed, which takes mu_.
  IsAuthedChanged.Publish(true);
  return {};
}

asio::awaitable<errors::Error> ClientService::Login(LoginMethods method, std::string credential,
                                                    std::optional<DeviceInfoV2> device) {
  // The probes may wait seconds on the TPM or WMI: not on the shared pool.
  DeviceInfoV2 info = co_await runtime::RunBlocking(seams_.deviceInfo);
  deviceinfo::Merge(info, device ? &*device : nullptr);
  LoginReq req;
  req.set_method(method);
  req.set_credential(std::move(credential));
  req.set_clientversion(embedded::kVersion);
  *req.mutable_deviceinfov2() = std::move(info);
  // A sign-in is started by the user, often right after an outage: it does
  // not fail on the reconnect backoff the outage left (up to two minutes)
  // but dials now, and fails only if that attempt does. Calls queue behind
  // the dial, so this one waits for it.
  if (Channel()->State() == rpc::ConnectivityState::TransientFailure) Channel()->Reconnect();
  // The qualified name selects the base class's RPC; a bare Login would mean this class's own
  // method.
  auto res = co_await ClientServiceClient::Login(std::move(req), {});
  if (!res.ok()) co_return res.error();
  co_return applyLoginRes(res.value());
}

asio::awaitable<errors::Error> ClientService::DevLogin(std::string credential) {
  co_return co_await Login(vyr::shared::v1::Dev, std::move(credential), std::nullopt);
}

asio::awaitable<errors::Error> ClientService::RestoreSession(std::string token) {
  std::string previous;
  {
    std::lock_guard lock(mu_);
    previous = Token->Get();
    // The request is empty, so the token to restore must be in place before the call.
    Token->Set(token);
  }
  auto res = co_await ClientServiceClient::RestoreSession(Empty{}, {});
  if (res.ok()) co_return applyLoginRes(res.value());
  // Put the old token back so that the session stays whole; an
  // UNAUTHENTICATED reply has already signed out and cleared it.
  {
    std::lock_guard lock(mu_);
    // Compares first: with "A" before and "B" tried, "B" goes back to "A", while a token that
    // another sign-in or a sign-out set meanwhile stays.
    if (Token->Get() == token) Token->Set(previous);
  }
  co_return res.error();
}

void ClientService::LogoutLocal() {
  {
    std::lock_guard lock(mu_);
    // Also runs as the channel's unauthenticated handler. The cached OAuth config and a pending
    // browser sign-in are left alone.
    Token->Set("");
    user_.reset();
    session_.reset();
    clientConfig_.reset();
  }
  IsAuthedChanged.Publish(false);
}

asio::awaitable<errors::Error> ClientService::Logout() {
  errors::Error err;
  if (!Token->Get().empty()) {
    auto res = co_await ClientServiceClient::Logout(Empty{}, {});
    err = res.error();
    logging::Info().Msg("logged out");
  }
  // Done whatever the controller answered: the caller may get an error back and still be signed
  // out here.
  LogoutLocal();
  co_return err;
}

asio::awaitable<errors::Result<OAuthConfig>> ClientService::GetOAuthConfig() {
  auto self = shared_from_this();
  // Named first: GCC 12 frees a capturing lambda twice when it is made
  // inside a co_await expression.
  std::function<asio::awaitable<errors::Result<OAuthConfig>>()> fetch =
      [self]() -> asio::awaitable<errors::Result<OAuthConfig>> {
    {
      std::lock_guard lock(self->mu_);
      // A successful answer is reused by later calls; a failure is not stored, so the next call
      // asks again.
      if (self->oauthConfig_) co_return *self->oauthConfig_;
    }
    auto res = co_await self->ClientServiceClient::GetOAuthConfig(Empty{}, {});
    if (!res.ok()) co_return res.error();
    std::lock_guard lock(self->mu_);
    self->oauthConfig_ = res.value();
    co_return res.value();
  };
  std::string key = "GetOAuthConfig";
  auto out = co_await oauthConfigFlight_.Do(key, std::move(fetch));
  if (out.err) co_return out.err;
  co_return out.value;
}

asio::awaitable<errors::Result<int64_t>> ClientService::GetSMSCode(std::string mail, std::string mobile) {
  vyr::client::v1::SMSCodeReq req;
  req.set_mail(std::move(mail));
  req.set_mobile(std::move(mobile));
  auto res = co_await ClientServiceClient::GetSMSCode(std::move(req), {});
  if (!res.ok()) co_return res.error();
  co_return res->exp();
}

asio::awaitable<errors::Error> ClientService::UpdateDeviceAttributes() {
  // Signed out and unchanged both count as success, with nothing sent.
  if (!IsAuthed()) co_return errors::Error();
  auto [attrs, changed] = co_await runtime::RunBlocking(seams_.attributes);
  if (!changed) co_return errors::Error();
  vyr::client::v1::UpdateDeviceAttributesReq req;
  // A change with no attributes present is still sent, with the field left unset.
  if (attrs) *req.mutable_attributes() = std::move(*attrs);
  auto res = co_await ClientServiceClient::UpdateDeviceAttributes(std::move(req), {});
  if (!res.ok()) {
    logging::Error().Err(res.error()).Msg("failed to update device attributes");
    co_return res.error();
  }
  co_return errors::Error();
}

asio::awaitable<errors::Result<std::string>> ClientService::startOAuth() {
  auto cfg = co_await GetOAuthConfig();
  if (!cfg.ok()) co_return cfg.error();
  auto self = shared_from_this();
  std::function<asio::awaitable<errors::Result<std::string>>()> begin =
      [self, cfg = std::move(cfg.value())]() -> asio::awaitable<errors::Result<std::string>> {
        {
          std::lock_guard lock(self->mu_);
          // While one browser sign-in is pending, further calls get the same URL and open no
          // second listener.
          if (!self->oauthUrl_.empty()) co_return self->oauthUrl_;
        }
        std::vector<int64_t> ports(cfg.callbackports().begin(), cfg.callbackports().end());
        auto listener = co_await nets::ListenFreeLocalhostPort(ports);
        if (!listener.ok()) co_return errors::Error::New(kNoFreePort + PortList(ports));

        auto wait = std::make_shared<CallbackWait>(runtime::Executor());
        wait->redirectUri = RedirectUri(listener->port, cfg.callbackpath());
        // The state goes into the URL and to the callback server, which takes a code only from a
        // callback that brings it back.
        std::string state = uuids::NewShortString();
        wait->url = AuthorizationUrl(cfg, wait->redirectUri, state);
        {
          // Stored before the listener serves, so a quick callback cannot
          // clear it ahead of time.
          std::lock_guard lock(self->mu_);
          self->oauthUrl_ = wait->url;
        }
        runtime::Spawn(self->waitCallback(wait));
        // done runs once, so try_send finds the single slot free. The returned counter is dropped;
        // the server's own coroutines keep it alive.
        StartCallbackServer(listener->acceptor, cfg.callbackpath(), state, [wait](oauthResult r) {
          wait->outcome.try_send(boost::system::error_code(), std::move(r));
        });
        co_return wait->url;
      };
  std::string key = "OAuthLogin";
  auto out = co_await oauthLoginFlight_.Do(key, std::move(begin));
  if (out.err) co_return out.err;
  co_return out.value;
}

asio::awaitable<void> ClientService::waitCallback(std::shared_ptr<CallbackWait> wait) {
  auto self = shared_from_this();
  auto [ec, result] = co_await wait->outcome.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mu_);
    // Cleared before Login, so a retry starts a new listener instead of handing out a URL whose
    // listener is finished. The comparison leaves the URL of a newer sign-in alone.
    if (oauthUrl_ == wait->url) oauthUrl_.clear();
  }
  if (ec) co_return;
  std::function<void(UserMessage)> publish;
  std::function<void(std::string)> failed;
  {
    std::lock_guard lock(mu_);
    publish = seams_.publishUserMessage;
    failed = seams_.signInFailed;
  }
  if (result.err) {
    logging::Error().Err(result.err).Msg("oauth login callback error");
    if (failed) failed(result.err.Message());
    co_return;
  }
  // The credential joins code and redirect address: code "abc" with redirect "R" gives "abc|R".
  // OAuth requires the address to be the one used in the authorization request.
  auto err = co_await Login(vyr::shared::v1::OAuth, result.code + "|" + wait->redirectUri, std::nullopt);
  if (!err) co_return;
  logging::Error().Err(err).Msg("failed to login");
  // When the error holds a gRPC status, its message is what the user sees; otherwise it is the
  // error's own text.
  auto status = grpcclient::StatusFromError(err);
  UserMessage msg{"critical", status ? status->message : err.Message()};
  // Must come before publish, which moves msg away.
  if (failed) failed(msg.message);
  if (publish) {
    publish(std::move(msg));
  } else {
    logging::Warn().Str("type", msg.type).Str("message", msg.message).Msg("no user-message emitter to show message");
  }
}

asio::awaitable<errors::Result<std::string>> ClientService::GetOAuthURL() { co_return co_await startOAuth(); }

asio::awaitable<errors::Result<std::string>> ClientService::OAuthLogin() {
  auto url = co_await startOAuth();
  if (!url.ok()) co_return url.error();
  std::function<errors::Error(const std::string&)> open;
  {
    std::lock_guard lock(mu_);
    open = seams_.openUrl;
  }
  if (open) {
    // A failed open is logged and not returned as an error, because the result carries the URL for
    // opening by hand.
    if (auto err = open(url.value())) logging::Error().Err(err).Msg("failed to open browser");
  } else {
    logging::Warn().Msg("no browser opener set");
  }
  co_return std::string(kInstruction) + url.value();
}

bool ClientService::IsAuthed() const {
  std::lock_guard lock(mu_);
  // A stored user is what counts as signed in; the token alone does not, as RestoreSession sets it
  // before the controller has agreed.
  return user_.has_value();
}

errors::Error ClientService::GuardAuthed() const {
  if (IsAuthed()) return {};
  return errors::Error::New("unauthorized");
}

std::optional<vyr::client::v1::UserInfo> ClientService::GetUser() const {
  // The caller gets a copy, which stays valid after a sign-out. Separate calls for user, session
  // and config can fall on either side of one.
  std::lock_guard lock(mu_);
  return user_;
}

std::optional<SessionInfo> ClientService::GetSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::optional<ClientConfig> ClientService::GetClientConfig() const {
  std::lock_guard lock(mu_);
  return clientConfig_;
}

bool ClientService::SetExpirationNotified(std::chrono::system_clock::time_point expirationTime) {
  std::lock_guard lock(mu_);
  // Only the session the caller looked at: one signed in since then has not
  // been warned.
  if (!session_ || session_->ExpirationTime != expirationTime) return false;
  // For example, a caller that looked at a session ending at 10:00 does not mark its successor
  // ending at 12:00; it gets false, and the new session can still be warned about.
  session_->ExpirationNotified = true;
  return true;
}

}  // namespace clients

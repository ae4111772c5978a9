/*
 * Answers the client's calls from a replaceable configuration plus sign-in state kept in memory. A
 * browser sign-in goes through CheckAuthorize and IssueCode; login then trades the code for a
 * session and a signed token, and authenticate checks that token on the calls that need a session.
 * The configuration pointer, codes, sessions and open streams are shared under mu_. Reload and
 * Logout change that state first and then wake the destination streams, which check their session
 * again before they send anything more.
 */
#include "sandbox/controller/controller.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/time_util.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "rpc/status.h"
#include "rpc/services/client_service.h"
#include "rpc/typed.h"
#include "sandbox/controller/session_tokens.h"
#include "utils/runtime/runtime.h"
#include "utils/uuids/uuids.h"

namespace sandbox::controller {

namespace asio = boost::asio;
namespace v1 = vyr::client::v1;
using google::protobuf::Empty;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// Goes through 64-bit nanoseconds since the epoch, which reach to the year 2262; a later time
// would overflow.
google::protobuf::Timestamp timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(ns);
}

errors::Error unauthenticated(std::string why) { return rpc::StatusError(rpc::Code::Unauthenticated, std::move(why)); }

}  // namespace

// An open GetDestinations stream: woken whenever what it sends may have
// changed (settings reloaded, a session ended).
struct Controller::Subscriber {
  // Room for one wake-up is enough: a woken stream reads the whole current state, so several
  // changes in a row can share one signal.
  explicit Subscriber(asio::any_io_executor ex) : wake(ex, 1) {}
  // The concurrent kind of channel, because try_send may come from another thread than the one the
  // stream runs on.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

std::shared_ptr<Controller> Controller::New(Config cfg, Clock now) {
  return std::shared_ptr<Controller>(new Controller(std::move(cfg), std::move(now)));
}

// An empty Clock means the system clock. Expiry times are computed and compared with now_, so a
// supplied clock moves them all together.
Controller::Controller(Config cfg, Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      cfg_(std::make_shared<const Config>(std::move(cfg))) {}

// Returns the configuration of this moment. A caller that keeps the pointer also keeps that
// version alive across a Reload, including the User pointers FindUser gave out. It locks mu_
// itself, so the other methods call it before they take the lock.
std::shared_ptr<const Config> Controller::Current() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::string Controller::AuthUrl() const {
  std::string address;
  {
    std::lock_guard lock(mu_);
    address = authorizeAddress_;
  }
  return "http://" + (address.empty() ? Current()->oauth.authorizeListen : address) + "/authorize";
}

// Expects "host:port" without scheme or path, since AuthUrl adds both. An empty string brings back
// the configured address.
void Controller::SetAuthorizeAddress(std::string address) {
  std::lock_guard lock(mu_);
  authorizeAddress_ = std::move(address);
}

// Swaps the configuration as a whole; sessions, codes and a registered ownership stay. The swap
// comes before the wake-up so that woken streams read the new settings, and the lock is dropped
// first because notifyAll takes it too.
void Controller::Reload(Config cfg) {
  {
    std::lock_guard lock(mu_);
    cfg_ = std::make_shared<const Config>(std::move(cfg));
  }
  notifyAll();
}

// Copies the set so that the signals go out without mu_ held. The copied pointers keep a
// subscriber alive even if its stream leaves meanwhile.
void Controller::notifyAll() {
  std::set<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard lock(mu_);
    subs = subscribers_;
  }
  for (const auto& s : subs) s->wake.try_send(boost::system::error_code());  // a pending wake-up already covers it
}

// Decides whether a code may be issued and returns the name of the user to issue it for. A
// disabled user passes here and is turned down later in login.
errors::Result<std::string> Controller::CheckAuthorize(const std::string& clientId, const std::string& redirectUri,
                                                       const std::string& responseType, const std::string& userName) {
  auto cfg = Current();
  if (clientId != cfg->oauth.clientId) return errors::Error::New("unknown client_id");
  if (responseType != "code") return errors::Error::New("unsupported response_type");
  // Only the client's own loopback listeners may receive codes.
  bool allowed = false;
  for (int32_t p : cfg->oauth.callbackPorts) {
    if (redirectUri == "http://127.0.0.1:" + std::to_string(p) + cfg->oauth.callbackPath) allowed = true;
  }
  if (!allowed) return errors::Error::New("redirect_uri is not registered");
  // The request's name comes first, then default_user, then the first user in the file. With no
  // users at all the name stays empty and the lookup below decides.
  std::string name = userName.empty() ? cfg->oauth.defaultUser : userName;
  if (name.empty() && !cfg->users.empty()) name = cfg->users.front().name;
  if (!cfg->FindUser(name)) return errors::Error::New("unknown user");
  return name;
}

errors::Result<std::string> Controller::IssueCode(const std::string& userName, const std::string& redirectUri) {
  auto cfg = Current();
  if (!cfg->FindUser(userName)) return errors::Error::New("unknown user");
  // 24 bytes become 32 characters of URL-safe base64. That alphabet has no '|', the character
  // login splits the credential at.
  std::string code = uuids::RawUrlBase64(randomBytes(24));
  auto now = now_();
  std::lock_guard lock(mu_);
  // Expired codes are cleared out whenever a new one is issued, so abandoned sign-ins do not pile
  // up and no timer is needed.
  for (auto it = codes_.begin(); it != codes_.end();) {
    it = it->second.expiry <= now ? codes_.erase(it) : std::next(it);
  }
  // The redirect address is stored because login must see the same one again.
  codes_[code] = Code{userName, redirectUri, now + cfg->oauth.codeLifetime};
  return code;
}

// Needs both a token that verifies and a session still in sessions_. The second check is what lets
// Logout end a session before its token runs out. User name and expiry are taken from the stored
// session, not from the token.
errors::Result<Controller::Authed> Controller::authenticate(const rpc::CallContext& ctx) {
  auto header = rpc::MetadataGet(ctx.IncomingMetadata(), "authorization");
  if (!header) return unauthenticated("missing token");
  std::string_view h = *header;
  // Only these two spellings of the scheme are accepted. The prefix is 7 characters with its
  // space, and RestoreSession cuts off the same 7.
  if (h.size() < 7 || (h.substr(0, 7) != "bearer " && h.substr(0, 7) != "Bearer ")) {
    return unauthenticated("missing token");
  }
  auto cfg = Current();
  auto claims = VerifyToken(cfg->signingKey, h.substr(7), now_());
  if (!claims.ok()) return unauthenticated(claims.error().Message());
  std::lock_guard lock(mu_);
  auto it = sessions_.find(claims->sessionId);
  if (it == sessions_.end()) return unauthenticated("session ended");
  return Authed{it->first, it->second.userName, it->second.expiry};
}

// Serves both login, with a fresh token, and RestoreSession, with the token the client already
// had. `user` must point into a configuration the caller still holds.
errors::Result<v1::LoginRes> Controller::sessionResponse(const std::string& token, const User& user,
                                                        std::chrono::system_clock::time_point expiry) {
  auto cfg = Current();
  v1::LoginRes res;
  res.set_token(token);
  auto* u = res.mutable_user();
  u->set_id(user.id);
  u->set_passport(user.passport);
  u->set_name(user.displayName);
  u->set_avatar(user.avatar);
  *res.mutable_session()->mutable_expirationtime() = timestamp(expiry);
  res.set_fakeipsubnet(cfg->fakeIpSubnet);
  res.set_manageddomain(cfg->managedDomain);
  return res;
}

// Each method only finds the user; the checks for a missing or disabled one and the creation of
// the session are shared below. `cfg` is held to the end because `user` points into it.
errors::Result<v1::LoginRes> Controller::login(v1::LoginReq req) {
  auto cfg = Current();
  const User* user = nullptr;
  switch (req.method()) {
    case vyr::shared::v1::OAuth: {
      const auto& cred = req.credential();
      auto bar = cred.find('|');
      if (bar == std::string::npos) return rpc::StatusError(rpc::Code::InvalidArgument, "malformed credential");
      std::string code = cred.substr(0, bar), redirect = cred.substr(bar + 1);
      // Copied out because the entry is erased at once. Lookup and erase share one lock, so of two
      // logins with the same code only one finds it.
      std::optional<Code> found;
      {
        std::lock_guard lock(mu_);
        if (auto it = codes_.find(code); it != codes_.end()) {
          found = it->second;
          codes_.erase(it);  // one use only, also when the rest does not match
        }
      }
      // Unknown, used and expired codes get the same answer. A code is already invalid at the
      // exact moment of its expiry, as in IssueCode's clean-up.
      if (!found || found->expiry <= now_()) {
        return rpc::StatusError(rpc::Code::PermissionDenied, "授权码无效或已过期");
      }
      if (found->redirectUri != redirect) {
        return rpc::StatusError(rpc::Code::PermissionDenied, "redirect_uri 与授权请求不一致");
      }
      // Looked up in the current settings: a Reload after the code was issued may have removed the
      // user, which leaves a null pointer for the check below.
      user = cfg->FindUser(found->userName);
      break;
    }
    case vyr::shared::v1::Code:
      // Goes through all users without stopping, so the last match would win; the settings parser
      // refuses a code given twice.
      for (const auto& u : cfg->users) {
        if (std::find(u.codes.begin(), u.codes.end(), req.credential()) != u.codes.end()) user = &u;
      }
      if (!user) return rpc::StatusError(rpc::Code::PermissionDenied, "登录码无效");
      break;
    case vyr::shared::v1::Dev:
      if (!cfg->allowDevLogin) return rpc::StatusError(rpc::Code::PermissionDenied, "dev sign-in is off");
      user = cfg->FindUser(req.credential());
      break;
    default:
      return rpc::StatusError(rpc::Code::Unimplemented, "sign-in method not supported");
  }
  if (!user) return rpc::StatusError(rpc::Code::PermissionDenied, "用户不存在");
  if (user->disabled) return rpc::StatusError(rpc::Code::PermissionDenied, "用户已被禁用");

  // Fixed at sign-in, and nothing here extends it: with the default 8 hours, a sign-in at 09:00
  // ends at 17:00.
  auto expiry = now_() + cfg->sessionLifetime;
  std::string sessionId = randomBytes(16);
  {
    std::lock_guard lock(mu_);
    // Attributes stay unset unless the client sent some; UpdateDeviceAttributes can fill them in
    // later.
    Session s{user->name, expiry, std::nullopt};
    if (req.has_deviceinfov2() && req.deviceinfov2().has_attributes()) s.attributes = req.deviceinfov2().attributes();
    // Stored before the token is returned, because authenticate refuses a token whose session it
    // cannot find.
    sessions_[sessionId] = std::move(s);
  }
  // An absent deviceinfov2 reads as an empty message, so the host name is then logged as an empty
  // string.
  logging::Info()
      .Str("user", user->name)
      .Int("method", req.method())
      .Str("clientVersion", req.clientversion())
      .Str("hostname", req.deviceinfov2().hostname())
      .Msg("signed in");
  return sessionResponse(IssueToken(cfg->signingKey, TokenClaims{user->id, sessionId, expiry}), *user, expiry);
}

// Builds the full list each time, never a difference. The destination's own address must stay out
// of it, since only the gateways read that.
v1::Destinations Controller::snapshot() const {
  auto cfg = Current();
  v1::Destinations d;
  for (const auto& g : cfg->gateways) d.add_gateways()->set_address(g.address);
  for (const auto& dst : cfg->destinations) {
    auto* h = d.add_hosts();
    for (const auto& a : dst.aliases) h->add_aliases(a);
    h->set_fakeip(dst.fakeIp);
    // These are positions in the gateway list filled above, so both must keep the configuration's
    // order.
    for (int32_t i : dst.gateways) h->add_gateways(i);
  }
  return d;
}

v1::DeviceStatus Controller::deviceStatus() const {
  auto cfg = Current();
  v1::DeviceStatus s;
  s.set_id(cfg->device.id);
  std::lock_guard lock(mu_);
  // An ownership set through RegisterDevice replaces the configured one. It is a single value for
  // the whole controller, not one per user or session.
  s.set_ownership(static_cast<vyr::shared::v1::DeviceOwnership>(registeredOwnership_.value_or(cfg->device.ownership)));
  for (const auto& p : cfg->device.policies) {
    auto* out = s.add_policies();
    out->set_name(p.name);
    out->set_compliant(p.compliant);
    for (const auto& e : p.explanations) out->add_explanations(e);
  }
  return s;
}

// Sends the list once straight away and again after each wake-up. It ends when the call is
// cancelled, the session is no longer good or a write fails.
asio::awaitable<errors::Error> Controller::streamDestinations(
    rpc::CallContext ctx, std::function<asio::awaitable<errors::Error>(v1::Destinations)> write) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  auto sub = std::make_shared<Subscriber>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // Joined before the first snapshot is taken: a Reload during the first write then leaves a
    // wake-up in the channel instead of going unnoticed.
    subscribers_.insert(sub);
  }
  // Takes the stream out of subscribers_ on every way out of the coroutine, including early
  // returns.
  struct Leave {
    Controller* c;
    std::shared_ptr<Subscriber> s;
    ~Leave() {
      std::lock_guard lock(c->mu_);
      c->subscribers_.erase(s);
    }
  } leave{this, sub};

  // The call's end wakes the loop like any other change.
  auto cancelId = ctx.OnCancel([sub] { sub->wake.try_send(boost::system::error_code()); });
  // Destroyed before `leave`, so the cancel callback is withdrawn first. The callback holds its
  // own pointer to the subscriber.
  struct Forget {
    rpc::CallContext& ctx;
    uint64_t id;
    ~Forget() { ctx.RemoveOnCancel(id); }
  } forget{ctx, cancelId};

  if (auto err = co_await write(snapshot())) co_return err;
  asio::steady_timer expiry(co_await asio::this_coro::executor);
  for (;;) {
    // The time left is measured with now_ and then waited out on the steady clock. It is set anew
    // each round because a wake-up cancels the wait. At 16:50 with an expiry of 17:00, that is ten
    // minutes.
    expiry.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(who->expiry - now_()));
    // Whichever finishes first cancels the other: index 0 is the channel, 1 the timer. as_tuple
    // hands errors back as values, so a cancelled wait does not throw.
    auto woke = co_await (sub->wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ctx.Cancelled()) co_return errors::Error();  // the client went away
    // Whatever woke us, the session must still be good to go on.
    auto again = authenticate(ctx);
    if (!again.ok()) co_return again.error();
    // Another user's Logout lands here too, so a client may get the same list again. After the
    // timer nothing is sent; if now_ has not reached the expiry yet, the loop just waits for the
    // rest.
    if (woke.index() == 0) {
      if (auto err = co_await write(snapshot())) co_return err;
    }
  }
}

// shared_from_this needs an object already owned by a shared_ptr, which New provides.
void Controller::Register(rpc::Server& srv) { v1::RegisterClientService(srv, shared_from_this()); }

// Asks for no session, because a client needs these values before it can sign in.
asio::awaitable<errors::Result<v1::OAuthConfig>> Controller::GetOAuthConfig(rpc::CallContext, Empty) {
  auto cfg = Current();
  v1::OAuthConfig out;
  out.set_authurl(AuthUrl());
  out.set_clientid(cfg->oauth.clientId);
  for (const auto& s : cfg->oauth.scopes) out.add_scopes(s);
  for (int32_t port : cfg->oauth.callbackPorts) out.add_callbackports(port);
  out.set_callbackpath(cfg->oauth.callbackPath);
  co_return out;
}

asio::awaitable<errors::Result<v1::LoginRes>> Controller::Login(rpc::CallContext, v1::LoginReq req) {
  co_return login(std::move(req));
}

// Hands back the same token and expiry, so restoring does not prolong a session. The user is
// looked up again, so one removed or disabled since signing in is refused.
asio::awaitable<errors::Result<v1::LoginRes>> Controller::RestoreSession(rpc::CallContext ctx, Empty) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  auto cfg = Current();
  const User* user = cfg->FindUser(who->userName);
  if (!user || user->disabled) co_return rpc::StatusError(rpc::Code::PermissionDenied, "用户已被禁用");
  // Can be dereferenced and cut at 7 because authenticate has already found the header and its
  // prefix.
  auto token = *rpc::MetadataGet(ctx.IncomingMetadata(), "authorization");
  co_return sessionResponse(token.substr(7), *user, who->expiry);
}

asio::awaitable<errors::Result<Empty>> Controller::Logout(rpc::CallContext ctx, Empty) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  {
    std::lock_guard lock(mu_);
    sessions_.erase(who->sessionId);
  }
  logging::Info().Str("user", who->userName).Msg("signed out");
  // Must follow the erase: the streams of this session then fail in authenticate and end.
  notifyAll();
  co_return Empty{};
}

// Host names are compared exactly, including case, and the first destination with a matching alias
// wins. Unlike the stream, the answer carries gateway addresses, in the destination's own order.
asio::awaitable<errors::Result<v1::Route>> Controller::GetRoute(rpc::CallContext ctx, v1::GetRouteReq req) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  auto cfg = Current();
  for (const auto& d : cfg->destinations) {
    if (std::find(d.aliases.begin(), d.aliases.end(), req.hostname()) == d.aliases.end()) continue;
    v1::Route r;
    for (int32_t i : d.gateways) r.add_gateways()->set_address(cfg->gateways[static_cast<size_t>(i)].address);
    r.mutable_ttl()->set_seconds(60);
    co_return r;
  }
  co_return rpc::StatusError(rpc::Code::NotFound, "no route");
}

asio::awaitable<errors::Error> Controller::GetDestinations(rpc::CallContext ctx, Empty,
                                                           rpc::ServerWriter<v1::Destinations> w) {
  // Named first: GCC 12 frees a capturing lambda twice when it is made
  // inside a co_await expression.
  std::function<asio::awaitable<errors::Error>(v1::Destinations)> write =
      [w](v1::Destinations d) -> asio::awaitable<errors::Error> { co_return co_await w.Write(d); };
  // `write` is moved into the coroutine it calls, so the lambda and its captured writer last as
  // long as the stream.
  co_return co_await streamDestinations(ctx, std::move(write));
}

asio::awaitable<errors::Result<v1::ListVisibleServicesRes>> Controller::ListVisibleServices(rpc::CallContext ctx,
                                                                                          Empty) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  v1::ListVisibleServicesRes res;
  for (const auto& s : Current()->services) {
    auto* item = res.add_items();
    item->set_id(s.id);
    item->set_name(s.name);
    item->set_hostname(s.hostname);
    item->set_port(s.port);
    item->set_action(s.reject ? vyr::shared::v1::ActionReject : vyr::shared::v1::ActionAccept);
    // A missing limit leaves the field unset, which differs from sending a zero time.
    if (s.start) *item->mutable_starttime() = timestamp(*s.start);
    if (s.end) *item->mutable_endtime() = timestamp(*s.end);
  }
  co_return res;
}

// Checks the session and drops the content, which is why the request has no name.
asio::awaitable<errors::Result<Empty>> Controller::Log(rpc::CallContext ctx, v1::LogReq) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  co_return Empty{};
}

asio::awaitable<errors::Result<v1::SMSCodeRes>> Controller::GetSMSCode(rpc::CallContext, v1::SMSCodeReq req) {
  if (req.mail().empty() && req.mobile().empty()) {
    co_return rpc::StatusError(rpc::Code::InvalidArgument, "mail or mobile required");
  }
  v1::SMSCodeRes res;
  // Five minutes ahead of now_, in whole seconds since the epoch.
  res.set_exp(
      std::chrono::duration_cast<std::chrono::seconds>((now_() + std::chrono::minutes(5)).time_since_epoch()).count());
  co_return res;
}

asio::awaitable<errors::Result<Empty>> Controller::UpdateDeviceAttributes(rpc::CallContext ctx,
                                                                          v1::UpdateDeviceAttributesReq req) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  std::lock_guard lock(mu_);
  // Searched for again because a Logout may have come in after authenticate released the lock;
  // indexing with [] would bring the ended session back.
  if (auto it = sessions_.find(who->sessionId); it != sessions_.end()) it->second.attributes = req.attributes();
  co_return Empty{};
}

asio::awaitable<errors::Result<v1::DeviceStatus>> Controller::GetDeviceStatus(rpc::CallContext ctx, Empty) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  co_return deviceStatus();
}

asio::awaitable<errors::Result<Empty>> Controller::RegisterDevice(rpc::CallContext ctx, v1::RegisterDeviceReq req) {
  auto who = authenticate(ctx);
  if (!who.ok()) co_return who.error();
  {
    std::lock_guard lock(mu_);
    // The last registration wins and outlasts a Reload. No stream is woken, since the destination
    // list does not carry the device status.
    registeredOwnership_ = req.ownership();
    assetId_ = req.assetid();
  }
  logging::Info().Str("user", who->userName).Int("ownership", req.ownership()).Msg("device registered");
  co_return Empty{};
}

}  // namespace sandbox::controller

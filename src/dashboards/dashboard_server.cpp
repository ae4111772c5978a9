/*
 * Answers the dashboard's calls by reading the objects in `deps_`, turning what they say into
 * protobuf messages, and passing actions such as sign-in or the VPN toggle on to the client
 * service and the mode switch. The streaming calls are coroutines that wait for an event or a
 * timer together with `ctx.Done()`; they finish without error when the call ends and return the
 * error of a failed write. GetState is driven by subscriptions that only set flags or fill an
 * inbox, so all its writing stays in one loop. The Build methods make snapshots, and the
 * diagnostics bundle reuses the one for the state stream.
 */
#include "dashboards/dashboard_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/version.hpp>
#include <google/protobuf/stubs/common.h>
#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <zlib.h>

#include <cstdlib>

#include "clients/client_service.h"
#include "dashboards/diagnostics.h"
#include "core/status_messages.h"
#include "core/user_messages.h"
#include "deviceinfo/deviceinfo.h"
#include "embedded/build_config.h"
#include "logging/log.h"
#include "routing/router.h"
#include "rpc/status.h"
#include "utils/events/queue.h"
#include "utils/events/wakeup.h"
#include "utils/uuids/uuids.h"

namespace dashboards {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using google::protobuf::Empty;

namespace {

// Makes a wait return its error code in a tuple instead of throwing, so a cancelled timer or a
// closed queue is an ordinary value to test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectionInfoPeriod = std::chrono::seconds(1);

// A starter that did not say where the address came from had only the
// command line and the build's default.
std::string controllerSource(const core::State& state) {
  if (!state.GetControllerSource().empty()) return state.GetControllerSource();
  // With no recorded source, an address typed on the command line that equals the default also
  // reads "built-in".
  return state.GetControllerAddr() == embedded::kDefaultControllerAddr ? "built-in" : "command line";
}

// Splits a time into seconds and nanoseconds with the nanoseconds kept from 0 to 999999999, as a
// protobuf Timestamp requires. Division rounds toward zero, so times before 1970 need the
// correction: -1 ns gives 0 and -1, which becomes -1 s and 999999999 ns.
google::protobuf::Timestamp toTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  google::protobuf::Timestamp ts;
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  ts.set_seconds(secs);
  ts.set_nanos(static_cast<int32_t>(rem));
  return ts;
}

// A controller call made for a dashboard call ends with it.
rpc::CallOptions callOptionsFor(const rpc::CallContext& ctx) {
  rpc::CallOptions opts;
  rpc::CancelHandle cancel;
  // The callback keeps its own copy of the handle because it can run long after this function has
  // returned. The options carry the same handle and the caller's deadline, so the controller call
  // ends on whichever comes first.
  ctx.OnCancel([cancel] { cancel.Cancel(); });
  opts.cancel = cancel;
  opts.deadline = ctx.Deadline();
  return opts;
}

// Removes every subscription of a stream however it ends.
class Subscriptions {
 public:
  Subscriptions() = default;
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  ~Subscriptions() {
    for (auto& fn : undo_) fn();
  }
  template <class T>
  void Add(events::EventSubscription<T> sub) {
    // The lambda hides the event type, so one list can hold subscriptions to events of different
    // types.
    undo_.push_back([sub] { sub.Unsubscribe(); });
  }

 private:
  std::vector<std::function<void()>> undo_;
};

// User messages not yet sent by one state stream.
class Inbox {
 public:
  // False when the inbox is full (the page is not reading): then the
  // message is dropped.
  bool Put(core::UserMessage m) {
    std::lock_guard lock(mu_);
    // With 16 messages waiting the new one is refused and the older ones stay.
    if (messages_.size() >= kRoom) return false;
    messages_.push_back(std::move(m));
    return true;
  }
  std::deque<core::UserMessage> TakeAll() {
    std::lock_guard lock(mu_);
    // Takes the whole queue in one step, so the lock is not held during the slow writes that
    // follow.
    return std::exchange(messages_, {});
  }

 private:
  static constexpr size_t kRoom = 16;
  std::mutex mu_;
  std::deque<core::UserMessage> messages_;
};

// Logs on every way out of a coroutine, including the destruction of its frame. Only the pointer
// is kept, so the text must outlive the object; the callers pass literals.
struct LogOnExit {
  const char* message;
  ~LogOnExit() { logging::Info().Msg(message); }
};

}  // namespace

// Gives the empty string when the bytes are not a valid UUID, so a bad id does not fail the whole
// answer.
std::string UuidText(const std::string& bytes) {
  auto id = uuids::FromBytes(bytes);
  return id ? id->String() : std::string();
}

// Fills in the dependencies the caller left empty. The body reads `deps_` and not `deps`, which
// has been moved from by then.
DashboardServer::DashboardServer(Deps deps) : deps_(std::move(deps)) {
  // The default switch gets a function for the port rather than its value, so it sees the port as
  // it is when asked. The lambda holds a copy of the state pointer and does not depend on this
  // object.
  if (!deps_.modeSwitch) {
    deps_.modeSwitch =
        std::make_shared<netmodes::ModeSwitch>(std::make_shared<proxies::SysProxyMgr>(), deps_.vpn,
                                               [state = deps_.state] { return state->GetListenPort(); });
  }
  if (deps_.version.empty()) deps_.version = embedded::kVersion;
  if (!deps_.hostname) deps_.hostname = [] { return deviceinfo::GetLogContext().hostname; };
}

// Takes a snapshot one getter at a time, so a change midway can mix old and new values. `ok` and
// `msg` come from a single read of the status and therefore agree with each other.
vyr::dashboard::State DashboardServer::BuildState() const {
  vyr::dashboard::State s;
  int status = deps_.state->GetStatus();
  s.set_ok(status == core::kStatusSucceed);
  s.set_isauthed(deps_.clientService->IsAuthed());
  s.set_port(deps_.state->GetListenPort());
  s.set_msg(core::StatusMessage(status));
  s.set_detail(deps_.state->GetDetail());
  // Without a user the name and avatar stay empty.
  if (auto user = deps_.clientService->GetUser()) {
    s.set_username(user->name());
    s.set_useravatar(user->avatar());
  }
  auto vpn = currentVpn();
  // The cast works only while both enums give the same number to the same state. Having no VPN
  // counts as off.
  s.set_vpn(static_cast<vyr::dashboard::VpnState>(vpn ? vpn->State() : vpn::StateOff));
  s.set_sysproxy(SysProxyMgr()->GetState());
  s.set_version(deps_.version);
  if (deps_.downGateways) {
    for (auto& g : deps_.downGateways()) s.add_downgateways(std::move(g));
  }
  return s;
}

asio::awaitable<errors::Error> DashboardServer::GetState(rpc::CallContext ctx, Empty,
                                                         rpc::ServerWriter<vyr::dashboard::State> w) {
  logging::Info().Msg("dashboard connected");
  LogOnExit bye{"dashboard disconnected"};

  // A change sets `triggers`, a user message lands in `inbox` and sets
  // `mail`; the flags stay set until the loop clears them, so neither is
  // lost to a wait that another branch wins nor while a State is written.
  auto triggers = events::Wakeup::New();
  auto mail = events::Wakeup::New();
  auto inbox = std::make_shared<Inbox>();
  // The first State goes out one delay after the call opens.
  triggers->Notify();
  // Declared before `subs`, so it is destroyed after it: the subscriptions are removed first, and
  // only then are the wakeups closed.
  struct CloseOnExit {
    std::shared_ptr<events::Wakeup> a, b;
    ~CloseOnExit() {
      a->Close();
      b->Close();
    }
  } closeWakeups{triggers, mail};

  // The callbacks hold the wakeup by shared pointer rather than by reference, so none of them
  // depends on this coroutine's frame.
  auto poke = [triggers] { triggers->Notify(); };
  Subscriptions subs;
  subs.Add(deps_.state->UpdatedEvent.SubscribeCallbackWithId([poke](std::string) { poke(); },
                                                             events::NewSubscriptionId()));
  if (auto vpn = currentVpn()) {
    subs.Add(vpn->StateUpdated().SubscribeCallbackWithId([poke](vpn::State) { poke(); },
                                                         events::NewSubscriptionId()));
  }
  subs.Add(SysProxyMgr()->UpdatedEvent.SubscribeCallbackWithId([poke](std::string) { poke(); },
                                                               events::NewSubscriptionId()));
  subs.Add(deps_.clientService->IsAuthedChanged.SubscribeCallbackWithId([poke](bool) { poke(); },
                                                                        events::NewSubscriptionId()));
  if (deps_.gatewaysUpdated) {
    subs.Add(deps_.gatewaysUpdated->SubscribeCallbackWithId([poke](std::vector<std::string>) { poke(); },
                                                            events::NewSubscriptionId()));
  }
  subs.Add(core::UserMessages().SubscribeCallbackWithId(
      [inbox, mail](core::UserMessage m) {
        // The message goes in before the notification, so the loop finds it when it wakes. A
        // refused message needs no notification, as the flag was set for those already waiting.
        if (inbox->Put(std::move(m))) mail->Notify();
      },
      events::NewSubscriptionId()));

  asio::steady_timer ticker(co_await asio::this_coro::executor);
  // Tells whether the timer is armed. A timer whose time has passed completes at once, so waiting
  // on it while idle would make the loop spin.
  bool ticking = false;
  for (;;) {
    // Starts as the end, so a finished call and a failed wait both leave the loop unless a branch
    // below says otherwise.
    enum { kMail, kTrigger, kTick, kEnd } what = kEnd;
    if (ticking) {
      // The index of the result follows the order of the operands: 0 mail, 1 trigger, 2 tick, 3
      // end of the call. The waits that lose are cancelled, but the timer keeps its expiry, so a
      // message sent in between does not delay a pending State. Reordering the operands means
      // changing the indexes below.
      auto r = co_await (mail->Wait() || triggers->Wait() || ticker.async_wait(kTuple) || ctx.Done());
      if (r.index() == 0 && !std::get<0>(r)) what = kMail;
      if (r.index() == 1 && !std::get<1>(r)) what = kTrigger;
      // The timer's result is a tuple inside the variant, hence the double get; the waits on the
      // wakeups give a plain error.
      if (r.index() == 2 && !std::get<0>(std::get<2>(r))) what = kTick;
    } else {
      // Without the timer the end of the call has index 2, which matches no test below and so
      // leaves `kEnd`.
      auto r = co_await (mail->Wait() || triggers->Wait() || ctx.Done());
      if (r.index() == 0 && !std::get<0>(r)) what = kMail;
      if (r.index() == 1 && !std::get<1>(r)) what = kTrigger;
    }
    switch (what) {
      case kMail:
        // The flag is cleared before the inbox is emptied. In the other order a message arriving
        // in between would lose its flag and wait for the next one.
        mail->Clear();
        for (auto& m : inbox->TakeAll()) {
          // Each message travels in a full, fresh State, so the page never gets one with the other
          // fields empty.
          auto s = BuildState();
          s.mutable_message()->set_type(m.type);
          s.mutable_message()->set_message(m.message);
          if (auto err = co_await w.Write(s)) co_return err;
        }
        break;
      case kTrigger:
        // A burst restarts the delay: one State after its last change.
        triggers->Clear();
        // Counts from now and replaces the earlier expiry: with changes at 0 and at half a delay,
        // one State goes out at one and a half delays.
        ticker.expires_after(deps_.stateDelay);
        ticking = true;
        break;
      case kTick:
        ticking = false;
        // Cleared before the State is built: changes up to here are covered by it, while one that
        // comes during the build or the write sets the flag again and leads to another State.
        triggers->Clear();
        if (auto err = co_await w.Write(BuildState())) co_return err;
        break;
      case kEnd:
        co_return errors::Error();
    }
  }
}

asio::awaitable<errors::Error> DashboardServer::GetRoutes(rpc::CallContext ctx, Empty,
                                                          rpc::ServerWriter<vyr::dashboard::Routes> w) {
  logging::Info().Msg("dashboard get routes start");
  LogOnExit bye{"dashboard get routes stop"};
  // Without room: an event that comes while a send is under way is lost.
  auto resolved = events::MakeQueue<routing::ResolvedEvent>(0);
  Subscriptions subs;
  subs.Add(deps_.router->Resolved().SubscribeChannelWithId(resolved, events::NewSubscriptionId()));
  for (;;) {
    auto r = co_await (resolved->async_receive(kTuple) || ctx.Done());
    // A nonzero index is the end of the call, and an error from the queue means no more events
    // will come. Both end the stream without error.
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return errors::Error();
    // Refers into `r`, which lives until the end of this round and so outlasts the write.
    const auto& ev = std::get<1>(std::get<0>(r));
    vyr::dashboard::Routes routes;
    auto* route = routes.add_routes();
    route->set_hostname(ev.Hostname);
    route->set_isproxy(ev.IsProxy);
    *route->mutable_createtime() = toTimestamp(ev.CreateTime);
    if (auto err = co_await w.Write(routes)) co_return err;
  }
}

asio::awaitable<errors::Result<Empty>> DashboardServer::SysProxyToggle(rpc::CallContext, Empty) {
  if (auto err = co_await deps_.modeSwitch->ToggleSysProxy()) co_return err;
  co_return Empty();
}

asio::awaitable<errors::Result<vyr::dashboard::ListVisibleServicesRes>> DashboardServer::ListVisibleServices(
    rpc::CallContext ctx, Empty) {
  logging::Info().Msg("dashboard list visible services");
  // The call carries the dashboard's own cancellation and deadline, so closing the page also stops
  // the request to the controller.
  auto res = co_await deps_.clientService->ListVisibleServices(Empty(), callOptionsFor(ctx));
  if (!res.ok()) co_return res.error();
  vyr::dashboard::ListVisibleServicesRes out;
  for (const auto& item : res->items()) {
    auto* s = out.add_items();
    s->set_id(UuidText(item.id()));
    s->set_name(item.name());
    s->set_hostname(item.hostname());
    s->set_port(item.port());
    s->set_action(item.action());
    // The checks keep unset times unset: calling the mutable accessor alone would create the field
    // and show the page a time of zero.
    if (item.has_starttime()) *s->mutable_starttime() = item.starttime();
    if (item.has_endtime()) *s->mutable_endtime() = item.endtime();
  }
  co_return out;
}

asio::awaitable<errors::Result<Empty>> DashboardServer::ToggleVpn(rpc::CallContext, Empty) {
  if (auto err = co_await deps_.modeSwitch->ToggleVpn()) co_return err;
  co_return Empty();
}

asio::awaitable<errors::Result<vyr::dashboard::LoginRes>> DashboardServer::Login(rpc::CallContext, Empty) {
  // The check comes first, so in plugin mode no sign-in is started.
  if (deps_.state->GetMode() == "plugin") {
    co_return rpc::StatusError(rpc::Code::Unavailable, kPluginLoginMessage);
  }
  auto text = co_await deps_.clientService->OAuthLogin();
  if (!text.ok()) co_return text.error();
  vyr::dashboard::LoginRes res;
  res.set_message(*text);
  co_return res;
}

asio::awaitable<errors::Error> DashboardServer::GetConnectionInfo(
    rpc::CallContext ctx, Empty, rpc::ServerWriter<vyr::dashboard::ConnectionInfoRes> w) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Sampled once a round, before the speeds are read, so the values below belong to this round.
    deps_.sampler->SampleSpeed();
    vyr::dashboard::ConnectionInfoRes res;
    auto latency = deps_.sampler->Latency();
    // The count is split as nanoseconds: 1500000000 gives 1 s and 500000000 ns.
    res.mutable_latency()->set_seconds(latency.count() / 1000000000);
    res.mutable_latency()->set_nanos(static_cast<int32_t>(latency.count() % 1000000000));
    res.set_uploadspeed(static_cast<int32_t>(deps_.sampler->UploadSpeed()));
    res.set_downloadspeed(static_cast<int32_t>(deps_.sampler->DownloadSpeed()));
    if (auto err = co_await w.Write(res)) co_return err;
    // The next time is worked out from the last due time and not from now, so the time a write
    // takes does not add up to a drift. The first message goes out at once.
    next += kConnectionInfoPeriod;
    ticker.expires_at(next);
    auto r = co_await (ticker.async_wait(kTuple) || ctx.Done());
    if (r.index() != 0) co_return errors::Error();
  }
}

// Without a source of connections the message is empty, and GetConnections still sends it each
// period.
vyr::dashboard::Connections DashboardServer::BuildConnections() const {
  vyr::dashboard::Connections out;
  if (!deps_.connections) return out;
  for (const auto& c : deps_.connections()) {
    auto* row = out.add_connections();
    row->set_protocol(c.Udp ? "udp" : "tcp");
    row->set_clientport(c.ClientPort);
    row->set_host(c.Host);
    row->set_port(c.Port);
    // An empty gateway means the connection does not go through one.
    row->set_isproxy(!c.Gateway.empty());
    row->set_gateway(c.Gateway);
    row->set_bytesup(c.Up);
    row->set_bytesdown(c.Down);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c.Age).count();
    row->mutable_age()->set_seconds(ns / 1000000000);
    row->mutable_age()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  return out;
}

std::string DashboardServer::DiagnosticsBundle() const {
  using nlohmann::ordered_json;
  BundleInputs in;
  // One time for the whole bundle, also used below to choose which tokens count as recent.
  in.now = std::chrono::system_clock::now();
  in.logDir = deps_.state->GetLogDir();

  auto st = BuildState();
  // Ordered JSON keeps the keys in the order written here. Most values come from the same snapshot
  // the page sees; the rest are read from the state directly.
  ordered_json state = {{"status", deps_.state->GetStatus()},
                        {"ok", st.ok()},
                        {"isAuthed", st.isauthed()},
                        {"port", st.port()},
                        {"msg", st.msg()},
                        {"vpn", static_cast<int>(st.vpn())},
                        {"sysProxy", st.sysproxy()},
                        {"mode", deps_.state->GetMode()},
                        {"controllerAddr", deps_.state->GetControllerAddr()},
                        {"insecure", deps_.state->GetInsecure()},
                        {"userName", st.username()},
                        {"userAvatar", st.useravatar()}};
  in.state = state.dump(2);

  // Starts as an object, so without a router the section reads {} and not null.
  ordered_json routes = ordered_json::object();
  if (deps_.router) {
    auto opts = deps_.router->GetOptions();
    routes["managedDomain"] = opts.ManagedDomain;
    routes["fakeIpSubnet"] = opts.FakeIpSubnet.String();
    routes["fakeLocalIp"] = opts.FakeLocalIp.to_string();
    routes["fakeDnsIp"] = opts.FakeDnsIp.to_string();
    routes["dnsAddress"] = deps_.router->GetDNSAddress();
    auto unmanaged = deps_.router->GetUnmanagedIps();
    // Sorted so that two bundles with the same addresses list them alike.
    std::sort(unmanaged.begin(), unmanaged.end());
    routes["unmanagedIps"] = unmanaged;
    auto list = ordered_json::array();
    for (const auto& r : deps_.router->Destinations()) {
      auto gateways = ordered_json::array();
      for (const auto& g : r->Gateways) gateways.push_back(g.address());
      list.push_back({{"aliases", r->Alias}, {"fakeIp", r->FakeIp.to_string()}, {"gateways", gateways}});
    }
    routes["destinations"] = list;
  }
  in.routes = routes.dump(2);

  // Starts as an array, so having no connections gives [] and not null.
  auto conns = ordered_json::array();
  if (deps_.connections) {
    for (const auto& c : deps_.connections()) {
      conns.push_back({{"protocol", c.Udp ? "udp" : "tcp"},
                       {"clientPort", c.ClientPort},
                       {"host", c.Host},
                       {"port", c.Port},
                       {"gateway", c.Gateway},
                       {"bytesUp", c.Up},
                       {"bytesDown", c.Down},
                       {"ageMs", std::chrono::duration_cast<std::chrono::milliseconds>(c.Age).count()}});
    }
  }
  in.connections = conns.dump(2);

  // OpenSSL, nghttp2 and zlib report the library that is loaded at run time. The protobuf, Boost
  // and compiler values are fixed when this file is built, so they describe the headers used.
  ordered_json versions = {{"client", deps_.version},
                           {"openssl", OpenSSL_version(OPENSSL_VERSION)},
                           {"nghttp2", nghttp2_version(0)->version_str},
                           {"protobuf", google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION)},
                           {"boost", BOOST_LIB_VERSION},
                           {"zlib", zlibVersion()},
#if defined(__clang__) || defined(__GNUC__)
                           {"compiler", __VERSION__},
#endif
                           {"cplusplus", __cplusplus}};
  in.versions = versions.dump(2);

  auto ctx = deviceinfo::GetLogContext();
  ordered_json os = {{"osType", ctx.osType},     {"osName", ctx.osName},
                     {"osVersion", ctx.osVersion}, {"hostname", deps_.hostname()},
                     {"hostId", ctx.hostId},     {"deviceId", ctx.deviceId},
                     {"cpus", std::thread::hardware_concurrency()}};
  in.os = os.dump(2);

  // A token replaced within the window may still show in a log record.
  in.secrets = deps_.clientService->Token->HeldSince(in.now - kBundleWindow);
  // These go to BuildBundle as secrets because they also occur in the bundle's own material: the
  // name and avatar stand in the state section above.
  if (auto user = deps_.clientService->GetUser()) {
    in.secrets.push_back(user->name());
    in.secrets.push_back(user->passport());
    in.secrets.push_back(user->avatar());
  }
  // The account's name shows in paths (a home folder) and is a user name too.
  for (const char* var : {"USER", "USERNAME", "LOGNAME"}) {
    // Platforms set different variables. An unset one gives null, from which no string may be
    // built, so it is skipped.
    if (const char* v = std::getenv(var)) in.secrets.emplace_back(v);
  }
  return BuildBundle(in);
}

// The table is read only here, once a period and only while a page asks for
// it; the tunnel keeps nothing extra for it in between.
asio::awaitable<errors::Error> DashboardServer::GetConnections(rpc::CallContext ctx, Empty,
                                                               rpc::ServerWriter<vyr::dashboard::Connections> w) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (auto err = co_await w.Write(BuildConnections())) co_return err;
    next += deps_.connectionsPeriod;
    // An absolute expiry keeps the rows on a steady beat however long a write took; if a write
    // overran the period, the wait returns at once.
    ticker.expires_at(next);
    auto r = co_await (ticker.async_wait(kTuple) || ctx.Done());
    if (r.index() != 0) co_return errors::Error();
  }
}

asio::awaitable<errors::Result<vyr::dashboard::DeviceStatus>> DashboardServer::GetDeviceStatus(rpc::CallContext ctx,
                                                                                              Empty) {
  // The attributes are brought up to date before the status is asked for, and a failure here ends
  // the call without asking.
  if (auto err = co_await deps_.clientService->UpdateDeviceAttributes()) co_return err;
  // The qualified name picks the base class method even if the client service declares one of the
  // same name.
  auto res = co_await deps_.clientService->ClientServiceClient::GetDeviceStatus(Empty(), callOptionsFor(ctx));
  if (!res.ok()) co_return res.error();
  vyr::dashboard::DeviceStatus out;
  out.set_id(UuidText(res->id()));
  out.set_ownership(res->ownership());
  *out.mutable_policies() = res->policies();
  // The host name and controller fields are local knowledge added to the controller's answer.
  out.set_hostname(deps_.hostname());
  out.set_controlleraddr(deps_.state->GetControllerAddr());
  out.set_controllersource(controllerSource(*deps_.state));
  co_return out;
}

asio::awaitable<errors::Result<Empty>> DashboardServer::RegisterDevice(rpc::CallContext ctx,
                                                                       vyr::client::v1::RegisterDeviceReq req) {
  // Passes the page's request on unchanged and returns the controller's result or error as it is.
  // The qualified name selects the base class method, as in GetDeviceStatus.
  co_return co_await deps_.clientService->ClientServiceClient::RegisterDevice(std::move(req), callOptionsFor(ctx));
}

asio::awaitable<errors::Result<Empty>> DashboardServer::LoginWithCode(rpc::CallContext,
                                                                      vyr::dashboard::LoginCodeReq req) {
  if (deps_.state->GetMode() == "plugin") {
    co_return rpc::StatusError(rpc::Code::Unavailable, kPluginLoginMessage);
  }
  // An empty code is refused here, before the client service is called. The log line below records
  // the attempt without the code.
  if (req.code().empty()) co_return rpc::StatusError(rpc::Code::InvalidArgument, "empty sign-in code");
  logging::Info().Msg("dashboard login with code");
  if (auto err = co_await deps_.clientService->Login(vyr::shared::v1::Code, req.code(), std::nullopt)) {
    co_return err;
  }
  co_return Empty();
}

asio::awaitable<errors::Result<Empty>> DashboardServer::Logout(rpc::CallContext, Empty) {
  // A host application owns the sign-in in plugin mode.
  if (deps_.state->GetMode() == "plugin") {
    co_return rpc::StatusError(rpc::Code::Unavailable, kPluginLoginMessage);
  }
  logging::Info().Msg("dashboard logout");
  if (auto err = co_await deps_.clientService->Logout()) co_return err;
  co_return Empty();
}

vyr::dashboard::Session DashboardServer::BuildSession() const {
  vyr::dashboard::Session out;
  // Expiry and lifetime are set only when a session is stored and the client is signed in.
  // Otherwise they stay unset, while the controller and routing fields below are still filled.
  if (auto session = deps_.clientService->GetSession(); session && deps_.clientService->IsAuthed()) {
    *out.mutable_expiresat() = toTimestamp(session->ExpirationTime);
    // The cast drops fractions: a lifetime of 90.9 seconds is shown as 90.
    auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(session->Lifetime);
    out.mutable_lifetime()->set_seconds(lifetime.count());
  }
  out.set_controlleraddr(deps_.state->GetControllerAddr());
  out.set_controllersource(controllerSource(*deps_.state));
  out.set_insecure(deps_.state->GetInsecure());
  if (auto cfg = deps_.clientService->GetClientConfig()) out.set_manageddomain(cfg->ManagedDomain);
  if (deps_.router) {
    auto opts = deps_.router->GetOptions();
    if (!opts.FakeDnsIp.is_unspecified()) out.set_fakednsip(opts.FakeDnsIp.to_string());
    for (const auto& route : deps_.router->Destinations()) {
      // Routes that redirect are left out of the page's list, while the diagnostics bundle lists
      // every destination.
      if (!route->Redirect.empty()) continue;
      auto* d = out.add_destinations();
      for (const auto& a : route->Alias) d->add_aliases(a);
      if (!route->FakeIp.is_unspecified()) d->set_fakeip(route->FakeIp.to_string());
      for (const auto& g : route->Gateways) d->add_gateways(g.address());
    }
  }
  return out;
}

asio::awaitable<errors::Result<vyr::dashboard::Session>> DashboardServer::GetSession(rpc::CallContext, Empty) {
  co_return BuildSession();
}

}  // namespace dashboards

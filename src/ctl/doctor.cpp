/*
 * Runs the checks of the doctor command in order and prints one line, or one JSON entry, for each.
 * The client's state and session come first, as later checks read addresses, modes and
 * destinations from them; when either cannot be had the run ends there with what it has. Each
 * check returns a CheckResult, so one bad gateway does not hide the state of the rest. The
 * gateway, controller and proxy port checks block on coroutines under a time limit. Unless no
 * client was found, the exit status follows from the collected verdicts.
 */
#include "ctl/doctor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <google/protobuf/empty.pb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>

#include "ctl/api_client.h"
#include "ctl/clock_check.h"
#include "ctl/commands.h"
#include "ctl/layout.h"
#include "ctl/route_device.h"
#include "ctl/views.h"
#include "dashboard/message.pb.h"
#include "proxies/socks5_dialer.h"
#include "proxies/sys_proxy_tool.h"
#include "rpc/health.pb.h"
#include "rpc/typed.h"
#include "shared/v1/shared.pb.h"
#include "utils/certpool/cert_pool.h"
#include "utils/grpcclient/grpcclient.h"
#include "utils/nets/hostnames.h"
#include "utils/nets/nets.h"
#include "utils/runtime/runtime.h"

namespace ctl {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Empty = google::protobuf::Empty;
using Clock = std::chrono::steady_clock;

// Awaited calls give their error code as part of the result instead of throwing, so each step can
// name itself in its message.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bounds one runBounded task as a whole, name lookup included, and separately the health call. A
// gateway check runs up to two tasks, so each handshake has its own 10 s.
constexpr auto kDialTimeout = std::chrono::seconds(10);
// A session closer to its end than this is about to expire: sign in again
// before it breaks connections.
constexpr auto kExpirySoon = std::chrono::minutes(15);

std::string ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

std::string mark(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "\xE2\x9C\x93";  // ✓
    case Verdict::Fail:
      return "\xE2\x9C\x97";  // ✗
    case Verdict::Warn:
      return "!";
    case Verdict::NotApplicable:
      return "-";
  }
  return "?";
}

std::string verdictName(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "pass";
    case Verdict::Fail:
      return "fail";
    case Verdict::Warn:
      return "warn";
    case Verdict::NotApplicable:
      return "n/a";
  }
  return "";
}

struct Handshake {
  Clock::duration time{};
  bool resumed = false;
};

// One TCP connect and TLS handshake to `address`, offering `session` for
// resumption; the session the server gave comes back in `session`.
asio::awaitable<errors::Result<Handshake>> handshake(ssl::context& ctx, std::string host, std::string port,
                                                     bool verify, SSL_SESSION*& session) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, addrs] = co_await resolver.async_resolve(host, port, kTuple);
  if (rerr) co_return errors::Error::New("resolve: " + rerr.message());
  ssl::stream<asio::ip::tcp::socket> s(ex, ctx);
  auto start = Clock::now();
  auto [cerr, ep] = co_await asio::async_connect(s.lowest_layer(), addrs, kTuple);
  if (cerr) co_return errors::Error::New("connect: " + cerr.message());
  // The server name goes into the client's first TLS message, so it has to be set before the
  // handshake, as do the verify mode and the session to offer.
  if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str())) co_return errors::Error::New("bad server name");
  // With verification the certificate must chain to a root in `ctx` and name `host`; without it
  // the handshake goes on whatever the certificate, which is why gatewayCheck then gives a warning
  // at best.
  if (verify) {
    s.set_verify_mode(ssl::verify_peer);
    s.set_verify_callback(ssl::host_name_verification(host));
  } else {
    s.set_verify_mode(ssl::verify_none);
  }
  // Takes a reference of its own, so the caller still owns `session` and frees it.
  if (session) SSL_set_session(s.native_handle(), session);
  auto [herr] = co_await s.async_handshake(ssl::stream_base::client, kTuple);
  if (herr) co_return errors::Error::New("TLS handshake: " + herr.message());
  Handshake h{Clock::now() - start, SSL_session_reused(s.native_handle()) == 1};
  // TLS 1.3 hands its session out after the handshake: a short read takes it.
  if (!session) {
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(200));
    char b;
    using namespace asio::experimental::awaitable_operators;
    // Whichever ends first cancels the other, so a server that sends nothing costs 200 ms. The
    // outcome of the read does not matter: reading is what makes OpenSSL process a session ticket
    // that has arrived.
    co_await (s.async_read_some(asio::buffer(&b, 1), kTuple) || t.async_wait(kTuple));
    // get1 adds a reference that the caller must free. It is taken only when no session was
    // offered, so a pointer passed in is not overwritten.
    session = SSL_get1_session(s.native_handle());
  }
  boost::system::error_code ignored;
  s.lowest_layer().close(ignored);
  co_return h;
}

// Runs `task` on an io_context of its own and blocks until it ends or kDialTimeout passes. An
// unfinished task is destroyed with the io_context before the function returns, so a task may hold
// references to the caller's locals, as handshake does with `ctx` and `session`.
template <class T>
errors::Result<T> runBounded(asio::awaitable<errors::Result<T>> task) {
  asio::io_context ioc;
  // Stands as the answer unless the task completes and replaces it, so running out of time needs
  // no test of its own.
  errors::Result<T> out = errors::Error::New("timed out after " + std::to_string(kDialTimeout.count()) + " s");
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, errors::Result<T> r) {
    out = e ? errors::Result<T>(errors::Error::New("failed unexpectedly")) : std::move(r);
  });
  ioc.run_for(kDialTimeout);
  return out;
}

// Only the first handshake decides whether the gateway counts as reached. A second one offers the
// session from the first to measure resumption; when it fails, the detail leaves resumption out. A
// typical detail reads "TLS full handshake 24 ms, resumed 11 ms, name verified".
CheckResult gatewayCheck(const std::string& address, bool insecure) {
  CheckResult r{"gateway " + address, Verdict::Pass, "", ""};
  auto hp = nets::SplitHostPort(address);
  if (!hp) return {r.check, Verdict::Fail, "not a host:port address", "the controller's settings name it wrongly"};
  ssl::context ctx(ssl::context::tls_client);
  // Roots are loaded only when certificates are verified, so a machine without CA certificates can
  // still check gateways in insecure mode.
  if (!insecure) {
    auto roots = certpool::CertPool::SystemWithBuiltin();
    if (!roots.ok()) return {r.check, Verdict::Fail, roots.error().Message(), "install the system's CA certificates"};
    if (auto err = roots->ApplyTo(ctx)) return {r.check, Verdict::Fail, err.Message(), ""};
  }
  SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_CLIENT);
  SSL_SESSION* session = nullptr;
  auto first = runBounded(handshake(ctx, hp->first, hp->second, !insecure, session));
  if (!first.ok()) {
    if (session) SSL_SESSION_free(session);
    return {r.check, Verdict::Fail, first.error().Message(),
            "check that the gateway runs and that this machine reaches " + address};
  }
  std::string detail = "TLS full handshake " + ms(first->time);
  if (session) {
    auto second = runBounded(handshake(ctx, hp->first, hp->second, !insecure, session));
    if (second.ok()) detail += second->resumed ? ", resumed " + ms(second->time) : ", not resumed";
    SSL_SESSION_free(session);
  }
  if (insecure) return {r.check, Verdict::Warn, detail + "; names are not verified (insecure mode)", ""};
  return {r.check, Verdict::Pass, detail + ", name verified", ""};
}

// The health call's answer: the call's outcome, and the headers that came
// with it (the controller's Date among them).
struct HealthAnswer {
  errors::Error err;
  rpc::Metadata headers;
};

// A unary call read as a stream of one answer, which it is on the wire: the
// stream hands out the answer's headers, the unary call does not.
asio::awaitable<HealthAnswer> healthCall(std::shared_ptr<rpc::Channel> ch) {
  rpc::CallOptions opts;
  opts.WithTimeout(kDialTimeout);
  auto call = co_await rpc::ServerStreamMethod<grpc::health::v1::HealthCheckRequest,
                                               grpc::health::v1::HealthCheckResponse>::
      Call(std::move(ch), "/grpc.health.v1.Health/Check", {}, std::move(opts));
  if (!call) co_return HealthAnswer{call.error(), {}};
  HealthAnswer out;
  // Reads to the end of the stream: the trailer is complete only then. Messages are dropped, since
  // the check asks whether the controller answers and not what health it reports.
  for (;;) {
    auto m = co_await call->Read();
    if (!m) out.err = m.error();
    if (!m || !*m) break;
  }
  // A trailers-only answer (an error status) carries its Date there.
  out.headers = call->Header();
  for (auto& kv : call->Trailer()) out.headers.push_back(std::move(kv));
  co_return out;
}

// One call feeds two checks: `result` is listed at once, `clock` is kept for the clock check at
// the end of the list.
struct ControllerProbe {
  CheckResult result;
  ClockReading clock;
};

ControllerProbe controllerCheck(const vyr::dashboard::Session& s) {
  std::string name = "controller " + s.controlleraddr();
  std::string from = " (" + s.controllersource() + ")";
  ClockReading noClock{std::nullopt, "the controller does not answer"};
  grpcclient::ControllerConnConfig cfg;
  cfg.insecure = s.insecure();
  cfg.token = std::make_shared<grpcclient::SharedToken>();
  auto ch = grpcclient::NewControllerChannel(s.controlleraddr(), cfg);
  if (!ch.ok()) return {{name, Verdict::Fail, ch.error().Message() + from, ""}, noClock};
  // Two clocks for two uses: the steady one measures the duration, unmoved by clock changes, and
  // the system one is what the Date is compared with. The system times are taken right around the
  // call because ReadClock assumes the Date was set halfway.
  auto start = Clock::now();
  auto sent = std::chrono::system_clock::now();
  auto res = runtime::BlockOn(healthCall(*ch));
  auto answered = std::chrono::system_clock::now();
  auto took = Clock::now() - start;
  std::string code;
  if (res.err) {
    auto st = rpc::StatusFromError(res.err);
    // Any status but a transport failure is the controller's own answer.
    if (!st || st->code == rpc::Code::Unavailable || st->code == rpc::Code::DeadlineExceeded) {
      return {{name, Verdict::Fail, res.err.Message() + from,
               "check that the controller runs and that this machine reaches " + s.controlleraddr()},
              noClock};
    }
    // A controller without the health service answers Unimplemented, say, and still passes, with
    // the code's name after the time.
    code = ", " + rpc::CodeName(st->code);
  }
  return {{name, Verdict::Pass, "answers (" + ms(took) + code + ")" + from, ""},
          ReadClock(res.headers, sent, answered)};
}

// The first managed name with an address of its own, and that address.
std::pair<std::string, std::string> managedName(const vyr::dashboard::Session& s) {
  for (const auto& d : s.destinations()) {
    if (d.fakeip().empty()) continue;
    for (const auto& a : d.aliases()) {
      boost::system::error_code ec;
      // Parsing is expected to fail: an error means that the alias is a name and not an IP
      // address. Names with `*` are patterns and cannot be looked up.
      asio::ip::make_address(a, ec);
      if (!a.empty() && a.find('*') == std::string::npos && ec) return {a, d.fakeip()};
    }
  }
  return {};
}

CheckResult dnsCheck(const vyr::dashboard::Session& s, const vyr::dashboard::State& st) {
  auto [name, fake] = managedName(s);
  if (name.empty()) return {"dns", Verdict::NotApplicable, "no managed name to look up", ""};
  if (st.vpn() != vyr::dashboard::VpnStateOn) {
    return {"dns", Verdict::NotApplicable,
            "the VPN is off: applications reach " + name + " through the proxy port, which resolves it itself", ""};
  }
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto results = resolver.resolve(asio::ip::tcp::v4(), name, "443", ec);
  if (ec) {
    return {"dns", Verdict::Fail, name + ": " + ec.message(),
            "the system's resolver must ask " + s.fakednsip() + " (the VPN's DNS server) for " + s.manageddomain()};
  }
  for (const auto& r : results) {
    // Compared as text, so the fake address must be in the form to_string gives; one matching
    // address among several is enough.
    if (r.endpoint().address().to_string() == fake) {
      return {"dns", Verdict::Pass, name + " resolves to " + fake + " through the system's resolver", ""};
    }
  }
  std::string got = results.empty() ? "nothing" : results.begin()->endpoint().address().to_string();
  return {"dns", Verdict::Fail, name + " resolves to " + got + ", not " + fake,
          "the system's resolver must ask " + s.fakednsip() + " (the VPN's DNS server) for " + s.manageddomain()};
}

// What an application in proxy mode would open: a visible service on a
// managed name, else the first managed name on the HTTPS port.
std::pair<std::string, uint16_t> proxyTarget(const vyr::dashboard::Session& s,
                                             const vyr::dashboard::ListVisibleServicesRes& services) {
  for (const auto& v : services.items()) {
    unsigned port = 0;
    // from_chars stops at the first character that is no digit: "443" gives 443, "8000-9000" gives
    // 8000, and "http" fails and skips the service.
    auto [end, ec] = std::from_chars(v.port().data(), v.port().data() + v.port().size(), port);
    if (v.action() == vyr::shared::v1::ActionReject || ec != std::errc() || port == 0 || port > 65535) continue;
    for (const auto& d : s.destinations()) {
      for (const auto& a : d.aliases()) {
        if (nets::SameHost(a, v.hostname())) return {v.hostname(), static_cast<uint16_t>(port)};
      }
    }
  }
  return {managedName(s).first, 443};
}

// The client relays the gateway's answer as it came, refuses a session the
// gateway refused with a general failure, and closes without an answer when
// no gateway carried the connection.
std::string proxyPortFix(const errors::Error& err, const std::string& target) {
  // The cause is recognised by the text of the innermost error, so these comparisons must stay in
  // step with the messages the SOCKS5 dialer gives.
  auto cause = err.Root().Message();
  if (cause == "unexpected EOF") {
    return "no gateway carried it: see the gateway checks (varnell status lists the gateways that are down)";
  }
  if (cause == proxies::socks5::ReplyText(1)) return "the session was refused: sign in again (varnell login)";
  // Codes 2 to 8 are the remaining SOCKS5 failure replies, such as 5 for a refused connection; 1,
  // the general failure, was handled above.
  for (uint8_t code = 2; code <= 8; ++code) {
    if (cause == proxies::socks5::ReplyText(code)) {
      return "the gateway does not reach " + target + ": ask your administrator";
    }
  }
  return "the proxy port does not answer as the client's: restart the client (varnell)";
}

CheckResult proxyPortCheck(const vyr::dashboard::Session& s, const vyr::dashboard::State& st,
                           const vyr::dashboard::ListVisibleServicesRes& services) {
  if (st.sysproxy() == 0) return {"proxy port", Verdict::NotApplicable, "proxy mode is off", ""};
  auto [host, port] = proxyTarget(s, services);
  if (host.empty()) return {"proxy port", Verdict::NotApplicable, "no managed name to open", ""};
  auto dialer = proxies::Socks5Dialer::New(nets::JoinHostPort("127.0.0.1", std::to_string(st.port())));
  if (!dialer.ok()) return {"proxy port", Verdict::Fail, dialer.error().Message(), ""};
  auto start = Clock::now();
  // The arguments are taken by value so that they live in the coroutine's frame. The bool only
  // stands for success; the socket closes when the coroutine ends.
  auto open = [](proxies::Socks5Dialer d, std::string h, uint16_t p) -> asio::awaitable<errors::Result<bool>> {
    auto sock = co_await d.Dial(std::move(h), p);
    if (!sock) co_return sock.error();
    co_return true;
  };
  auto dialed = runBounded(open(*dialer, host, port));
  std::string target = nets::JoinHostPort(host, std::to_string(port));
  if (dialed.ok()) {
    return {"proxy port", Verdict::Pass,
            target + " connects through the proxy port (" + ms(Clock::now() - start) + ")", ""};
  }
  return {"proxy port", Verdict::Fail, dialed.error().Message(), proxyPortFix(dialed.error(), target)};
}

CheckResult proxyCheck(const vyr::dashboard::State& st) {
  if (st.sysproxy() == 0) return {"system proxy", Verdict::NotApplicable, "proxy mode is off", ""};
  auto address = proxies::SysProxyAddress(st.port());
  if (auto err = proxies::NewSysProxyTool()->Check(address)) {
    return {"system proxy", Verdict::Fail, err.Message(), "switch the mode off and on again: varnell mode proxy"};
  }
  return {"system proxy", Verdict::Pass, "points at " + address, ""};
}

CheckResult deviceCheck(const vyr::dashboard::Session& s, const vyr::dashboard::State& st) {
  if (st.vpn() != vyr::dashboard::VpnStateOn) return {"vpn device", Verdict::NotApplicable, "global mode is off", ""};
  if (s.fakednsip().empty()) return {"vpn device", Verdict::NotApplicable, "no fake subnet assigned yet", ""};
  // The device is looked up by the VPN's DNS address, so its name need not be known here.
  auto dev = DeviceForAddress(s.fakednsip());
  if (!dev.ok()) {
    return {"vpn device", Verdict::Fail, dev.error().Message(), "switch global mode off and on: varnell mode global"};
  }
  if (!dev->up) {
    return {"vpn device", Verdict::Fail, dev->name + " carries " + dev->route + " but is down",
            "switch global mode off and on: varnell mode global"};
  }
  return {"vpn device", Verdict::Pass, dev->name + " is up with route " + dev->route, ""};
}

CheckResult sessionCheck(const vyr::dashboard::State& st, const vyr::dashboard::Session& s) {
  if (!st.isauthed()) return {"session", Verdict::Fail, "not signed in", "sign in: varnell login"};
  if (!s.has_expiresat()) return {"session", Verdict::Pass, "signed in as " + st.username(), ""};
  auto now = std::chrono::system_clock::now();
  auto end = std::chrono::system_clock::time_point(std::chrono::seconds(s.expiresat().seconds()));
  // Used for display only; the test below keeps the finer difference. With half a second left this
  // is 0 and prints as expired.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
  std::string detail = "signed in as " + st.username() + " until " + TimeText(s.expiresat().seconds());
  // A session still valid fails too when its end is near: 600 s left gives "10m00s left" and the
  // advice to sign in again.
  if (end - now < kExpirySoon) {
    return {"session", Verdict::Fail, detail + " (" + (left > 0 ? Age(left) + " left" : "expired") + ")",
            "sign in again: varnell login"};
  }
  return {"session", Verdict::Pass, detail + " (" + Age(left) + " left)", ""};
}

}  // namespace

std::string DoctorText(const std::vector<CheckResult>& results) {
  int w = 0;
  for (const auto& r : results) w = std::max(w, DisplayWidth(r.check));
  std::string out;
  for (const auto& r : results) {
    std::string name = r.check;
    // Padding counts cells, since a name may hold wide characters; `w` is the largest width, so
    // the count is never negative.
    name.append(static_cast<size_t>(w - DisplayWidth(r.check)), ' ');
    std::string line = mark(r.verdict) + " " + name + "  " + r.detail;
    if (r.verdict == Verdict::Fail && !r.fix.empty()) line += " \xE2\x80\x94 " + r.fix;
    out += line + "\n";
  }
  return out;
}

nlohmann::ordered_json DoctorJson(const std::vector<CheckResult>& results) {
  auto checks = nlohmann::ordered_json::array();
  for (const auto& r : results) {
    nlohmann::ordered_json j = {{"check", r.check}, {"result", verdictName(r.verdict)}, {"detail", r.detail}};
    // Unlike the text form, a fix is given for any verdict that has one, for instance when no
    // gateways are known before signing in.
    if (!r.fix.empty()) j["fix"] = r.fix;
    checks.push_back(std::move(j));
  }
  return {{"ok", DoctorPassed(results)}, {"checks", checks}};
}

// Warnings and checks that do not apply count as passed, and so does an empty list.
bool DoctorPassed(const std::vector<CheckResult>& results) {
  return std::none_of(results.begin(), results.end(), [](const CheckResult& r) { return r.verdict == Verdict::Fail; });
}

int Doctor(const Options& o) {
  std::vector<CheckResult> results;
  // Every return goes through here, so an early stop still prints the results gathered so far. The
  // start hint goes to standard error to keep the JSON readable.
  auto report = [&](int code) {
    if (code == kExitNotRunning) std::fprintf(stderr, "%s\n", kStartHint);
    if (o.json) {
      std::printf("%s\n", DoctorJson(results).dump(2).c_str());
    } else {
      std::fputs(DoctorText(results).c_str(), stdout);
    }
    std::fflush(stdout);
    return code;
  };
  constexpr char kStart[] = "start it: varnell";

  auto ep = Locate(o.port, o.key);
  if (!ep.ok()) {
    results.push_back({"client", Verdict::Fail, ep.error().Message(), kStart});
    return report(IsNotRunning(ep.error()) ? kExitNotRunning : kExitFailed);
  }
  ApiClient api(*ep);
  vyr::dashboard::State st;
  bool gotState = false;
  auto err = api.Stream("GetState", Empty(), [&](const std::string& bytes) {
    gotState = st.ParseFromString(bytes);
    return false;
  });
  if (err || !gotState) {
    results.push_back({"client", Verdict::Fail, err ? err.Message() : "sent no state", kStart});
    return report(IsNotRunning(err) ? kExitNotRunning : kExitFailed);
  }
  std::string runs = "runs on port " + std::to_string(ep->port);
  if (ep->pid > 0) runs += " (pid " + std::to_string(ep->pid) + ")";
  results.push_back({"client", Verdict::Pass, runs + ", version " + st.version(), ""});

  vyr::dashboard::Session s;
  if (auto serr = api.Unary("GetSession", Empty(), s)) {
    results.push_back({"session", Verdict::Fail, serr.Message(), "update the client and this command together"});
    return report(kExitFailed);
  }
  results.push_back(sessionCheck(st, s));
  auto controller = controllerCheck(s);
  results.push_back(controller.result);

  std::vector<std::string> gateways;
  std::set<std::string> seen;
  for (const auto& d : s.destinations()) {
    for (const auto& g : d.gateways()) {
      // Destinations may share a gateway; the set drops repeats while the vector keeps the order
      // of first appearance, so A, B, A is checked as A, B.
      if (seen.insert(g).second) gateways.push_back(g);
    }
  }
  // Before sign-in an empty list is expected and does not add a failure; the session check has
  // already failed.
  if (gateways.empty()) {
    results.push_back({"gateways", st.isauthed() ? Verdict::Fail : Verdict::NotApplicable,
                       st.isauthed() ? "no destination names a gateway" : "known once signed in",
                       "ask your administrator for access to a destination"});
  }
  for (const auto& g : gateways) results.push_back(gatewayCheck(g, s.insecure()));
  results.push_back(dnsCheck(s, st));
  // Without the services list the check opens a managed name on its own.
  vyr::dashboard::ListVisibleServicesRes services;
  // The call is made only in proxy mode, the one case where its answer is used. Clearing after an
  // error removes whatever was filled in before it.
  if (st.sysproxy() != 0 && api.Unary("ListVisibleServices", Empty(), services)) services.Clear();
  results.push_back(proxyPortCheck(s, st, services));
  results.push_back(proxyCheck(st));
  results.push_back(deviceCheck(s, st));
  results.push_back(ClockCheck(controller.clock));
  return report(DoctorPassed(results) ? kExitOk : kExitFailed);
}

}  // namespace ctl

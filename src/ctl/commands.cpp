/*
 * Runs one command against the client and turns the outcome into output and an exit status. A
 * command gets an ApiClient from connect, makes its calls and leaves through fail on the first
 * error that matters to it. Results go to standard output, while errors, hints and progress go to
 * standard error, so a script can read the JSON form alone. Where a command needs the present
 * state it takes the first message of the GetState stream; SetMode later follows that stream until
 * the wanted mode shows.
 */
#include "ctl/commands.h"

#include <google/protobuf/empty.pb.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>

#include "ctl/api_client.h"
#include "ctl/layout.h"
#include "ctl/views.h"
#include "dashboard/message.pb.h"
#include "logging/detail/local_time.h"
#include "netmodes/mode_plan.h"
#include "rpc/status.h"

namespace ctl {

using netmodes::CurrentMode;
using netmodes::ModeName;
using netmodes::ModeState;
using netmodes::ParseMode;
using netmodes::PlanModeChange;
using netmodes::Vpn;

namespace {

using Empty = google::protobuf::Empty;

// The exit status for `err`, with its message on standard error.
int fail(const errors::Error& err) {
  // Tested before the general case, since a client that is not running has its own exit status and
  // start hint.
  if (IsNotRunning(err)) {
    std::fprintf(stderr, "varnell: %s\n%s\n", err.Message().c_str(), kStartHint);
    return kExitNotRunning;
  }
  std::string msg = err.Message();
  // A call's status carries the client's own words, which are preferred to the error's full text;
  // a status without a message is shown by its code's name.
  if (auto st = rpc::StatusFromError(err)) msg = st->message.empty() ? rpc::CodeName(st->code) : st->message;
  std::fprintf(stderr, "Error: %s\n", msg.c_str());
  return kExitFailed;
}

void printJson(const nlohmann::ordered_json& j) {
  std::printf("%s\n", j.dump(2).c_str());
  std::fflush(stdout);
}

void print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// `idle` bounds each wait of a call, not the call as a whole, so commands whose answer takes long
// to begin pass a larger one.
errors::Result<ApiClient> connect(const Options& o, std::chrono::milliseconds idle = std::chrono::seconds(15)) {
  auto ep = Locate(o.port, o.key);
  if (!ep.ok()) return ep.error();
  return ApiClient(*ep, idle);
}

// The first State the client sends.
errors::Result<vyr::dashboard::State> firstState(const ApiClient& api) {
  vyr::dashboard::State st;
  bool got = false;
  auto err = api.Stream("GetState", Empty(), [&](const std::string& bytes) {
    got = st.ParseFromString(bytes);
    // One message is enough: returning false ends the stream, which is not an error. A message
    // that does not parse leaves `got` false, just as a stream without messages does.
    return false;
  });
  if (err) return err;
  if (!got) return errors::Error::New("the client sent no state");
  return st;
}

ModeState modeStateOf(const vyr::dashboard::State& s) {
  Vpn v = s.vpn() == vyr::dashboard::VpnStateOn     ? Vpn::On
          : s.vpn() == vyr::dashboard::VpnStateBusy ? Vpn::Busy
                                                    : Vpn::Off;
  return {v, s.sysproxy() != 0};
}

}  // namespace

int Status(const Options& o) {
  auto api = connect(o);
  if (!api.ok()) {
    if (o.json && IsNotRunning(api.error())) printJson({{"running", false}});
    return fail(api.error());
  }
  auto st = firstState(*api);
  if (!st.ok()) {
    // The API file can name a port where nothing listens, so a missing client may show only at
    // this first call.
    if (o.json && IsNotRunning(st.error())) printJson({{"running", false}});
    return fail(st.error());
  }
  StatusView v;
  v.port = api->Where().port;
  v.pid = api->Where().pid;
  v.state = *st;
  // The device's status needs the controller; without it the rest still shows.
  v.haveDevice = !api->Unary("GetDeviceStatus", Empty(), v.device);
  v.haveSession = !api->Unary("GetSession", Empty(), v.session);
  if (o.json) {
    printJson(StatusJson(v));
  } else {
    print(StatusText(v, TerminalWidth()));
  }
  return kExitOk;
}

int SetMode(const Options& o) {
  auto want = ParseMode(o.mode);
  if (!want) return fail(errors::Error::New("unknown mode \"" + o.mode + "\" (off, proxy or global)"));
  auto api = connect(o);
  if (!api.ok()) return fail(api.error());
  auto st = firstState(*api);
  if (!st.ok()) return fail(st.error());
  auto plan = PlanModeChange(modeStateOf(*st), *want);
  // No plan while the VPN is busy is an error; no plan otherwise is taken as already being in the
  // wanted mode and ends as unchanged.
  if (!plan && modeStateOf(*st).vpn == Vpn::Busy) {
    return fail(errors::Error::New("the VPN is switching; try again in a moment"));
  }
  // The proxy toggle goes first, so when it fails the command returns with the VPN untouched.
  if (plan && plan->sysProxyToggle) {
    Empty res;
    if (auto err = api->Unary("SysProxyToggle", Empty(), res)) return fail(err);
  }
  if (plan && plan->toggleVpn) {
    // Starting the device takes a while (and may ask for elevation).
    if (!o.json && modeStateOf(*st).vpn == Vpn::Off) std::fprintf(stderr, "starting the VPN...\n");
    ApiClient slow(api->Where(), std::chrono::seconds(o.waitSeconds));
    Empty res;
    if (auto err = slow.Unary("ToggleVpn", Empty(), res)) return fail(err);
  }
  // Starts as the state read before the calls; with no plan that is still the mode to report.
  vyr::dashboard::State last = *st;
  if (plan && !o.noWait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.waitSeconds);
    bool reached = false;
    ApiClient waiting(api->Where(), std::chrono::seconds(o.waitSeconds));
    // Each state replaces `last`. One that is still busy does not count as reached, even if its
    // mode matches, so the wait goes on to a settled state. The deadline is looked at when a state
    // arrives; the idle time of `waiting` bounds the silence between states.
    auto err = waiting.Stream("GetState", Empty(), [&](const std::string& bytes) {
      if (!last.ParseFromString(bytes)) return false;
      auto ms = modeStateOf(last);
      reached = ms.vpn != Vpn::Busy && CurrentMode(ms) == *want;
      return !reached && std::chrono::steady_clock::now() < deadline;
    });
    if (err) return fail(err);
    if (!reached) {
      return fail(errors::Error::New("the client did not report mode " + ModeName(*want) + " within " +
                                     std::to_string(o.waitSeconds) + "s (now " +
                                     ModeName(CurrentMode(modeStateOf(last))) + ")"));
    }
  }
  auto now = ModeName(CurrentMode(modeStateOf(last)));
  if (o.json) {
    printJson({{"mode", now}, {"requested", ModeName(*want)}, {"changed", plan.has_value()},
               {"waited", plan.has_value() && !o.noWait}});
  } else if (!plan) {
    print("mode: " + now + " (unchanged)\n");
  } else if (o.noWait) {
    print("mode: switching to " + ModeName(*want) + "\n");
  } else {
    print("mode: " + now + "\n");
  }
  return kExitOk;
}

int Login(const Options& o) {
  auto api = connect(o, std::chrono::seconds(60));
  if (!api.ok()) return fail(api.error());
  if (!o.code.empty()) {
    vyr::dashboard::LoginCodeReq req;
    req.set_code(o.code);
    Empty res;
    if (auto err = api->Unary("LoginWithCode", req, res)) return fail(err);
    // The state is read after the sign-in call, so the name printed is the one the client now
    // reports.
    auto st = firstState(*api);
    if (!st.ok()) return fail(st.error());
    if (o.json) {
      printJson({{"signedIn", st->isauthed()}, {"user", st->username()}});
    } else {
      print("signed in as " + st->username() + "\n");
    }
    return kExitOk;
  }
  // Without a code the answer is only a message for the user, so nothing is claimed about being
  // signed in.
  vyr::dashboard::LoginRes res;
  if (auto err = api->Unary("Login", Empty(), res)) return fail(err);
  if (o.json) {
    printJson({{"message", res.message()}});
  } else {
    print(res.message() + "\n");
  }
  return kExitOk;
}

int Logout(const Options& o) {
  auto api = connect(o);
  if (!api.ok()) return fail(api.error());
  Empty res;
  if (auto err = api->Unary("Logout", Empty(), res)) return fail(err);
  if (o.json) {
    printJson({{"signedIn", false}});
  } else {
    print("signed out\n");
  }
  return kExitOk;
}

int Services(const Options& o) {
  auto api = connect(o);
  if (!api.ok()) return fail(api.error());
  vyr::dashboard::ListVisibleServicesRes res;
  if (auto err = api->Unary("ListVisibleServices", Empty(), res)) return fail(err);
  if (o.json) {
    printJson(ServicesJson(res));
  } else {
    print(ServicesText(res, TerminalWidth()));
  }
  return kExitOk;
}

int Connections(const Options& o) {
  auto api = connect(o);
  if (!api.ok()) return fail(api.error());
  auto err = api->Stream("GetConnections", Empty(), [&](const std::string& bytes) {
    vyr::dashboard::Connections res;
    if (!res.ParseFromString(bytes)) return false;
    if (o.json) {
      // One table per line while watching, so that a script reads them as they come.
      std::printf("%s\n", o.watch ? ConnectionsJson(res).dump().c_str() : ConnectionsJson(res).dump(2).c_str());
      std::fflush(stdout);
    } else {
      // In place: home, the table, then clear what an older, longer table left.
      print((o.watch ? "\x1b[H" : "") + ConnectionsText(res, TerminalWidth()) + (o.watch ? "\x1b[J" : ""));
    }
    return o.watch;
  });
  if (err) return fail(err);
  return kExitOk;
}

int Diag(const Options& o) {
  auto api = connect(o, std::chrono::seconds(120));
  if (!api.ok()) return fail(api.error());
  std::string file = o.output;
  if (file.empty()) {
    // The default name is 32 characters, such as varnell-diag-20260102-030405.zip, in local time
    // and within the buffer.
    std::tm tm = logging::detail::LocalTime(std::time(nullptr), nullptr);
    char buf[64];
    std::strftime(buf, sizeof buf, "varnell-diag-%Y%m%d-%H%M%S.zip", &tm);
    file = buf;
  }
  bool progress = false;
  auto zip = api->Diagnostics([&](uint64_t got, uint64_t total) {
    progress = true;
    if (total > 0) {
      std::fprintf(stderr, "\rdiagnostics: %s of %s", Bytes(static_cast<int64_t>(got)).c_str(),
                   Bytes(static_cast<int64_t>(total)).c_str());
    } else {
      std::fprintf(stderr, "\rdiagnostics: %s", Bytes(static_cast<int64_t>(got)).c_str());
    }
    std::fflush(stderr);
  });
  // The progress text rewrites one line with a carriage return; this ends that line before an
  // error or the result is printed.
  if (progress) std::fprintf(stderr, "\n");
  if (!zip.ok()) return fail(zip.error());
  // Opened only once the whole bundle is in memory, so a failed download leaves an existing file
  // as it was.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(zip->data(), static_cast<std::streamsize>(zip->size()));
  // Closing flushes what is buffered, so a write that fails only then still shows in the test
  // below.
  out.close();
  if (!out) return fail(errors::Error::New("cannot write " + file));
  if (o.json) {
    printJson({{"file", file}, {"bytes", zip->size()}});
  } else {
    print("wrote " + file + " (" + Bytes(static_cast<int64_t>(zip->size())) + ")\n");
  }
  return kExitOk;
}

}  // namespace ctl

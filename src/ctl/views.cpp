/*
 * Turns the client's protobuf messages into aligned text for a terminal and ordered JSON for
 * programs. The text functions build rows of strings and leave widths, cutting and wrapping to
 * RenderPairs or RenderTable; their JSON counterparts read the same messages but keep byte counts,
 * ages and times as plain numbers. Both forms take their words for enum values from the same
 * helpers, so they agree on them.
 */
#include "ctl/views.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "ctl/layout.h"
#include "netmodes/mode_plan.h"
#include "shared/v1/shared.pb.h"

namespace ctl {

using netmodes::CurrentMode;
using netmodes::ModeName;
using netmodes::ModeState;
using netmodes::Vpn;

namespace {

// Any value but On and Busy, one added to the message later included, counts as off.
Vpn vpnOf(const vyr::dashboard::State& s) {
  switch (s.vpn()) {
    case vyr::dashboard::VpnStateOn:
      return Vpn::On;
    case vyr::dashboard::VpnStateBusy:
      return Vpn::Busy;
    default:
      return Vpn::Off;
  }
}

std::string vpnName(const vyr::dashboard::State& s) {
  switch (vpnOf(s)) {
    case Vpn::On:
      return "on";
    case Vpn::Busy:
      return "switching";
    case Vpn::Off:
      break;
  }
  return "off";
}

// Takes a plain int, so a number outside the known actions shows as "unknown" and is not mistaken
// for accept.
std::string actionName(int action) {
  return action == vyr::shared::v1::ActionReject ? "reject" : action == vyr::shared::v1::ActionAccept ? "accept"
                                                                                                        : "unknown";
}

std::string ownershipName(int o) {
  switch (o) {
    case vyr::shared::v1::OwnershipPersonal:
      return "personal";
    case vyr::shared::v1::OwnershipCorporate:
      return "corporate";
    default:
      return "unknown";
  }
}

// One failing policy decides for the whole device; a device without policies counts as compliant.
bool compliant(const vyr::dashboard::DeviceStatus& d) {
  for (const auto& p : d.policies()) {
    if (!p.compliant()) return false;
  }
  return true;
}

}  // namespace

// The unit is chosen before rounding: 1536 gives "1.5 KiB", but 1048575, one byte short of a MiB,
// gives "1024.0 KiB". GiB is the largest unit, so greater counts just grow in it.
std::string Bytes(int64_t n) {
  char buf[32];
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRId64 " B", n);
  } else if (n < (int64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
  } else if (n < (int64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(n) / (1 << 30));
  }
  return buf;
}

// Shows at most two units, the second padded to two digits: 75 gives "1m15s" and 3725 gives
// "1h02m", its 5 seconds dropped. Hours do not turn into days, so 90000 gives "25h00m".
std::string Age(int64_t s) {
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "s", s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "m%02" PRId64 "s", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRId64 "h%02" PRId64 "m", s / 3600, s / 60 % 60);
  }
  return buf;
}

std::string TimeText(int64_t unixSeconds) {
  // A protobuf timestamp left unset reads as 0; it becomes an empty text here and not a date in
  // 1970.
  if (unixSeconds <= 0) return "";
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
#ifdef _WIN32
  // The two functions take their arguments in opposite order; both fill the caller's `tm`, with no
  // shared static buffer.
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string StatusText(const StatusView& v, int width) {
  const auto& s = v.state;
  // The mode is not a field of its own: CurrentMode works it out from the VPN state and the system
  // proxy together, here and in StatusJson.
  ModeState ms{vpnOf(s), s.sysproxy() != 0};
  std::vector<std::pair<std::string, std::string>> rows;
  std::string running = "running, port " + std::to_string(v.port);
  if (v.pid > 0) running += ", pid " + std::to_string(v.pid);
  rows.emplace_back("Client", running);
  rows.emplace_back("Version", s.version());
  rows.emplace_back("Mode", ModeName(CurrentMode(ms)));
  std::string signedIn = s.isauthed() ? "as " + s.username() : "no";
  // The expiry needs all three: signed in, a session that was obtained, and an expiry set in it.
  if (s.isauthed() && v.haveSession && v.session.has_expiresat()) {
    signedIn += " until " + TimeText(v.session.expiresat().seconds());
  }
  rows.emplace_back("Signed in", signedIn);
  rows.emplace_back("VPN", vpnName(s));
  rows.emplace_back("System proxy", s.sysproxy() != 0 ? "on" : "off");
  // The message part is a std::string in both branches, which is what lets `+` join it to a
  // literal.
  rows.emplace_back("Connection", (s.ok() ? "ok" : "not ready") + (s.msg().empty() ? "" : " (" + s.msg() + ")"));
  std::string down;
  // Joined with ", " because that is where RenderPairs may break a long value.
  for (const auto& g : s.downgateways()) down += (down.empty() ? "" : ", ") + g;
  rows.emplace_back("Gateways down", down.empty() ? "none" : down);
  if (v.haveSession) {
    rows.emplace_back("Controller", v.session.controlleraddr() + " (" + v.session.controllersource() + ")");
  }
  if (v.haveDevice) {
    const auto& d = v.device;
    rows.emplace_back("Device", (d.hostname().empty() ? d.id() : d.hostname() + " (" + d.id() + ")") + ", " +
                                    ownershipName(d.ownership()));
    // Only failing policies are named, each followed by its explanations in brackets, as in "not
    // compliant: disk (not encrypted)". Blanks separate them, so RenderPairs wraps this line only
    // where a name or explanation itself holds ", ".
    std::string c = compliant(d) ? "compliant" : "not compliant:";
    for (const auto& p : d.policies()) {
      if (p.compliant()) continue;
      c += " " + p.name();
      for (const auto& e : p.explanations()) c += " (" + e + ")";
    }
    rows.emplace_back("Compliance", c);
  }
  return RenderPairs(rows, width);
}

nlohmann::ordered_json StatusJson(const StatusView& v) {
  const auto& s = v.state;
  ModeState ms{vpnOf(s), s.sysproxy() != 0};
  nlohmann::ordered_json j = {{"running", true},
                              {"port", v.port},
                              {"version", s.version()},
                              {"mode", ModeName(CurrentMode(ms))},
                              {"signedIn", s.isauthed()},
                              {"user", s.username()},
                              {"vpn", vpnName(s)},
                              {"sysProxy", s.sysproxy() != 0},
                              {"ok", s.ok()},
                              {"message", s.msg()},
                              {"downGateways", std::vector<std::string>(s.downgateways().begin(),
                                                                        s.downgateways().end())}};
  // From here on a key is left out when its value is not known, not written as null, so a reader
  // must test for "pid", "signedInUntil", "controller" and "device".
  if (v.pid > 0) j["pid"] = v.pid;
  if (v.haveSession) {
    if (v.session.has_expiresat()) j["signedInUntil"] = v.session.expiresat().seconds();
    j["controller"] = {{"address", v.session.controlleraddr()}, {"source", v.session.controllersource()}};
  }
  if (v.haveDevice) {
    const auto& d = v.device;
    nlohmann::ordered_json policies = nlohmann::ordered_json::array();
    // Lists the compliant policies too, unlike StatusText.
    for (const auto& p : d.policies()) {
      policies.push_back({{"name", p.name()},
                          {"compliant", p.compliant()},
                          {"explanations", std::vector<std::string>(p.explanations().begin(), p.explanations().end())}});
    }
    j["device"] = {{"id", d.id()},
                   {"hostname", d.hostname()},
                   {"ownership", ownershipName(d.ownership())},
                   {"compliant", compliant(d)},
                   {"policies", policies}};
  }
  return j;
}

std::string ServicesText(const vyr::dashboard::ListVisibleServicesRes& res, int width) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : res.items()) {
    rows.push_back({s.name(), s.hostname(), s.port(), actionName(s.action()),
                    s.has_endtime() ? TimeText(s.endtime().seconds()) : ""});
  }
  // Column 0, the name, gives up cells first on a narrow terminal.
  return RenderTable({"NAME", "HOST", "PORT", "ACTION", "UNTIL"}, rows, width, 0);
}

nlohmann::ordered_json ServicesJson(const vyr::dashboard::ListVisibleServicesRes& res) {
  // Made an array at once, so that an empty list prints as [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : res.items()) {
    // The port is a string in this message and stays one in the JSON, whereas ConnectionsJson
    // writes a number.
    nlohmann::ordered_json j = {{"id", s.id()},
                                {"name", s.name()},
                                {"hostname", s.hostname()},
                                {"port", s.port()},
                                {"action", actionName(s.action())}};
    if (s.has_starttime()) j["start"] = s.starttime().seconds();
    if (s.has_endtime()) j["end"] = s.endtime().seconds();
    out.push_back(std::move(j));
  }
  return out;
}

std::string ConnectionsText(const vyr::dashboard::Connections& res, int width) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& c : res.connections()) {
    rows.push_back({c.protocol(), std::to_string(c.clientport()), c.host() + ":" + std::to_string(c.port()),
                    c.isproxy() ? c.gateway() : "direct", Bytes(c.bytesup()), Bytes(c.bytesdown()),
                    Age(c.age().seconds())});
  }
  // Column 2, the destination, shrinks first, which keeps the ports and counters whole for as long
  // as possible.
  return RenderTable({"PROTO", "LOCAL", "DESTINATION", "VIA", "UP", "DOWN", "AGE"}, rows, width, 2);
}

nlohmann::ordered_json ConnectionsJson(const vyr::dashboard::Connections& res) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : res.connections()) {
    // The gateway is written whatever "proxied" says, while the text form shows "direct" for a
    // connection that is not proxied.
    out.push_back({{"protocol", c.protocol()},
                   {"clientPort", c.clientport()},
                   {"host", c.host()},
                   {"port", c.port()},
                   {"proxied", c.isproxy()},
                   {"gateway", c.gateway()},
                   {"bytesUp", c.bytesup()},
                   {"bytesDown", c.bytesdown()},
                   {"ageSeconds", c.age().seconds()}});
  }
  return out;
}

}  // namespace ctl

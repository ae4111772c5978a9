/*
 * Checks the text and JSON the commands print, the clock comparison and the splitting of response
 * bodies, without a client or a network. Printed tables are compared whole, so a change of
 * spacing, wording or unit fails them. They mix Latin and Chinese names because columns must line
 * up by terminal cells, where bytes or characters would give other counts. Small helpers build
 * connection messages and wire frames, and check that printed lines stay within a width.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/clock_check.h"
#include "ctl/doctor.h"
#include "ctl/layout.h"
#include "ctl/response_frames.h"
#include "ctl/views.h"

namespace ctl {
namespace {

// A wide character takes two cells, a combining mark none, and a byte that is not valid UTF-8 one,
// so four Chinese characters of twelve bytes measure 8.
TEST(Layout, DisplayWidthCountsCellsNotBytes) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"", 0},           {"abc", 3},           {"财务系统", 8},        {"a中b", 4},
      {"ｆｕｌｌ", 8},   {"e\xCC\x81", 1},     {"\xFF\xFE", 2},        {"한국", 4},
      {"\xE4\xB8", 2},  // a cut sequence: each stray byte one cell
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  // The ellipsis needs a cell of its own: of 5 cells 4 are left, room for two wide characters. A
  // text that fits exactly stays whole.
  EXPECT_EQ(Truncate("财务系统", 5), "财务…");
  EXPECT_EQ(Truncate("abcdef", 4), "abc…");
  EXPECT_EQ(Truncate("abc", 3), "abc");
}

// No line of `text` wider than a terminal of `width` cells (0: no bound).
void expectLinesFit(const std::string& text, int width) {
  if (width <= 0) return;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_LE(DisplayWidth(text.substr(start, nl - start)), width) << text.substr(start, nl - start);
  }
}

// One connection per pair of host and gateway, with local ports counting up from 40000; an empty
// gateway makes it a direct one. The fixed figures print as 1.5 KiB (1536 bytes), 5.0 MiB and
// 3m05s (185 s), which keeps the widths of those columns predictable.
vyr::dashboard::Connections table(const std::vector<std::pair<std::string, std::string>>& hostGateway) {
  vyr::dashboard::Connections res;
  int port = 40000;
  for (const auto& [host, gw] : hostGateway) {
    auto* c = res.add_connections();
    c->set_protocol("tcp");
    c->set_clientport(port++);
    c->set_host(host);
    c->set_port(443);
    c->set_isproxy(!gw.empty());
    c->set_gateway(gw);
    c->set_bytesup(1536);
    c->set_bytesdown(5 << 20);
    c->mutable_age()->set_seconds(185);
  }
  return res;
}

// The connection table in a few states: columns start at the same cell in
// every line, whatever the script of the names, and no line is wider than
// the terminal.
TEST(Layout, ConnectionTableAlignsByDisplayWidth) {
  struct Case {
    const char* name;
    vyr::dashboard::Connections conns;
    int width;
    std::string want;
  };
  // The bounded cases fill their width exactly. At 72 the destination alone gives way, to 17
  // cells; at 50 other columns shrink too. There the destination has 4 cells, so 财… takes 3 and a
  // space pads the fourth, since a second wide character would need 5 with the ellipsis. With no
  // rows the header itself is cut to fit 40.
  const Case cases[] = {
      {"wide terminal",
       table({{"app.corp.internal", "127.0.0.1:4433"}, {"example.com", ""}}),
       0,
       "PROTO  LOCAL  DESTINATION            VIA             UP       DOWN     AGE\n"
       "tcp    40000  app.corp.internal:443  127.0.0.1:4433  1.5 KiB  5.0 MiB  3m05s\n"
       "tcp    40001  example.com:443        direct          1.5 KiB  5.0 MiB  3m05s\n"},
      {"chinese names",
       table({{"财务系统.corp.internal", "网关一:443"}, {"hr.corp.internal", "gw2:443"}}),
       0,
       "PROTO  LOCAL  DESTINATION                 VIA         UP       DOWN     AGE\n"
       "tcp    40000  财务系统.corp.internal:443  网关一:443  1.5 KiB  5.0 MiB  3m05s\n"
       "tcp    40001  hr.corp.internal:443        gw2:443     1.5 KiB  5.0 MiB  3m05s\n"},
      {"narrow terminal and a long name",
       table({{"a-very-long-destination-name-that-never-ends.corp.internal", "127.0.0.1:4433"}}),
       72,
       "PROTO  LOCAL  DESTINATION        VIA             UP       DOWN     AGE\n"
       "tcp    40000  a-very-long-dest…  127.0.0.1:4433  1.5 KiB  5.0 MiB  3m05s\n"},
      {"a terminal narrower than the columns can give",
       table({{"财务系统.corp.internal", "127.0.0.1:4433"}}),
       50,
       "PROTO  LOCAL  DES…  VIA     UP      DOWN     AGE\n"
       "tcp    40000  财…   127.0…  1.5 K…  5.0 MiB  3m05s\n"},
      {"empty", vyr::dashboard::Connections(), 40, "PROTO  LOCAL  DESTI…  VIA  UP  DOWN  AGE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ConnectionsText(c.conns, c.width);
    EXPECT_EQ(got, c.want);
    expectLinesFit(got, c.width);
  }
}

TEST(Layout, ServicesAndStatusAlignChineseNames) {
  vyr::dashboard::ListVisibleServicesRes res;
  auto* a = res.add_items();
  a->set_name("财务系统");
  a->set_hostname("fin.corp.internal");
  a->set_port("443");
  auto* b = res.add_items();
  b->set_name("wiki");
  b->set_hostname("wiki.corp.internal");
  b->set_port("80");
  b->set_action(vyr::shared::v1::ActionReject);
  b->mutable_endtime()->set_seconds(1798761600);
  // The first service sets neither action nor end: the unset action prints as accept, and the
  // empty last column leaves no trailing spaces.
  EXPECT_EQ(ServicesText(res, 0),
            "NAME      HOST                PORT  ACTION  UNTIL\n"
            "财务系统  fin.corp.internal   443   accept\n"
            "wiki      wiki.corp.internal  80    reject  2027-01-01 00:00:00 UTC\n");

  StatusView v;
  v.port = 10800;
  v.pid = 42;
  v.state.set_isauthed(true);
  v.state.set_username("张伟");
  v.state.set_vpn(vyr::dashboard::VpnStateOn);
  v.state.set_sysproxy(1);
  v.state.set_ok(true);
  v.state.set_version("1.2.3");
  EXPECT_EQ(StatusText(v),
            "Client:         running, port 10800, pid 42\n"
            "Version:        1.2.3\n"
            "Mode:           global\n"
            "Signed in:      as 张伟\n"
            "VPN:            on\n"
            "System proxy:   on\n"
            "Connection:     ok\n"
            "Gateways down:  none\n");
}

// The gateways the client found down, on one line where it fits, else one
// list item after another under the value column, none wider than the terminal.
TEST(Layout, StatusListsTheGatewaysThatAreDown) {
  struct Case {
    const char* name;
    std::vector<std::string> down;
    int width;
    std::string want;
  };
  // Printed for a state with nothing set but the version and a message: there is no pid, so none
  // is shown, and it is not ok, so the message follows "not ready".
  const std::string head =
      "Client:         running, port 10800\n"
      "Version:        1.2.3\n"
      "Mode:           off\n"
      "Signed in:      no\n"
      "VPN:            off\n"
      "System proxy:   off\n"
      "Connection:     not ready (网关不可用)\n";
  // The same head fits 40 cells.
  const Case cases[] = {
      {"two on a wide terminal", {"10.0.0.1:443", "[2001:db8::1]:443"}, 0,
       head + "Gateways down:  10.0.0.1:443, [2001:db8::1]:443\n"},
      {"three on a narrow terminal", {"10.0.0.1:443", "gw2.corp.internal:443", "网关三:443"}, 40,
       head +
       "Gateways down:  10.0.0.1:443,\n"
       "                gw2.corp.internal:443,\n"
       "                网关三:443\n"},
      {"a name longer than the terminal", {"a-gateway-with-a-very-long-name.corp.internal:443"}, 40,
       head + "Gateways down:  a-gateway-with-a-very-l…\n"},
      {"a narrow terminal breaks other lists too", {}, 30,
       "Client:         running,\n"
       "                port 10800\n"
       "Version:        1.2.3\n"
       "Mode:           off\n"
       "Signed in:      no\n"
       "VPN:            off\n"
       "System proxy:   off\n"
       "Connection:     not ready (网…\n"
       "Gateways down:  none\n"},
  };
  // At 40 cells the value column has 24, as labels take 16; the long gateway name keeps 23
  // characters and an ellipsis. At 30 the client line would need 35, so it breaks after the comma.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusView v;
    v.port = 10800;
    v.state.set_version("1.2.3");
    v.state.set_msg("网关不可用");
    for (const auto& g : c.down) v.state.add_downgateways(g);
    std::string got = StatusText(v, c.width);
    EXPECT_EQ(got, c.want);
    expectLinesFit(got, c.width);
    // The JSON keeps names whole whatever the width, and an empty list stays an empty array.
    EXPECT_EQ(StatusJson(v)["downGateways"], nlohmann::ordered_json(c.down));
  }
}

// The warning carries a fix that must not be printed: only a failure shows one. Names are padded
// to the longest check.
TEST(Doctor, OneLinePerCheckAndAFixForEachFailure) {
  std::vector<CheckResult> r = {
      {"client", Verdict::Pass, "runs on port 10800", ""},
      {"gateway 10.0.0.1:443", Verdict::Fail, "connect: Connection refused", "check the gateway"},
      {"gateway 10.0.0.2:443", Verdict::Warn, "names are not verified (insecure mode)", "unused"},
      {"clock", Verdict::NotApplicable, "cannot check", ""},
  };
  EXPECT_EQ(DoctorText(r),
            "✓ client                runs on port 10800\n"
            "✗ gateway 10.0.0.1:443  connect: Connection refused — check the gateway\n"
            "! gateway 10.0.0.2:443  names are not verified (insecure mode)\n"
            "- clock                 cannot check\n");
  EXPECT_FALSE(DoctorPassed(r));
  // Without the failed entry the list passes, although a warning and a check that does not apply
  // remain. The warning moves to index 1.
  r.erase(r.begin() + 1);
  EXPECT_TRUE(DoctorPassed(r));
  EXPECT_EQ(DoctorJson(r)["checks"][1]["result"], "warn");
}

// The controller's Date against the local clock: the date tells its second,
// so it stands for the middle of that second, compared with the middle of the
// call; beyond the session's 10 s either way the check fails.
TEST(Doctor, ClockAgainstTheControllersDate) {
  using namespace std::chrono;
  const auto date = sys_days(2026y / December / 18) + 9h;  // Fri, 18 Dec 2026 09:00:00 GMT
  const std::string dateText = "Fri, 18 Dec 2026 09:00:00 GMT";
  struct Case {
    const char* name;
    rpc::Metadata headers;
    system_clock::time_point sent, answered;
    Verdict verdict;
    std::string detail;
  };
  // Each offset is the middle of the call less the date's half second. Sent at +10 s and answered
  // at +11 s gives 10.5 - 0.5 = 10 s, still allowed; both at -9 s give -9.5 s, which rounds to -10
  // s and passes; +12.5 s gives 12 s and fails. One case spells the header "Date", so the lookup
  // must not depend on letter case.
  const Case cases[] = {
      {"in step", {{"date", dateText}}, date + 300ms, date + 700ms, Verdict::Pass,
       "agrees with the controller's to a second (a session allows 10s either way)"},
      {"a slow answer is taken at its middle", {{"date", dateText}}, date - 3s, date + 4s, Verdict::Pass,
       "agrees with the controller's to a second (a session allows 10s either way)"},
      {"ahead within the margin", {{"Date", dateText}}, date + 10s, date + 11s, Verdict::Pass,
       "10s ahead of the controller's (a session allows 10s either way)"},
      {"behind within the margin", {{"date", dateText}}, date - 9s, date - 9s, Verdict::Pass,
       "10s behind the controller's (a session allows 10s either way)"},
      {"ahead beyond it", {{"date", dateText}}, date + 12500ms, date + 12500ms, Verdict::Fail,
       "12s ahead of the controller's (a session allows 10s either way); sessions end early by as much"},
      {"behind beyond it", {{"date", dateText}}, date - 299500ms, date - 299500ms, Verdict::Fail,
       "5m00s behind the controller's (a session allows 10s either way); the client keeps using sessions the "
       "controller has ended"},
      {"no date", {{"content-type", "application/grpc"}}, date, date, Verdict::NotApplicable,
       "the controller does not tell its time (its answers carry no Date)"},
      {"not a date", {{"date", "yesterday"}}, date, date, Verdict::NotApplicable,
       "the controller's Date \"yesterday\" is not an HTTP date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ClockCheck(ReadClock(c.headers, c.sent, c.answered));
    EXPECT_EQ(r.check, "clock");
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.fix.empty(), c.verdict != Verdict::Fail);
  }
}

// A flags byte, the payload's length in four bytes with the highest first, then the payload:
// frame(0, "one") starts 00 00 00 00 03.
std::string frame(unsigned char flags, const std::string& payload) {
  std::string out(1, static_cast<char>(flags));
  auto n = static_cast<uint32_t>(payload.size());
  for (int i = 3; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + payload;
}

// Any split of the body gives the same messages and status; malformed bodies
// fail and stay failed.
TEST(ResponseFrames, SplitsMessagesAndReadsTheTrailer) {
  std::string body = frame(0, "one") + frame(0, "") + frame(0, "three") +
                     frame(0x80, "grpc-status: 9\r\ngrpc-message: VPN%E5%88%87\r\n");
  // Steps of 1, 3 and 7 cut headers, payloads and the trailer at different places; the last step
  // feeds the body in one go. Messages are taken after every piece, and the empty one counts as a
  // message.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, body.size()}) {
    ResponseFrames f(1024);
    std::vector<std::string> got;
    for (size_t i = 0; i < body.size(); i += step) {
      ASSERT_FALSE(f.Feed(body.substr(i, step)));
      for (auto& m : f.TakeMessages()) got.push_back(m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
    ASSERT_TRUE(f.Trailer());
    EXPECT_EQ(f.Trailer()->code, rpc::Code::FailedPrecondition);
    EXPECT_EQ(f.Trailer()->message, "VPN切");
    EXPECT_FALSE(f.Partial());
  }
  // In turn: a compressed frame, a payload over the 1024 byte limit, a trailer without a status, a
  // message after the trailer, and a status code outside the known range.
  const std::string bad[] = {
      frame(1, "compressed"),
      frame(0, std::string(2000, 'x')),
      frame(0x80, "no status here\r\n"),
      frame(0x80, "grpc-status: 0\r\n") + frame(0, "late"),
      frame(0x80, "grpc-status: 99\r\n"),
  };
  for (const auto& b : bad) {
    ResponseFrames f(1024);
    EXPECT_TRUE(f.Feed(b)) << testing::PrintToString(b);
    EXPECT_TRUE(f.Feed(frame(0, "ok")));
  }
  ResponseFrames cut(1024);
  // Six of eight bytes: the whole header and one of three payload bytes. Being cut is no error
  // while feeding; Partial tells it.
  EXPECT_FALSE(cut.Feed(frame(0, "abc").substr(0, 6)));
  EXPECT_TRUE(cut.Partial());
}

}  // namespace
}  // namespace ctl

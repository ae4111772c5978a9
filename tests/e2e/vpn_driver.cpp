// The VPN end to end, driven from a test: the service core exactly as the
// varnell executable builds it (vyr::Service with its production defaults,
// elevation decided by elevates::IsElevated), plus a line protocol on
// standard input that starts and stops its VPN the way the dashboard will.
//
// A test program, built only with the tests and never installed: the shipped
// command line gives no one a way to start the VPN from outside.
//
// Usage: varnell-vpn-e2e-driver CONTROLLER_ADDR LOG_DIR [CHILD_EXE]
// CHILD_EXE: unelevated, the program launched (elevated) as the VPN's child
// in place of this one; the varnell executable.
// Standard output also carries the console log, so every answer is one line
// starting with "@ ". It prints "@ port N" once initialised, then answers each
// command:
//   login CODE  -> "status S" once the sign-in has ended
//   start | stop -> "ok" or "error <text>"
//   state       -> "state N" (0 off, 1 on, 2 busy)
//   dns         -> "dns PORT": the local DNS server's port (0 before it started)
//   stats       -> "stats {json}": the running stack's counters
//   heap        -> "heap {json}": heap bytes in live allocations and the
//                  resident memory beyond them
//   quit        -> StopVyr, then "stopped", and the process ends with status 0
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "dns/dns.h"
#include "logging/logging.h"
#include "utils/memtrim/memtrim.h"
#include "vpn/tun.h"
#include "vyr/vyr.h"

namespace {

void say(const std::string& text) {
  const std::string line = "@ " + text;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string result(const errors::Error& err) { return err ? "error " + err.Message() : "ok"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s CONTROLLER_ADDR LOG_DIR [CHILD_EXE]\n", argv[0]);
    return 2;
  }
  const std::string controller = argv[1], logDir = argv[2];
  logging::Init(logDir, "standalone");

  vyr::Options opts;
  opts.openUrl = [](std::string) {};
  opts.notify = [](notifications::Notification) {};
  if (argc == 4) {
    opts.ipcParent.executablePath = [exe = std::string(argv[3])] { return errors::Result<std::string>(exe); };
  }
  auto svc = vyr::Service::New(std::move(opts));
  auto port = svc->InitVyr(vyr::InitParams{logDir, logDir, controller, true, "standalone", nullptr});
  if (!port.ok()) {
    say("error " + port.error().Message());
    return 1;
  }
  say("port " + std::to_string(*port));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("login ", 0) == 0) {
      svc->StartVyr(vyr::kLoginMethodCode, line.substr(6), false);
      // The status follows the sign-in announcement on a task of its own.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (svc->State()->GetStatus() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      say("status " + std::to_string(svc->State()->GetStatus()));
    } else if (line == "start" || line == "stop") {
      auto vpn = svc->Vpn();
      if (!vpn) {
        say("error not elevated: no vpn");
        continue;
      }
      say(result(line == "start" ? vpn->Start() : vpn->Stop()));
    } else if (line == "state") {
      auto vpn = svc->Vpn();
      say(vpn ? "state " + std::to_string(static_cast<int>(vpn->State())) : "state none");
    } else if (line == "dns") {
      say("dns " + std::to_string(svc->Dns() ? svc->Dns()->Port() : 0));
    } else if (line == "stats") {
      auto tun = std::dynamic_pointer_cast<vpn::Tun>(svc->Vpn());
      auto stack = tun ? tun->CurrentStack() : nullptr;
      if (!stack) {
        say("stats {}");
        continue;
      }
      auto st = stack->Stats();
      say("stats {\"packetsIn\": " + std::to_string(st.packetsIn) +
          ", \"dropped\": " + std::to_string(st.dropped) + ", \"udpFlows\": " + std::to_string(st.udpFlows) +
          ", \"udpOverLimit\": " + std::to_string(st.udpOverLimit) + ", \"tcpAccepted\": " +
          std::to_string(st.tcpAccepted) + ", \"tcpRejected\": " + std::to_string(st.tcpRejected) +
          ", \"tcpParked\": " + std::to_string(st.tcpParked) + ", \"tcpOverLimit\": " +
          std::to_string(st.tcpOverLimit) + ", \"natResets\": " + std::to_string(st.nat.resets) +
          ", \"natDropped\": " + std::to_string(st.nat.dropped) + "}");
    } else if (line == "heap") {
      say("heap {\"inUse\": " + std::to_string(memtrim::InUse()) + ", \"slack\": " +
          std::to_string(memtrim::Slack()) + "}");
    } else if (line == "quit") {
      break;
    } else {
      say("error unknown command");
    }
  }
  svc->StopVyr();
  say("stopped");
  logging::Close();
  // The pool's threads run on; end without unwinding what they use.
  std::fflush(nullptr);
  std::_Exit(0);
}

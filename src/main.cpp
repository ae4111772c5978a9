#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/execute.h"
#include "cmd/limits.h"
#include "cmd/mode_hooks.h"
#include "cmd/signals.h"
#include "core/exit_queue.h"
#include "dashboards/dashboards.h"
#include "deviceinfo/deviceinfo.h"
#include "ipcs/child_proxies.h"
#include "ipcs/ipc_child.h"
#include "ipcs/pipe.h"
#include "logging/log.h"
#include "metrics/metrics.h"
#include "plugin/client/client.h"
#include "plugin/loop.h"
#include "proxies/sys_proxy_tool.h"
#include "tray/tray.h"
#include "utils/memtrim/memtrim.h"
#include "vpn/tun.h"
#include "vyr/vyr.h"

namespace {

// How long the exit waits for the plugin host to take the last pushes.
constexpr std::chrono::seconds kExitFlushTimeout{2};

// The plugin endpoint outlives main: the message loop's thread still reads
// from it while the process exits.
std::shared_ptr<plugin::client::Client>& pluginClient() {
  static auto* c = new std::shared_ptr<plugin::client::Client>();
  return *c;
}

// Child mode's parts: created once, alive until the process ends.
struct ChildParts {
  std::shared_ptr<metrics::Metric> metric;
  std::shared_ptr<ipcs::IpcChild> child;
  std::shared_ptr<vpn::Tun> tun;
};
ChildParts& childParts() {
  static auto* p = new ChildParts();
  return *p;
}

// The elevated child: the TUN behind the pipe, with the router and the DNS
// server reached in the parent.
void installChildHooks(cmd::ModeHooks& h) {
  h.LauncherAccount = ipcs::LauncherAccount;
  h.ExecutablePath = ipcs::ExecutablePath;
  h.StartMetricsReporter = [] { childParts().metric = metrics::Metric::New(); };
  h.NewChild = [](int port) -> errors::Error {
    auto child = ipcs::NewIpcChild(port);
    if (!child.ok()) return child.error();
    ChildParts& p = childParts();
    p.child = *child;
    p.tun = vpn::NewTun(port, std::make_shared<ipcs::Router>(p.child), std::make_shared<ipcs::Dns>(p.child));
    return {};
  };
  h.ServeChild = [] { return childParts().child->Start(childParts().tun); };
  h.StopTun = [] {
    if (auto err = childParts().tun->Stop()) logging::Error().Err(err).Msg("failed to stop vpn");
  };
  h.StopIpcChild = [] { childParts().child->Stop(); };
}

// What this build brings to the run modes. The tray, the VPN, the IPC child
// and the metrics reporter come with their own components.
void installModeHooks() {
  cmd::ModeHooks& h = cmd::Hooks();

  h.InitStandalone = [](const cmd::Flags& f) {
    return vyr::InitVyr(f.logDir, f.cfgDir, f.controllerAddr, f.insecure, "standalone", nullptr,
                        f.controllerSource, f.startMode);
  };
  h.OpenDashboard = dashboards::OpenDashboard;
  h.StartSignIn = [] { vyr::StartVyr(vyr::kLoginMethodOAuth, "", true); };
  h.RunTray = [](int port) { tray::Run(port, [](int p) { cmd::Hooks().OpenDashboard(p); }); };
  h.QuitTray = [] { tray::Quit(); };

  h.InitPlugin = [](const cmd::Flags& f) -> errors::Result<int> {
    auto client = plugin::client::Client::New();
    pluginClient() = client;
    auto port = vyr::InitVyr(f.logDir, f.cfgDir, f.controllerAddr, f.insecure, "plugin", client,
                             f.controllerSource, f.startMode);
    // The process ends at once: the host must still get the failure's push.
    if (!port.ok()) vyr::FlushPluginPushes(kExitFlushTimeout);
    return port;
  };
  h.RunPluginLoop = [] {
    plugin::LoopSeams seams;
    seams.StartVyr = [](int32_t method, std::string code, bool browser) {
      vyr::StartVyr(method, std::move(code), browser);
    };
    seams.RestartVyr = [](int32_t method, std::string code) { vyr::RestartVyr(method, std::move(code)); };
    seams.GetAppId = [] { return vyr::GetAppId(); };
    seams.Exit = [] { core::ExitQueue().PutBlocking(0); };
    plugin::RunMessageLoop(pluginClient(), std::move(seams));
  };

  h.StopVyr = [] {
    vyr::StopVyr();
    vyr::FlushPluginPushes(kExitFlushTimeout);
  };

  installChildHooks(h);
}

}  // namespace

int main(int argc, char** argv) {
  // The system-proxy watchdog is this program again; it does nothing else.
  if (auto status = proxies::RunAsProxyWatchdog(argc, argv)) return *status;
#ifdef SIGPIPE
  // A peer that closes while we write must be a write error, never the end
  // of the process: TLS writes go straight from OpenSSL to the socket, where
  // nothing can ask the kernel to hold the signal back. Programs we start get
  // the default disposition back (see utils/execs).
  std::signal(SIGPIPE, SIG_IGN);
#endif
  cmd::RaiseOpenFileLimit();
  // Every mode, the elevated child's too: memory a burst of connections
  // freed goes back to the system.
  memtrim::Start();
  installModeHooks();
  // Every record carries the device's identity, the first one included.
  deviceinfo::InstallLogProvider();
  int status = cmd::Execute(argc, argv);
  // Execute has stopped the run mode in order and closed the log. Pool
  // threads, OS waits and the plugin reader still run: returning would run
  // static destructors (OpenSSL's clean-up among them) under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  cmd::StopFinished();
  std::_Exit(status > 0 ? status : 0);
}

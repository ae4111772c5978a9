// ModeHooks: what the run modes call on the components that are wired in by
// the program's entry (the service core, the tray, the plugin loop, the VPN
// and the IPC child). The mode bodies own the order of the steps and the
// shutdown through ExitQueue; a hook left empty is a step this build does not
// have, and the body goes on without it.
#pragma once

#include <functional>
#include <string>

#include "utils/errors/errors.h"

namespace cmd {

// The parsed command line, with the user's folders and the managed settings
// filled in where it names nothing.
struct Flags {
  // Empty until resolved: the user's own folders (utils/userdirs).
  std::string logDir;
  std::string cfgDir;
  std::string controllerAddr;
  // "command line", "managed" or "built-in" (settings::SourceName).
  std::string controllerSource = "built-in";
  // The administrator's choice of mode to start in ("off", "proxy",
  // "global") and of starting with the session.
  std::string startMode = "off";
  bool autostart = false;
  bool insecure = false;
  int port = 0;  // child mode: the parent's local port
  int logKeepDays = 7;   // hourly log files older than this are deleted; 0 keeps them
  int logMaxMB = 200;    // the log folder's hourly files together; 0 sets no bound
};

struct ModeHooks {
  // Standalone mode.
  // InitVyr(logDir, cfgDir, controllerAddr, insecure, "standalone", no plugin
  // client) → the local port.
  std::function<errors::Result<int>(const Flags&)> InitStandalone;
  std::function<void(int port)> OpenDashboard;
  // StartVyr with login method 1 (OAuth), an empty code and browser sign-in;
  // runs on a thread of its own and may block until the sign-in ends.
  std::function<void()> StartSignIn;
  // Holds the calling (main) thread until QuitTray is called.
  std::function<void(int port)> RunTray;
  std::function<void()> QuitTray;

  // Plugin mode.
  // Creates the plugin client on standard input and output, then
  // InitVyr(..., "plugin", client) → the local port.
  std::function<errors::Result<int>(const Flags&)> InitPlugin;
  // The plugin message loop; runs on a thread of its own and puts 0 on
  // ExitQueue at the end of input or on a Stop message.
  std::function<void()> RunPluginLoop;

  // Standalone and plugin modes: StopVyr().
  std::function<void()> StopVyr;

  // Child mode.
  // Before anything is written: the account that launched the child
  // (ipcs::LauncherAccount) and our own program (ipcs::ExecutablePath).
  // With the account set, the child refuses a program or folders that
  // account could change, and its log files become that account's.
  std::function<errors::Result<std::string>()> LauncherAccount;
  std::function<errors::Result<std::string>()> ExecutablePath;
  std::function<void()> StartMetricsReporter;
  // NewIpcChild(port), the IPC-backed Router and Dns, NewTun(port, router, dns).
  std::function<errors::Error(int port)> NewChild;
  // IpcChild.Start with the TUN component as its IVpn: holds the calling
  // thread while the IPC child serves.
  std::function<errors::Error()> ServeChild;
  std::function<void()> StopTun;
  std::function<void()> StopIpcChild;
};

// The process-wide hooks; filled by the program's entry before Execute.
ModeHooks& Hooks();

// The values of the last parsed command line and the run-mode name
// ("standalone", "plugin", "child", or "varnell" for the parser's own
// commands).
const Flags& ParsedFlags();
const std::string& RunMode();

}  // namespace cmd

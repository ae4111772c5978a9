// The commands that talk to the running client (`varnell status`, `mode`,
// `login`, `logout`, `services`, `connections`, `diag`, `doctor`). Each
// prints a plain text form, or JSON with `json`, and returns the exit status:
// 0 on success, 1 on a failure, 3 when no running client is found.
#pragma once

#include <string>

namespace ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNotRunning = 3;
// What a user is told when no client runs.
inline constexpr char kStartHint[] =
    "Start it with \"varnell\" (standalone mode: the dashboard, the sign-in and an icon in the notification "
    "area).";

struct Options {
  bool json = false;
  // The client's port and key when not taken from the API file.
  int port = 0;
  std::string key;

  std::string mode;         // mode: off, proxy or global
  bool noWait = false;      // mode: return once the calls are made
  int waitSeconds = 60;     // mode: the longest wait for the new state
  std::string code;         // login: sign in with this code instead of the browser
  bool watch = false;       // connections: refresh in place
  std::string output;       // diag: the file to write
};

int Status(const Options& o);
int SetMode(const Options& o);
int Login(const Options& o);
int Logout(const Options& o);
int Services(const Options& o);
int Connections(const Options& o);
int Diag(const Options& o);
int Doctor(const Options& o);

}  // namespace ctl

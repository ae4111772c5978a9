// The API file: where the user's own tools find the running client. A JSON
// object {"port": <int>, "secret": "<key>", "pid": <int>} in "api.json" in a
// folder only the user can enter, written atomically (a temporary file, then
// a rename) with mode 0600, removed at a clean exit:
//   Linux:   $XDG_RUNTIME_DIR/varnell/, else /run/user/<uid>/varnell/, else
//            /tmp/varnell-<uid>/ (each folder 0700 and checked to be ours);
//   Windows: %LOCALAPPDATA%\Varnell\ (the profile's own access rules).
// Of two clients of one user the later one's file stands.
#pragma once

#include <string>

#include "utils/errors/errors.h"

namespace apikeys {

inline constexpr char kApiFileName[] = "api.json";

struct ApiInfo {
  int port = 0;
  std::string secret;
  int pid = 0;
};

// The folder of the API file, made (private to the user) if missing. Fails
// when an existing folder is not the user's own or others may enter it.
errors::Result<std::string> ApiDir();

// The file's text for `info`, and `info` back from a text; fails on anything
// but the object above.
std::string EncodeApiInfo(const ApiInfo& info);
errors::Result<ApiInfo> DecodeApiInfo(const std::string& text);

// Writes `info` to `dir`/api.json (temporary file and rename, 0600).
errors::Error WriteApiFile(const std::string& dir, const ApiInfo& info);
// Reads `dir`/api.json (a link is not followed).
errors::Result<ApiInfo> ReadApiFile(const std::string& dir);
// Removes `dir`/api.json when it still names process `pid` (a later client's
// file stays).
void RemoveApiFile(const std::string& dir, int pid);

// This process's id.
int CurrentPid();

}  // namespace apikeys

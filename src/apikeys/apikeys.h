// The per-run key of the local API. Every call to the dashboard service and
// every diagnostics request must carry it; the client hands it to the page in
// the fragment of each address it opens ("#k=<key>"), where it reaches
// neither a server log nor a Referer, and to the user's own tools in the API
// file (api_file.h).
#pragma once

#include <string>
#include <string_view>

namespace apikeys {

// The request header (and WebSocket call metadata key) that carries the key.
inline constexpr char kHeader[] = "x-varnell-key";
// The fragment parameter the page reads it from.
inline constexpr char kFragmentParam[] = "k";

// The key of this run: 32 bytes from the OS random source, base64url without
// padding (43 characters). Made on first use, the same for the process's life.
const std::string& Key();

// A fresh key of the same form.
std::string NewKey();

// Whether `given` is `key`, compared in constant time; an empty key matches
// nothing.
bool Matches(std::string_view given, std::string_view key);

// The dashboard address for `port` carrying `key`:
// "http://127.0.0.1:<port>/<query>#k=<key>", where `query` is "" or starts
// with "?".
std::string DashboardUrl(int port, std::string_view query, std::string_view key);
// The same with this run's key.
std::string DashboardUrl(int port, std::string_view query = "");

}  // namespace apikeys

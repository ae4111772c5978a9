// The sandbox controller's settings file.
//
// A line-oriented text file: "key = value" lines, "[kind name]" section
// headers, "#" comments (at the start of a line or after blank space).
// Every mistake is reported as "<file>:<line>: <what>". The format is
// described in controller.example.conf next to this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"

namespace sandbox::controller {

struct OAuthSettings {
  std::string clientId;
  std::vector<std::string> scopes;
  std::vector<int32_t> callbackPorts;
  std::string callbackPath;
  // Where the authorize page listens ("host:port"); its URL is sent as authUrl.
  std::string authorizeListen;
  // The user the authorize page signs in when the request names none.
  std::string defaultUser;
  std::chrono::seconds codeLifetime{120};
};

struct User {
  std::string name;  // section name; also the sign-in name for Dev
  std::string id;    // 16 bytes
  std::string passport;
  std::string displayName;
  std::string avatar;
  std::vector<std::string> codes;  // plugin sign-in codes
  bool disabled = false;           // signs in nowhere: Login answers PERMISSION_DENIED
};

struct GatewaySetting {
  std::string name;
  std::string address;
};

struct DestinationSetting {
  std::string name;
  std::vector<std::string> aliases;
  std::string fakeIp;  // 4 or 16 bytes, network order
  std::vector<int32_t> gateways;  // indexes into Config::gateways
  // Where its gateways reach it: "host" (on the port the client asked for)
  // or "host:port". Only the gateways read it; clients never see it.
  std::string address;
};

struct ServiceSetting {
  std::string name;
  std::string id;  // 16 bytes
  std::string hostname;
  std::string port;
  bool reject = false;
  std::optional<std::chrono::system_clock::time_point> start, end;
};

struct PolicySetting {
  std::string name;
  bool compliant = false;
  std::vector<std::string> explanations;
};

struct DeviceSetting {
  std::string id;  // 16 bytes
  int ownership = 0;  // vyr.shared.v1.DeviceOwnership
  std::vector<PolicySetting> policies;
};

struct Config {
  std::string listen = "127.0.0.1:3002";
  // TLS when both are set; plaintext HTTP/2 otherwise.
  std::string tlsCert;
  std::string tlsKey;
  // The HMAC key, from the file's own value or the file it names.
  std::string signingKey;
  std::chrono::seconds sessionLifetime{8 * 3600};
  // How far this controller's clock runs ahead of the machine's (negative:
  // behind), for trying a client against a controller whose clock is off.
  std::chrono::seconds clockSkew{0};
  bool allowDevLogin = false;
  std::string fakeIpSubnet;
  std::string managedDomain;
  OAuthSettings oauth;
  std::vector<User> users;
  std::vector<GatewaySetting> gateways;
  std::vector<DestinationSetting> destinations;
  std::vector<ServiceSetting> services;
  DeviceSetting device;

  const User* FindUser(std::string_view name) const;
};

// Parses the text; `file` names it in messages and relative paths are read
// from its folder.
errors::Result<Config> ParseConfig(std::string_view text, const std::string& file);
errors::Result<Config> LoadConfig(const std::string& path);

// "90s", "15m", "8h", "1h30m"; nullopt when malformed.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace sandbox::controller

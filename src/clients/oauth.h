// The pieces of the browser sign-in that are plain text work: the
// authorization URL, the callback's query, the texts shown to the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/v1/message.pb.h"

namespace clients {

inline constexpr char kCallbackFailed[] = "登录回调验证失败";
inline constexpr char kListenFailed[] = "监听登录回调失败";
inline constexpr char kNoFreePort[] = "所有回调监听端口均不可用：";
inline constexpr char kInstruction[] = "请在弹出的浏览器页面中登录，若页面未自动打开，请复制 URL 到浏览器中打开：\n";

// The page served on the callback route, whatever the request carried.
extern const char kCallbackPage[];

// Percent-encoding of an HTML form: letters, digits and "-_.~" stay, a
// space becomes "+", every other byte %XX.
std::string FormEscape(std::string_view s);
// The inverse; nullopt on a malformed escape.
std::optional<std::string> FormUnescape(std::string_view s);

// Name/value pairs of a query string in order. Pairs that do not decode, or
// that hold a ";", are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// The first value of name, "" when absent.
std::string QueryFirst(const std::vector<std::pair<std::string, std::string>>& q, std::string_view name);

// "http://127.0.0.1:<port><callbackPath>"
std::string RedirectUri(int port, std::string_view callbackPath);

// authUrl, "&" or "?", then client_id, redirect_uri, response_type=code,
// scope (when there are scopes) and state, each form-encoded.
std::string AuthorizationUrl(const vyr::client::v1::OAuthConfig& cfg, std::string_view redirectUri,
                             std::string_view state);

// "[8000 8001]"
std::string PortList(const std::vector<int64_t>& ports);

}  // namespace clients

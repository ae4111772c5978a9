/*
 * Builds the outgoing sign-in URL and takes apart the query that comes back. AuthorizationUrl
 * passes each value through FormEscape; ParseQuery splits on "&", decodes both halves of a pair
 * with FormUnescape, and QueryFirst searches the resulting list. The functions share no mutable
 * state and need no call order.
 */
#include "clients/oauth.h"

namespace clients {

const char kCallbackPage[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<title>登录回调</title>\n"
    "<script>window.close();</script>\n"
    "</head>\n"
    "<body>请关闭本页面，返回应用查看登录结果。</body>\n"
    "</html>\n";

namespace {

// Returns -1 for a character that is no hex digit, which FormUnescape turns into nullopt. Both
// cases are accepted: 'b' and 'B' give 1 + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index before
    // kHex. As unsigned, 0xE7 gives digits 14 and 7, "%E7".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> FormUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside s: "%4" has i + 2 = 2 and size 2, so it fails, while "%41" has
      // size 3 and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // When no "&" is left, amp becomes the size and pos the size plus one, which ends the loop. An
  // empty query makes one pass and its empty part is skipped.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    auto part = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    // Without "=", eq is npos and substr takes the whole part, so "code" becomes a name with an
    // empty value.
    auto name = FormUnescape(part.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : FormUnescape(part.substr(eq + 1));
    if (!name || !value) continue;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string QueryFirst(const std::vector<std::pair<std::string, std::string>>& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return "";
}

std::string RedirectUri(int port, std::string_view callbackPath) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(callbackPath);
}

std::string AuthorizationUrl(const vyr::client::v1::OAuthConfig& cfg, std::string_view redirectUri,
                             std::string_view state) {
  std::string url = cfg.authurl();
  url += url.find('?') != std::string::npos ? '&' : '?';
  url += "client_id=" + FormEscape(cfg.clientid());
  url += "&redirect_uri=" + FormEscape(redirectUri);
  url += "&response_type=code";
  if (cfg.scopes_size() > 0) {
    std::string scope;
    for (const auto& s : cfg.scopes()) {
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    url += "&scope=" + FormEscape(scope);
  }
  url += "&state=" + FormEscape(state);
  return url;
}

std::string PortList(const std::vector<int64_t>& ports) {
  std::string out = "[";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

}  // namespace clients

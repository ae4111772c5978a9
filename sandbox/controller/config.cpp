/*
 * Turns the text of the sandbox controller's configuration into a Config, or stops at the first
 * error. ParseConfig drives one Parser line by line: a section header selects a kind and, for
 * named sections, appends an entry to cfg, and the key lines below it fill that last entry. Checks
 * that need the whole text wait for finish(), which resolves gateway names to indexes, reads the
 * signing key file and fills defaults, so it has to run after the last line. LoadConfig only reads
 * the file and passes its path on, which also anchors relative paths.
 */
#include "sandbox/controller/config.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "utils/nets/nets.h"
#include "utils/uuids/uuids.h"

namespace sandbox::controller {
namespace {

namespace fs = std::filesystem;

// The casts to unsigned char are needed because std::isspace is undefined for negative values,
// which bytes above 0x7F give where char is signed. The result is a view into the caller's text
// and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitList(std::string_view v) {
  std::vector<std::string> out;
  size_t pos = 0;
  // With pos equal to v.size() the loop runs once more on an empty item, which is dropped. "a,
  // ,b," therefore gives a and b, and an empty value gives an empty list.
  while (pos <= v.size()) {
    size_t comma = v.find(',', pos);
    if (comma == std::string_view::npos) comma = v.size();
    auto item = trim(v.substr(pos, comma - pos));
    if (!item.empty()) out.emplace_back(item);
    pos = comma + 1;
  }
  return out;
}

// A stable 16-byte id for a named entry that sets none.
std::string derivedId(std::string_view kind, std::string_view name) {
  // The kind is part of the seed, so a user and a service with the same name still get different
  // ids.
  std::string seed = std::string(kind) + "/" + std::string(name);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), d);
  // Stamps the UUID version 4 and variant bits onto the hash, so the id has the form of a random
  // UUID: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x40);
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
  return std::string(reinterpret_cast<const char*>(d), 16);
}

std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s) {
  // "YYYY-MM-DDTHH:MM:SSZ"
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  // The end pointer must be reached as well, since from_chars stops at the first character that
  // does not fit and would read "1x" as 1.
  auto num = [&](size_t at, size_t n, int& out) {
    auto r = std::from_chars(s.data() + at, s.data() + at + n, out);
    return r.ec == std::errc() && r.ptr == s.data() + at + n;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the sum below then lands on the start of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  // The range test accepts day 31 in any month; ok() knows the month lengths and leap years and
  // refuses 30 February.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
}

// State carried from line to line. Only section() changes kind, and for a named kind it appends
// the entry in the same call, so the key methods may use back() on their list without checking
// that it is empty.
struct Parser {
  std::string file;
  fs::path dir;
  Config cfg;
  // Counts from 1 and includes blank and comment lines, so messages match what an editor shows.
  int line = 0;
  std::string kind;  // "" for the top-level keys
  std::string name;
  int sectionLine = 0;
  std::set<std::string> seen;  // "kind name" of every section so far
  // Gateway names of destinations, resolved once all gateways are known.
  std::vector<std::pair<int, std::vector<std::string>>> pendingGateways;
  std::string signingKeyFile;
  int signingKeyLine = 0;

  // Errors found in finish() pass the line they remembered as at, because line then stands at the
  // end of the text.
  errors::Error fail(const std::string& what, int at = -1) const {
    return errors::Error::New(file + ":" + std::to_string(at < 0 ? line : at) + ": " + what);
  }

  errors::Error boolean(std::string_view v, bool& out) {
    if (v == "true" || v == "yes" || v == "on") {
      out = true;
    } else if (v == "false" || v == "no" || v == "off") {
      out = false;
    } else {
      return fail("expected true or false, got \"" + std::string(v) + "\"");
    }
    return {};
  }

  // A number out of range, such as 70000, is still written to out before the call fails, so
  // callers use out only on success.
  errors::Error port(std::string_view v, int32_t& out) {
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || out < 1 || out > 65535) {
      return fail("not a port: \"" + std::string(v) + "\"");
    }
    return {};
  }

  // anyPort: port 0 (any free port) is allowed, for listen addresses.
  errors::Error hostPort(std::string_view v, std::string& out, bool anyPort = false) {
    auto hp = nets::SplitHostPort(v);
    int32_t p = 0;
    // An Error tests true on failure, hence the negation; its message gives way to the host:port
    // one below. Only the exact text "0" counts as the free port: "00" goes through port() and
    // fails.
    bool ok = hp && !hp->first.empty() && ((anyPort && hp->second == "0") || !port(hp->second, p));
    if (!ok) return fail("expected host:port, got \"" + std::string(v) + "\"");
    out = std::string(v);
    return {};
  }

  // Stores the raw bytes of the UUID, not its text, to match what derivedId() returns.
  errors::Error idValue(std::string_view v, std::string& out) {
    auto id = uuids::Parse(v);
    if (!id) return fail("not a UUID: \"" + std::string(v) + "\"");
    out.assign(reinterpret_cast<const char*>(id->bytes.data()), id->bytes.size());
    return {};
  }

  // Relative paths count from the folder of the configuration file, not from the working
  // directory.
  std::string path(std::string_view v) const {
    fs::path p(v);
    return p.is_absolute() ? p.string() : (dir / p).string();
  }

  // ParseConfig passes a trimmed line that starts with "[" and ends with "]", so it has at least
  // two characters and the subtraction cannot wrap.
  errors::Error section(std::string_view header) {
    auto inner = trim(header.substr(1, header.size() - 2));
    // Only the first blank separates kind and name, so a name may hold blanks itself: "[gateway
    // east 1 ]" gives the kind "gateway" and the name "east 1".
    auto space = inner.find_first_of(" \t");
    std::string k(trim(inner.substr(0, space)));
    std::string n(space == std::string_view::npos ? "" : trim(inner.substr(space)));
    static const std::set<std::string> named{"user", "gateway", "destination", "service", "policy"};
    static const std::set<std::string> single{"oauth", "device"};
    if (named.count(k)) {
      if (n.empty()) return fail("section [" + k + "] needs a name: [" + k + " <name>]");
    } else if (single.count(k)) {
      if (!n.empty()) return fail("section [" + k + "] takes no name");
    } else {
      return fail("unknown section [" + std::string(inner) + "]");
    }
    // Checked before anything is appended. Sections without a name are stored as "oauth " or
    // "device ", so a second one is refused as a duplicate too.
    if (!seen.insert(k + " " + n).second) return fail("duplicate section [" + std::string(inner) + "]");
    kind = k;
    name = n;
    sectionLine = line;
    if (k == "user") {
      User u;
      u.name = n;
      // Id, passport and display name start from the section name, so a [user] without keys is
      // complete; later keys overwrite them.
      u.id = derivedId("user", n);
      u.passport = n;
      u.displayName = n;
      cfg.users.push_back(std::move(u));
    } else if (k == "gateway") {
      cfg.gateways.push_back(GatewaySetting{n, ""});
    } else if (k == "destination") {
      cfg.destinations.push_back(DestinationSetting{n, {}, {}, {}, {}});
      // Grows in step with cfg.destinations, because finish() uses one index for both lists.
      pendingGateways.emplace_back(0, std::vector<std::string>{});
    } else if (k == "service") {
      ServiceSetting s;
      s.name = n;
      s.id = derivedId("service", n);
      s.hostname = n;
      cfg.services.push_back(std::move(s));
    } else if (k == "policy") {
      // A policy counts as not compliant until its own key says otherwise.
      cfg.device.policies.push_back(PolicySetting{n, false, {}});
    }
    return {};
  }

  errors::Error unknownKey(const std::string& key) const {
    return fail("unknown key \"" + key + "\"" + (kind.empty() ? std::string() : " in [" + kind + "]"));
  }

  errors::Error top(const std::string& key, std::string_view v) {
    if (key == "listen") return hostPort(v, cfg.listen, true);
    // The comma operator assigns first and then yields an empty Error, which means success.
    if (key == "tls_cert") return cfg.tlsCert = path(v), errors::Error();
    if (key == "tls_key") return cfg.tlsKey = path(v), errors::Error();
    if (key == "signing_key") {
      if (v.size() < 16) return fail("signing_key must be at least 16 characters");
      cfg.signingKey = std::string(v);
      // signing_key and signing_key_file share this field, so when both are set finish() points at
      // the later of the two lines.
      signingKeyLine = line;
      return {};
    }
    if (key == "signing_key_file") {
      signingKeyFile = path(v);
      signingKeyLine = line;
      return {};
    }
    if (key == "session_lifetime") {
      auto d = ParseDuration(v);
      if (!d || d->count() <= 0) return fail("not a duration: \"" + std::string(v) + "\" (write e.g. 90s, 15m, 8h)");
      cfg.sessionLifetime = *d;
      return {};
    }
    if (key == "clock_skew") {
      // ParseDuration refuses negative numbers, so the sign is taken off here and applied to the
      // whole sum: "-1h30m" becomes -5400 seconds, not -3600 plus 1800.
      bool behind = !v.empty() && v.front() == '-';
      auto d = ParseDuration(behind ? v.substr(1) : v);
      if (!d) return fail("not a duration: \"" + std::string(v) + "\" (write e.g. 90s, -2m)");
      cfg.clockSkew = behind ? -*d : *d;
      return {};
    }
    if (key == "allow_dev_login") return boolean(v, cfg.allowDevLogin);
    if (key == "fake_ip_subnet") {
      // Only validates; the text is stored, and finish() parses it again to test the fake IPs of
      // the destinations.
      if (!nets::ParsePrefix(v)) return fail("not a subnet in CIDR form: \"" + std::string(v) + "\"");
      cfg.fakeIpSubnet = std::string(v);
      return {};
    }
    if (key == "managed_domain") return cfg.managedDomain = std::string(v), errors::Error();
    return unknownKey(key);
  }

  errors::Error oauth(const std::string& key, std::string_view v) {
    auto& o = cfg.oauth;
    if (key == "client_id") return o.clientId = std::string(v), errors::Error();
    if (key == "scopes") {
      // List keys append, so a second scopes line adds to the first, whereas a repeated key with a
      // single value replaces the earlier one.
      for (auto& s : splitList(v)) o.scopes.push_back(s);
      return {};
    }
    if (key == "callback_ports") {
      for (auto& s : splitList(v)) {
        int32_t p = 0;
        if (auto err = port(s, p)) return err;
        o.callbackPorts.push_back(p);
      }
      return {};
    }
    if (key == "callback_path") {
      if (v.empty() || v.front() != '/') return fail("callback_path must start with \"/\"");
      o.callbackPath = std::string(v);
      return {};
    }
    if (key == "authorize_listen") return hostPort(v, o.authorizeListen, true);
    if (key == "default_user") return o.defaultUser = std::string(v), errors::Error();
    if (key == "code_lifetime") {
      auto d = ParseDuration(v);
      if (!d || d->count() <= 0) return fail("not a duration: \"" + std::string(v) + "\"");
      o.codeLifetime = *d;
      return {};
    }
    return unknownKey(key);
  }

  errors::Error user(const std::string& key, std::string_view v) {
    auto& u = cfg.users.back();
    if (key == "id") return idValue(v, u.id);
    if (key == "passport") return u.passport = std::string(v), errors::Error();
    if (key == "name") return u.displayName = std::string(v), errors::Error();
    if (key == "avatar") return u.avatar = std::string(v), errors::Error();
    if (key == "codes") {
      for (auto& c : splitList(v)) u.codes.push_back(c);
      return {};
    }
    if (key == "disabled") return boolean(v, u.disabled);
    return unknownKey(key);
  }

  errors::Error destination(const std::string& key, std::string_view v) {
    auto& d = cfg.destinations.back();
    if (key == "aliases") {
      for (auto& a : splitList(v)) d.aliases.push_back(a);
      return {};
    }
    if (key == "fake_ip") {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address(std::string(v), ec);
      if (ec) return fail("not an IP address: \"" + std::string(v) + "\"");
      // Kept as 4 or 16 raw bytes; finish() tells the family by the size and takes an empty value
      // as not set.
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        d.fakeIp.assign(b.begin(), b.end());
      } else {
        auto b = a.to_v6().to_bytes();
        d.fakeIp.assign(b.begin(), b.end());
      }
      return {};
    }
    if (key == "address") {
      // A value that splits into host and port must also pass the port check, with 0 refused; it
      // never falls back to being a bare host.
      if (nets::SplitHostPort(v)) return hostPort(v, d.address);
      if (v.empty() || v.find_first_of(" \t,[]") != std::string_view::npos) {
        return fail("expected host or host:port, got \"" + std::string(v) + "\"");
      }
      d.address = std::string(v);
      return {};
    }
    if (key == "gateways") {
      // Names are only collected here, since a [gateway] section may come after the destination
      // that uses it. The line kept is that of the last gateways key.
      auto& pending = pendingGateways.back();
      pending.first = line;
      for (auto& g : splitList(v)) pending.second.push_back(g);
      return {};
    }
    return unknownKey(key);
  }

  errors::Error service(const std::string& key, std::string_view v) {
    auto& s = cfg.services.back();
    if (key == "id") return idValue(v, s.id);
    if (key == "hostname") return s.hostname = std::string(v), errors::Error();
    if (key == "port") return s.port = std::string(v), errors::Error();
    if (key == "action") {
      if (v != "accept" && v != "reject") return fail("action must be accept or reject");
      s.reject = v == "reject";
      return {};
    }
    if (key == "start" || key == "end") {
      auto t = parseTime(v);
      if (!t) return fail("not a time (YYYY-MM-DDTHH:MM:SSZ): \"" + std::string(v) + "\"");
      (key == "start" ? s.start : s.end) = t;
      return {};
    }
    return unknownKey(key);
  }

  errors::Error device(const std::string& key, std::string_view v) {
    if (key == "id") return idValue(v, cfg.device.id);
    if (key == "ownership") {
      static const std::map<std::string_view, int> kinds{{"unknown", 0}, {"personal", 1}, {"corporate", 2}};
      auto it = kinds.find(v);
      if (it == kinds.end()) return fail("ownership must be unknown, personal or corporate");
      cfg.device.ownership = it->second;
      return {};
    }
    return unknownKey(key);
  }

  errors::Error policy(const std::string& key, std::string_view v) {
    auto& p = cfg.device.policies.back();
    if (key == "compliant") return boolean(v, p.compliant);
    if (key == "explanation") return p.explanations.emplace_back(v), errors::Error();
    return unknownKey(key);
  }

  errors::Error gateway(const std::string& key, std::string_view v) {
    if (key == "address") return hostPort(v, cfg.gateways.back().address);
    return unknownKey(key);
  }

  errors::Error keyValue(std::string_view text) {
    // Splits at the first "=", so a value may contain more of them, as the padding of a base64 key
    // does.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) return fail("expected \"key = value\" or a [section] header");
    std::string key(trim(text.substr(0, eq)));
    auto v = trim(text.substr(eq + 1));
    if (key.empty()) return fail("missing key before \"=\"");
    // Quotes preserve blanks at the ends of a value; there are no escapes. The size test keeps a
    // lone quote from matching as both ends. Comments were cut before this point, so quotes do not
    // protect a "#" that follows a blank.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Nothing sets kind back to empty, so top-level keys must come before the first section.
    if (kind.empty()) return top(key, v);
    if (kind == "oauth") return oauth(key, v);
    if (kind == "user") return user(key, v);
    if (kind == "gateway") return gateway(key, v);
    if (kind == "destination") return destination(key, v);
    if (kind == "service") return service(key, v);
    if (kind == "device") return device(key, v);
    // Only policy is left, as section() refuses unknown kinds. A new kind needs an entry there and
    // a branch here, or its keys end up in policy().
    return policy(key, v);
  }

  errors::Error finish() {
    for (size_t i = 0; i < cfg.destinations.size(); ++i) {
      auto& [at, names] = pendingGateways[i];
      for (const auto& g : names) {
        auto it = std::find_if(cfg.gateways.begin(), cfg.gateways.end(),
                               [&](const GatewaySetting& gw) { return gw.name == g; });
        if (it == cfg.gateways.end()) return fail("unknown gateway \"" + g + "\"", at);
        // Stores the position in file order: with gateways east and west, "gateways = west, east"
        // becomes 1, 0. Reordering cfg.gateways afterwards would break these indexes.
        cfg.destinations[i].gateways.push_back(static_cast<int32_t>(it - cfg.gateways.begin()));
      }
    }
    for (const auto& g : cfg.gateways) {
      if (g.address.empty()) return errors::Error::New(file + ": gateway \"" + g.name + "\" has no address");
    }
    // When the subnet does not parse, for instance because it is empty, the fake IPs are not
    // tested at all.
    if (auto prefix = nets::ParsePrefix(cfg.fakeIpSubnet)) {
      for (const auto& d : cfg.destinations) {
        if (d.fakeIp.empty()) continue;
        boost::asio::ip::address addr;
        if (d.fakeIp.size() == 4) {
          boost::asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), d.fakeIp.data(), 4);
          addr = boost::asio::ip::address_v4(b);
        } else {
          boost::asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), d.fakeIp.data(), 16);
          boost::asio::ip::address_v6 v6(b);
          // The 16-byte form of an IPv4 address (sent as such on the wire).
          if (v6.is_v4_mapped()) {
            // Without this an IPv4 address in its 16-byte form would be compared with an IPv4
            // subnet as IPv6. Only addr is converted; d.fakeIp keeps its 16 bytes.
            addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
          } else {
            addr = v6;
          }
        }
        if (!prefix->Contains(addr)) {
          return errors::Error::New(file + ": fake_ip of destination \"" + d.name + "\" is outside fake_ip_subnet");
        }
      }
    }
    if (cfg.tlsCert.empty() != cfg.tlsKey.empty()) {
      return errors::Error::New(file + ": set both tls_cert and tls_key, or neither");
    }
    if (!signingKeyFile.empty()) {
      if (!cfg.signingKey.empty()) return fail("set signing_key or signing_key_file, not both", signingKeyLine);
      std::ifstream in(signingKeyFile, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      // A file that did not open has already set the fail state on the stream, so one test after
      // the read covers both cases. An empty file sets it on ss instead and is caught by the
      // length check.
      if (!in) {
        return fail("cannot read signing_key_file " + signingKeyFile + " (make one with: head -c 32 /dev/urandom | base64 > " +
                        signingKeyFile + ")",
                    signingKeyLine);
      }
      // Drops the newline that tools put at the end of the file; the minimum length applies to
      // what remains.
      auto key = std::string(trim(ss.str()));
      if (key.size() < 16) return fail("signing key in " + signingKeyFile + " is shorter than 16 bytes", signingKeyLine);
      cfg.signingKey = std::move(key);
    }
    if (cfg.signingKey.empty()) return errors::Error::New(file + ": no signing key: set signing_key or signing_key_file");
    if (cfg.oauth.callbackPorts.empty()) return errors::Error::New(file + ": [oauth] needs callback_ports");
    if (cfg.oauth.callbackPath.empty()) cfg.oauth.callbackPath = "/oauth/callback";
    if (cfg.oauth.authorizeListen.empty()) return errors::Error::New(file + ": [oauth] needs authorize_listen");
    // Matches the section name of a user, not the passport or display name. Checking here lets
    // [oauth] come before the users.
    if (!cfg.oauth.defaultUser.empty() && !cfg.FindUser(cfg.oauth.defaultUser)) {
      return errors::Error::New(file + ": [oauth] default_user \"" + cfg.oauth.defaultUser + "\" is not a [user]");
    }
    // One set spans all users, so a code can lead to one user only; repeating it within the same
    // user fails as well.
    std::set<std::string> codes;
    for (const auto& u : cfg.users) {
      for (const auto& c : u.codes) {
        if (!codes.insert(c).second) return errors::Error::New(file + ": sign-in code \"" + c + "\" given twice");
      }
    }
    // The seed is fixed, so the device keeps the same id across restarts.
    if (cfg.device.id.empty()) cfg.device.id = derivedId("device", "sandbox");
    return {};
  }
};

}  // namespace

// Exact match on the section name, null if there is none. The pointer leads into users, so do not
// keep it across changes to that list.
const User* Config::FindUser(std::string_view n) const {
  for (const auto& u : users) {
    if (u.name == n) return &u;
  }
  return nullptr;
}

// Adds up number and unit pairs: "1h30m" is 3600 + 1800 = 5400 seconds. Units may repeat and come
// in any order, but blanks between pairs are refused.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::chrono::seconds total{0};
  while (!text.empty()) {
    int64_t n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    // A number at the very end has no unit and is refused, which also makes reading *r.ptr below
    // valid. The limit per number keeps the multiplication by 24 and the conversion to seconds far
    // from overflow.
    if (r.ec != std::errc() || r.ptr == text.data() + text.size() || n < 0 || n > 10'000'000) return std::nullopt;
    char unit = *r.ptr;
    text.remove_prefix(static_cast<size_t>(r.ptr - text.data()) + 1);
    switch (unit) {
      case 's': total += std::chrono::seconds(n); break;
      case 'm': total += std::chrono::minutes(n); break;
      case 'h': total += std::chrono::hours(n); break;
      case 'd': total += std::chrono::hours(24 * n); break;
      default: return std::nullopt;
    }
  }
  return total;
}

// The name in file is used for messages and as the base of relative paths; it is not opened here,
// so the text may come from elsewhere.
errors::Result<Config> ParseConfig(std::string_view text, const std::string& file) {
  Parser p;
  p.file = file;
  p.dir = fs::path(file).parent_path();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    // After a last line without a newline this is one past the end, which stops the loop. The "\r"
    // of a CRLF ending is removed by trim() below.
    pos = end + 1;
    ++p.line;
    // A comment starts a line or follows blank space; "#" inside a value stays.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
        raw = raw.substr(0, i);
        break;
      }
    }
    auto line = trim(raw);
    if (line.empty()) continue;
    errors::Error err;
    if (line.front() == '[') {
      if (line.back() != ']') {
        err = p.fail("section header without \"]\"");
      } else {
        err = p.section(line);
      }
    } else {
      err = p.keyValue(line);
    }
    if (err) return err;
  }
  if (auto err = p.finish()) return err;
  // The move is needed because p.cfg is a member, not a local variable, and would otherwise be
  // copied.
  return std::move(p.cfg);
}

errors::Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Error::New("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ParseConfig(ss.str(), path);
}

}  // namespace sandbox::controller

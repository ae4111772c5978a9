/*
 * Turns what an administrator deployed into checked values and picks the value in force for each
 * setting. LoadManaged chooses the source; a file's text passes through ReadManagedFile and
 * ParseManagedJson, which reduce it to pairs of name and RawValue, and CheckManaged judges those
 * pairs one at a time. What is wrong is collected in Loaded::problems, next to the values that
 * passed. The choosing functions at the end take those values and return the winner together with
 * its source.
 */
#include "settings/managed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace settings {

using errors::Error;

namespace {

constexpr char kControllerAddr[] = "ControllerAddr";
constexpr char kMode[] = "Mode";
constexpr char kAutostart[] = "Autostart";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Both sides are lowered, so "MODE" and "mode" both match kMode.
bool sameName(const std::string& a, const char* b) { return lower(a) == lower(b); }

// What a value of the wrong kind is, in the words of its store.
std::string kindOf(const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::String:
      return "a string";
    case RawValue::Kind::Bool:
      return "a boolean";
    case RawValue::Kind::Number:
      return "a number";
    case RawValue::Kind::Other:
      break;
  }
  return v.typeName.empty() ? "another kind" : v.typeName;
}

Error bad(const Loaded& l, const std::string& name, const std::string& what) {
  return Error::New("managed setting " + name + " in " + l.origin + ": " + what);
}

// The JSON dump adds the quotes and escapes control characters, so a value holding a line break
// still reports on one line.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// Refuses signs, spaces and empty text, which std::stoi would accept or throw on.
bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

RawValue rawOf(const nlohmann::json& j) {
  RawValue v;
  if (j.is_string()) {
    v.kind = RawValue::Kind::String;
    v.text = j.get<std::string>();
  } else if (j.is_boolean()) {
    v.kind = RawValue::Kind::Bool;
    v.boolean = j.get<bool>();
  } else if (j.is_number_integer()) {
    v.kind = RawValue::Kind::Number;
    // An unsigned value above INT64_MAX is clamped instead of wrapping negative. The clamped
    // number is neither 0 nor 1, so Autostart still refuses it.
    v.number = j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX ? INT64_MAX : j.get<int64_t>();
  } else {
    // kind stays Other here, and kindOf later quotes typeName in the report.
    v.typeName = j.is_null() ? "null" : j.is_number() ? "a fraction" : j.is_array() ? "an array" : "an object";
  }
  return v;
}

}  // namespace

Error CheckControllerAddr(std::string_view addr) {
  // The last colon separates the port, so "[fd00::1]:443" splits into "[fd00::1]" and "443". An
  // unbracketed "fd00::1" gives the host "fd00:", which the name check below refuses for its
  // colon.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error::New("no port");
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // The order matters: stoi runs only on one to five digits, so it can neither throw nor overflow.
  // "65536" passes the length test and fails the range test.
  if (!digitsOnly(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
      std::stoi(std::string(port)) > 65535) {
    return Error::New("the port is not a number from 1 to 65535");
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    bool ok = std::all_of(inner.begin(), inner.end(),
                          [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    if (ok && inner.find(':') != std::string_view::npos) return {};
    return Error::New("the host is not an IPv6 address");
  }
  if (host.empty() || host.size() > 253) return Error::New("no host");
  bool ok = std::all_of(host.begin(), host.end(),
                        [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
  if (!ok || host.front() == '.' || host.front() == '-') return Error::New("the host is not a name or an address");
  return {};
}

Loaded CheckManaged(const RawValues& raw, std::string origin) {
  Loaded l;
  // Set before the loop because bad() puts l.origin into each message.
  l.origin = std::move(origin);
  // When two spellings of one name are present, the later valid value wins; a later bad one is
  // reported and leaves the earlier value in place.
  for (const auto& [name, v] : raw) {
    if (sameName(name, kControllerAddr)) {
      if (v.kind != RawValue::Kind::String) {
        l.problems.push_back(bad(l, kControllerAddr, "host:port text expected, found " + kindOf(v)));
      } else if (auto err = CheckControllerAddr(v.text)) {
        l.problems.push_back(bad(l, kControllerAddr, quoted(v.text) + " is not host:port: " + err.Message()));
      } else {
        l.values.controllerAddr = v.text;
      }
    } else if (sameName(name, kMode)) {
      std::string mode = lower(v.text);
      if (v.kind != RawValue::Kind::String) {
        l.problems.push_back(bad(l, kMode, "\"off\", \"proxy\" or \"global\" expected, found " + kindOf(v)));
      } else if (mode != "off" && mode != "proxy" && mode != "global") {
        l.problems.push_back(bad(l, kMode, quoted(v.text) + " is not \"off\", \"proxy\" or \"global\""));
      } else {
        // Stored in lower case, so "Proxy" becomes "proxy" and readers can compare it directly.
        l.values.mode = mode;
      }
    } else if (sameName(name, kAutostart)) {
      if (v.kind == RawValue::Kind::Bool) {
        l.values.autostart = v.boolean;
      } else if (v.kind == RawValue::Kind::Number && (v.number == 0 || v.number == 1)) {
        l.values.autostart = v.number == 1;
      } else {
        // A number of the right kind but out of range is shown itself, as in "found 2"; other
        // kinds are described by kindOf.
        std::string found = v.kind == RawValue::Kind::Number ? std::to_string(v.number) : kindOf(v);
        l.problems.push_back(bad(l, kAutostart, "true, false, 1 or 0 expected, found " + found));
      }
    } else {
      l.unknown.push_back(name);
    }
  }
  return l;
}

Loaded ParseManagedJson(std::string_view text, std::string origin) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which is tested
  // next.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Loaded l;
    l.origin = std::move(origin);
    // origin has been moved from by now, so the message reads l.origin.
    l.problems.push_back(Error::New("managed settings " + l.origin + ": " +
                                    (j.is_discarded() ? "not valid JSON" : "not a JSON object")));
    return l;
  }
  RawValues raw;
  for (const auto& [name, value] : j.items()) raw.emplace_back(name, rawOf(value));
  return CheckManaged(raw, std::move(origin));
}

Loaded ReadManagedFile(const std::string& path) {
  Loaded l;
  l.origin = path;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // Absent is the usual case: no administrator deployed anything.
  if (status.type() == std::filesystem::file_type::not_found) return l;
  // The test for a missing file has to come first, since ec can be set for a missing path as well.
  // Directories and devices end up here.
  if (ec || status.type() != std::filesystem::file_type::regular) {
    l.problems.push_back(Error::New("managed settings " + path + ": not a readable file"));
    return l;
  }
  std::ifstream in(path, std::ios::binary);
  // The one extra byte tells a file of exactly 65536 bytes, which is accepted, from a larger one
  // without reading the rest.
  std::string text(kMaxManagedFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // A file shorter than the buffer ends the read with the fail and eof bits set, so only bad()
  // marks a real read error.
  if (!in.is_open() || in.bad()) {
    l.problems.push_back(Error::New("managed settings " + path + ": cannot be read"));
    return l;
  }
  if (text.size() > kMaxManagedFileBytes) {
    l.problems.push_back(Error::New("managed settings " + path + ": larger than " +
                                    std::to_string(kMaxManagedFileBytes) + " bytes"));
    return l;
  }
  return ParseManagedJson(text, path);
}

Loaded LoadManaged() {
  // An empty variable counts as unset. A set one replaces the system store altogether, even when
  // the file it names does not exist.
  if (const char* path = std::getenv(kManagedFileEnv); path && *path) return ReadManagedFile(path);
  return LoadSystemStore();
}

const char* SourceName(Source source) {
  switch (source) {
    case Source::CommandLine:
      return "command line";
    case Source::Managed:
      return "managed";
    case Source::BuiltIn:
      break;
  }
  return "built-in";
}

Choice<std::string> ControllerAddr(const std::optional<std::string>& flag, const Managed& managed,
                                   const std::string& builtIn) {
  // Presence decides, not content: an empty flag still wins over the managed value.
  if (flag) return {*flag, Source::CommandLine};
  if (managed.controllerAddr) return {*managed.controllerAddr, Source::Managed};
  return {builtIn, Source::BuiltIn};
}

Choice<std::string> StartMode(const Managed& managed) {
  if (managed.mode) return {*managed.mode, Source::Managed};
  return {"off", Source::BuiltIn};
}

Choice<bool> Autostart(const Managed& managed) {
  // The optional keeps a managed false apart from no setting: both give false, but the source
  // differs.
  if (managed.autostart) return {*managed.autostart, Source::Managed};
  return {false, Source::BuiltIn};
}

}  // namespace settings

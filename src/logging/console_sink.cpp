/*
 * Turns a JSON log record into terminal text: time, level tag, caller and message come first, then
 * the other members as key=value pairs. WriteLevel renders before it takes the lock, so the mutex
 * is held just for the write and flush, which keeps lines from different threads apart.
 */
#include "logging/console_sink.h"

namespace logging {
namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kGray = "\x1b[90m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kRed = "\x1b[31m";

struct LevelLook {
  const char* tag;
  const char* color;
};

LevelLook lookOf(std::string_view level) {
  if (level == "trace") return {"TRC", "\x1b[35m"};
  if (level == "debug") return {"DBG", "\x1b[33m"};
  if (level == "info") return {"INF", "\x1b[32m"};
  if (level == "warn") return {"WRN", "\x1b[31m"};
  if (level == "error") return {"ERR", "\x1b[1;31m"};
  if (level == "fatal") return {"FTL", "\x1b[1;31m"};
  if (level == "panic") return {"PNC", "\x1b[1;31m"};
  return {"---", ""};
}

// RFC 3339 with the fraction of the second removed.
std::string wholeSeconds(std::string t) {
  auto dot = t.find('.');
  if (dot == std::string::npos) return t;
  // The search starts at the dot because the date has hyphens too: "15:01:15.123+08:00" loses
  // ".123" and keeps its offset.
  auto end = t.find_first_of("Z+-", dot);
  if (end == std::string::npos) end = t.size();
  return t.erase(dot, end - dot);
}

std::string valueText(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Empty strings and those with spaces, quotes or equals signs go through dump instead, whose
    // quotes show where the value ends.
    if (!s.empty() && s.find_first_of(" \t\n\"=") == std::string::npos) return s;
  }
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string RenderConsole(std::string_view record, bool color) {
  Json rec = Json::parse(record, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value, so text that is not JSON is
  // returned unchanged, with no newline added.
  if (!rec.is_object()) return std::string(record);
  auto paint = [color](const char* c, const std::string& text) {
    return color && *c ? std::string(c) + text + kReset : text;
  };
  auto str = [&rec](const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  std::string line = paint(kGray, wholeSeconds(str("time")));
  auto look = lookOf(str("level"));
  line += " " + paint(look.color, look.tag);
  if (auto caller = str("caller"); !caller.empty()) line += " " + paint(kBold, caller) + paint(kCyan, " >");
  if (auto msg = str("message"); !msg.empty()) line += " " + msg;
  for (const auto& [k, v] : rec.items()) {
    if (k == "level" || k == "time" || k == "caller" || k == "message") continue;
    bool bad = k == "error" || k == "stack";
    line += " " + paint(bad ? kRed : kCyan, k + "=") + (bad ? paint(kRed, valueText(v)) : valueText(v));
  }
  line += '\n';
  return line;
}

void ConsoleSink::WriteLevel(Level, std::string_view record) {
  auto line = RenderConsole(record, color_);
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace logging

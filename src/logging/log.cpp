/*
 * Builds each log record as one line of JSON and hands it to the sinks. Info() and its siblings
 * compare their level with the installed configuration's threshold and return an Event, whose
 * setters store fields only when it is enabled. Msg then picks the configuration, FormatRecord
 * makes the text and Dispatch delivers it. The installed configuration is a shared constant object
 * swapped atomically, so a record being written keeps its snapshot while another thread installs a
 * new one.
 */
#include "logging/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "logging/detail/local_time.h"

namespace logging {
namespace {

// Allocated once and never freed, so logging still works from destructors that run at process
// exit. The default Config has no sinks, which sends records to standard error until Install is
// called.
std::atomic<std::shared_ptr<const Config>>& current() {
  static auto* cfg = new std::atomic<std::shared_ptr<const Config>>(std::make_shared<const Config>());
  return *cfg;
}

// Shared by Dispatch's fallback and ReportWriteError so that their lines do not mix. It is not
// recursive: code holding it must not call either of them.
std::mutex& stderrMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Panic:
      return "panic";
    case Level::None:
      return "";
  }
  return "";
}

void Install(std::shared_ptr<const Config> config) { current().store(std::move(config)); }
std::shared_ptr<const Config> Current() { return current().load(); }

std::string CallerText(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  auto last = path.find_last_of("/\\");
  if (last != std::string_view::npos && last > 0) {
    auto prev = path.find_last_of("/\\", last - 1);
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates towards zero, which is later than t for times before 1970. Half a second
  // before the epoch gives 0, is moved to -1 and leaves 500000000 nanoseconds, so the fraction is
  // never negative.
  if (secs > t) secs -= seconds(1);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  long off = 0;
  std::tm tm = detail::LocalTime(tt, &off);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A quarter of a second prints as ".250000000" and is trimmed to ".25". Since nanos is not zero,
  // some other digit stops the loop before the dot.
  if (nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    char z[24];
    // The sign is written apart from the digits, so that an offset of -1800 seconds keeps it and
    // becomes "-00:30".
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  std::labs(off) % 3600 / 60);
    out += z;
  }
  return out;
}

namespace {
const std::string kCollisionPrefix = "field.";
}  // namespace

std::string FormatRecord(const Config& config, Level level, const logging::Json& fields,
                         const errors::Error& err, std::chrono::system_clock::time_point now,
                         const std::source_location& loc, std::string_view message) {
  logging::Json rec = logging::Json::object();
  if (level != Level::None) rec["level"] = LevelName(level);
  // Context goes in before the fields, so a field named like a context member, such as "mode",
  // replaces its value but keeps its place.
  for (const auto& [k, v] : config.context.items()) rec[k] = v;
  for (const auto& [k, v] : fields.items()) {
    // A caller's field never replaces a member the record itself writes
    // (the user text logged as "message" would be lost): it gets a prefix.
    const bool fixed = k == "level" || k == "time" || k == "caller" || k == "message" ||
                       (err && (k == "error" || k == "stack"));
    rec[fixed ? kCollisionPrefix + k : k] = v;
  }
  if (err) {
    if (err.HasStack()) {
      logging::Json frames = logging::Json::array();
      for (const auto& f : err.Stack()) {
        frames.push_back(
            logging::Json{{"func", f.func}, {"line", std::to_string(f.line)}, {"source", f.source}});
      }
      rec["stack"] = std::move(frames);
    }
    rec["error"] = err.Message();
  }
  rec["time"] = TimeText(now);
  rec["caller"] = CallerText(loc);
  if (!message.empty()) rec["message"] = message;
  // Invalid UTF-8 is replaced instead of making dump throw, so a bad string cannot lose the
  // record.
  return rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Event::Event(Level level, bool enabled, std::source_location loc)
    : level_(level), enabled_(enabled), loc_(loc), fields_(logging::Json::object()) {}

Event::Event(Level level, bool enabled, std::source_location loc, std::shared_ptr<const Config> config)
    : level_(level),
      enabled_(enabled),
      loc_(loc),
      fields_(logging::Json::object()),
      config_(std::move(config)) {}

Event::~Event() = default;

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled_) fields_[std::string(key)] = std::string(value);
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (enabled_) fields_[std::string(key)] = value;
  return *this;
}
Event& Event::Uint(std::string_view key, uint64_t value) {
  if (enabled_) fields_[std::string(key)] = value;
  return *this;
}
Event& Event::Float(std::string_view key, double value) {
  if (enabled_) fields_[std::string(key)] = value;
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (enabled_) fields_[std::string(key)] = value;
  return *this;
}
Event& Event::Dur(std::string_view key, std::chrono::nanoseconds d) {
  if (enabled_) fields_[std::string(key)] = static_cast<double>(d.count()) / 1e6;
  return *this;
}
Event& Event::Time(std::string_view key, std::chrono::system_clock::time_point t) {
  if (enabled_) fields_[std::string(key)] = TimeText(t);
  return *this;
}
Event& Event::Json(std::string_view key, logging::Json value) {
  if (enabled_) fields_[std::string(key)] = std::move(value);
  return *this;
}
Event& Event::Strs(std::string_view key, const std::vector<std::string>& values) {
  if (enabled_) fields_[std::string(key)] = values;
  return *this;
}
Event& Event::Err(const errors::Error& err) {
  if (enabled_) err_ = err;
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!enabled_ || sent_) return;
  sent_ = true;
  // An event without its own configuration uses the one installed now, which may be newer than the
  // one whose threshold At compared.
  auto cfg = config_ ? config_ : Current();
  auto text = FormatRecord(*cfg, level_, fields_, err_, std::chrono::system_clock::now(), loc_, message);
  Dispatch(*cfg, level_, text);
}

void Dispatch(const Config& config, Level level, std::string_view record) {
  if (config.sinks.empty()) {
    std::lock_guard lock(stderrMu());
    std::fwrite(record.data(), 1, record.size(), stderr);
    return;
  }
  // No lock is held here, so a sink may call ReportWriteError from WriteLevel without deadlocking
  // on the standard error mutex.
  for (const auto& s : config.sinks) s->WriteLevel(level, record);
}

void ReportWriteError(const errors::Error& err) {
  auto line = "logging: could not write record: " + err.Message() + "\n";
  std::lock_guard lock(stderrMu());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Event At(Level level, std::source_location loc) {
  auto cfg = Current();
  bool enabled = level == Level::None || level >= cfg->threshold;
  return Event(level, enabled, loc);
}

Event Trace(std::source_location loc) { return At(Level::Trace, loc); }
Event Debug(std::source_location loc) { return At(Level::Debug, loc); }
Event Info(std::source_location loc) { return At(Level::Info, loc); }
Event Warn(std::source_location loc) { return At(Level::Warn, loc); }
Event Error(std::source_location loc) { return At(Level::Error, loc); }
// Fatal and Panic only choose the level; neither ends the process.
Event Fatal(std::source_location loc) { return At(Level::Fatal, loc); }
Event Panic(std::source_location loc) { return At(Level::Panic, loc); }

Event At(std::shared_ptr<const Config> config, Level level, std::source_location loc) {
  // Must be read before config is moved into the Event; config must not be null.
  bool enabled = level == Level::None || level >= config->threshold;
  return Event(level, enabled, loc, std::move(config));
}
Event NoLevel(std::source_location loc) { return At(Level::None, loc); }

}  // namespace logging

// Structured logging for the whole program.
//
//   logging::Info().Str("path", p).Int("port", 53).Msg("listening ipc socket");
//   logging::Error().Err(err).Msg("failed to get destinations");
//
// A record is one JSON object: the process context members, the caller's
// fields in the order added, "stack" and "error" when an error is attached,
// then "time", "caller" and "message". A caller's field named like one of
// those fixed members is written as "field.<name>" instead of replacing it.
// Records below the threshold (info)
// are dropped before they are built. Until Init runs, records go to standard
// error as JSON without the context members.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors/errors.h"

namespace logging {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic, None };

std::string_view LevelName(Level l);  // "" for None

using Json = nlohmann::ordered_json;

struct Config;

// One record under construction. Msg() writes it; a record dropped by the
// level threshold does nothing and costs no formatting.
class Event {
 public:
  Event(Level level, bool enabled, std::source_location loc);
  // A record for a logger other than the process-wide one (loggers::Logger).
  Event(Level level, bool enabled, std::source_location loc, std::shared_ptr<const Config> config);
  Event(Event&&) = default;
  Event(const Event&) = delete;
  ~Event();

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // Durations are written as decimal milliseconds.
  Event& Dur(std::string_view key, std::chrono::nanoseconds d);
  Event& Time(std::string_view key, std::chrono::system_clock::time_point t);
  Event& Json(std::string_view key, logging::Json value);
  Event& Strs(std::string_view key, const std::vector<std::string>& values);
  // Attaches an error: written as "stack" (when it records one) and "error".
  Event& Err(const errors::Error& err);
  bool Enabled() const { return enabled_; }

  void Msg(std::string_view message);
  void Send() { Msg(""); }

 private:
  Level level_;
  bool enabled_;
  bool sent_ = false;
  std::source_location loc_;
  logging::Json fields_;
  errors::Error err_;
  std::shared_ptr<const Config> config_;  // null: the process-wide logger at Msg time
};

Event Trace(std::source_location loc = std::source_location::current());
Event Debug(std::source_location loc = std::source_location::current());
Event Info(std::source_location loc = std::source_location::current());
Event Warn(std::source_location loc = std::source_location::current());
Event Error(std::source_location loc = std::source_location::current());
Event Fatal(std::source_location loc = std::source_location::current());
Event Panic(std::source_location loc = std::source_location::current());
Event NoLevel(std::source_location loc = std::source_location::current());
Event At(Level level, std::source_location loc = std::source_location::current());

// A sink receives each whole record (one JSON line ending with "\n") with its
// level. A sink whose write fails reports it with ReportWriteError; the caller
// of the record is not told.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLevel(Level level, std::string_view record) = 0;
};

// Writes "logging: could not write record: <error>" on standard error.
void ReportWriteError(const errors::Error& err);

// The process-wide logger's configuration: context members, sinks and the
// threshold. Replaced as a whole by Init; readers take a snapshot.
struct Config {
  Level threshold = Level::Info;
  logging::Json context = logging::Json::object();  // "mode" .. "deviceOsVersion"
  std::vector<std::shared_ptr<Sink>> sinks;         // empty: default stderr sink
};

void Install(std::shared_ptr<const Config> config);
std::shared_ptr<const Config> Current();

// A record written through the given configuration instead of the
// process-wide one, with that configuration's threshold.
Event At(std::shared_ptr<const Config> config, Level level,
         std::source_location loc = std::source_location::current());

// Hands a finished record to the configuration's sinks (standard error when
// it has none).
void Dispatch(const Config& config, Level level, std::string_view record);

// Builds the record text exactly as written to the sinks (for tests and sinks).
std::string FormatRecord(const Config& config, Level level, const logging::Json& fields,
                         const errors::Error& err, std::chrono::system_clock::time_point now,
                         const std::source_location& loc, std::string_view message);

// "dir/file.cpp:123" from a call site: the last two path components and the line.
std::string CallerText(const std::source_location& loc);
// RFC 3339 local time with nanoseconds, trailing zeros of the fraction removed.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace logging

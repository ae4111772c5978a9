// Logger: a handle on the process-wide logger with the same operations,
// passed to components that take their logger as a value (the gRPC error
// interceptors). A default Logger writes wherever the process-wide logger
// writes at the time of each record; With and Output derive a logger with
// more context or another sink.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace loggers {

class Logger {
 public:
  Logger() = default;

  // A copy of the process-wide logger as configured now.
  static Logger Process();

  // A logger whose records carry key=value after the existing context.
  Logger With(std::string_view key, logging::Json value) const;
  // A logger writing to sink only.
  Logger Output(std::shared_ptr<logging::Sink> sink) const;
  // A logger with another level threshold.
  Logger Level(logging::Level threshold) const;

  logging::Event Trace(std::source_location loc = std::source_location::current()) const;
  logging::Event Debug(std::source_location loc = std::source_location::current()) const;
  logging::Event Info(std::source_location loc = std::source_location::current()) const;
  logging::Event Warn(std::source_location loc = std::source_location::current()) const;
  logging::Event Error(std::source_location loc = std::source_location::current()) const;
  logging::Event Fatal(std::source_location loc = std::source_location::current()) const;
  logging::Event Panic(std::source_location loc = std::source_location::current()) const;
  logging::Event Log(std::source_location loc = std::source_location::current()) const;  // no level
  logging::Event At(logging::Level level, std::source_location loc = std::source_location::current()) const;

 private:
  explicit Logger(std::shared_ptr<const logging::Config> config) : config_(std::move(config)) {}
  std::shared_ptr<const logging::Config> base() const;
  std::shared_ptr<const logging::Config> config_;  // null: follow the process-wide logger
};

}  // namespace loggers

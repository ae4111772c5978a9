/*
 * Derives loggers by copying the effective Config, changing the copy and wrapping it in a new
 * handle, so a Config already in use is left as it was. A handle without a Config looks up the
 * process-wide one at each call, but deriving from it fixes the settings of that moment.
 */
#include "infra/loggers/logger.h"

namespace loggers {

Logger Logger::Process() { return Logger(logging::Current()); }

std::shared_ptr<const logging::Config> Logger::base() const { return config_ ? config_ : logging::Current(); }

Logger Logger::With(std::string_view key, logging::Json value) const {
  auto next = std::make_shared<logging::Config>(*base());
  // A key already in the context gets its value replaced rather than a second entry.
  next->context[std::string(key)] = std::move(value);
  return Logger(std::move(next));
}

Logger Logger::Output(std::shared_ptr<logging::Sink> sink) const {
  auto next = std::make_shared<logging::Config>(*base());
  next->sinks = {std::move(sink)};
  return Logger(std::move(next));
}

Logger Logger::Level(logging::Level threshold) const {
  auto next = std::make_shared<logging::Config>(*base());
  next->threshold = threshold;
  return Logger(std::move(next));
}

logging::Event Logger::At(logging::Level level, std::source_location loc) const {
  if (!config_) return logging::At(level, loc);
  return logging::At(config_, level, loc);
}

// These wrappers pass loc on explicitly; if At took its default here, records would name this file
// as the caller.
logging::Event Logger::Trace(std::source_location loc) const { return At(logging::Level::Trace, loc); }
logging::Event Logger::Debug(std::source_location loc) const { return At(logging::Level::Debug, loc); }
logging::Event Logger::Info(std::source_location loc) const { return At(logging::Level::Info, loc); }
logging::Event Logger::Warn(std::source_location loc) const { return At(logging::Level::Warn, loc); }
logging::Event Logger::Error(std::source_location loc) const { return At(logging::Level::Error, loc); }
logging::Event Logger::Fatal(std::source_location loc) const { return At(logging::Level::Fatal, loc); }
logging::Event Logger::Panic(std::source_location loc) const { return At(logging::Level::Panic, loc); }
logging::Event Logger::Log(std::source_location loc) const { return At(logging::Level::None, loc); }

}  // namespace loggers

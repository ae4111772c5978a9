/*
 * Captures rendered records in memory and parses them back as JSON to check which sink they reach,
 * their key order and their level filtering.
 */
#include "infra/loggers/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

struct Capture : logging::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void WriteLevel(logging::Level, std::string_view rec) override {
    std::lock_guard lock(mu);
    // Stores a copy, since rec is only a view.
    lines.emplace_back(rec);
  }
};

TEST(Logger, DerivedLoggersKeepContextOrderAndThresholdAndLeaveTheProcessLoggerAlone) {
  auto processSink = std::make_shared<Capture>();
  auto cfg = std::make_shared<logging::Config>();
  cfg->context["mode"] = "child";
  cfg->sinks = {processSink};
  logging::Install(cfg);

  auto own = std::make_shared<Capture>();
  auto l = loggers::Logger::Process().Output(own).With("component", "ipc-child");
  l.Info().Str("k", "v").Msg("served");
  l.Debug().Msg("dropped");
  l.Level(logging::Level::Debug).Debug().Msg("kept");
  l.Log().Msg("plain");

  // "served", "kept" and "plain" arrive; "dropped" falls below the threshold in force.
  ASSERT_EQ(own->lines.size(), 3u);
  auto rec = logging::Json::parse(own->lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // Inherited context comes before the key added by With, and both before the event's own field.
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "mode", "component", "k", "time", "caller", "message"}));
  EXPECT_EQ(logging::Json::parse(own->lines[2]).count("level"), 0u);
  EXPECT_TRUE(processSink->lines.empty());

  // A default logger follows whatever the process logger is at write time.
  loggers::Logger follow;
  auto later = std::make_shared<Capture>();
  // Copying cfg keeps the context and threshold, so only the sink differs.
  auto cfg2 = std::make_shared<logging::Config>(*cfg);
  cfg2->sinks = {later};
  logging::Install(cfg2);
  follow.Warn().Msg("to the new sink");
  EXPECT_EQ(later->lines.size(), 1u);
  EXPECT_TRUE(processSink->lines.empty());
}

}  // namespace

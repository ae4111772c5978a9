// ConsoleSink: records as human-readable coloured lines, for a terminal.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace logging {

class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(std::FILE* out = stdout, bool color = true) : out_(out), color_(color) {}
  // Writes the rendered line in one call.
  void WriteLevel(Level level, std::string_view record) override;

 private:
  std::FILE* out_;
  bool color_;
  std::mutex mu_;
};

// "2024-06-26T15:01:15+08:00 INF vyr/core.cpp:42 > initialized port=10800 ..."
// Times are cut to whole seconds; the fixed members are shown like any field.
std::string RenderConsole(std::string_view record, bool color);

}  // namespace logging

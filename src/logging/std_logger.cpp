/*
 * Turns characters streamed into a buffer into log records, one per line. Writes append to
 * pending_ under the mutex, then complete lines are taken out and logged; a flush also sends an
 * unfinished line. Print goes straight to the logger and leaves pending_ alone.
 */
#include "logging/std_logger.h"

#include <vector>

#include "logging/log.h"

namespace logging {

void StdLogger::Print(std::string_view line, std::source_location loc) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  NoLevel(loc).Msg(line);
}

StdLogger::int_type StdLogger::overflow(int_type ch) {
  // An eof argument carries no character; any value other than eof reports success to the stream.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  xsputn(&c, 1);
  return ch;
}

std::streamsize StdLogger::xsputn(const char* s, std::streamsize n) {
  {
    std::lock_guard lock(mu_);
    pending_.append(s, static_cast<size_t>(n));
  }
  emitLines(false);
  return n;
}

int StdLogger::sync() {
  emitLines(true);
  return 0;
}

// With "a\nb" pending, false logs "a" and keeps "b", while true logs both.
void StdLogger::emitLines(bool partialToo) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.emplace_back(pending_, start, nl - start);
    }
    pending_.erase(0, start);
    if (partialToo && !pending_.empty()) {
      lines.push_back(std::move(pending_));
      // A moved-from string has unspecified content, so it is emptied explicitly.
      pending_.clear();
    }
  }
  // Records are written outside the lock: a sink may itself use std::clog.
  for (const auto& l : lines) NoLevel().Msg(l);
}

StdLogger& ProcessStdLogger() {
  static auto* l = new StdLogger();
  return *l;
}

}  // namespace logging

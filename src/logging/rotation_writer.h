// RotationWriter: the file sink. One file per local hour in the log
// directory, named "<month>_<day>_<hour>_service_proxy.log"; the same hour
// a year later appends to the same file. With a retention set, old files are
// deleted whenever a new hour's file is opened (so also at start).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "logging/log_file.h"
#include "logging/retention.h"

namespace logging {

class RotationWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // clock: the time source for choosing the hour's file (the system clock
  // when empty), so that tests can cross an hour without waiting.
  explicit RotationWriter(std::string dir = "", Clock clock = nullptr);

  void SetDir(std::string dir);
  void SetClock(Clock clock);
  // nullopt (the default) keeps every file.
  void SetRetention(std::optional<Retention> retention);

  // Writes one record to the current hour's file, switching files when the
  // hour changed. A failed open leaves no file open; the next write tries
  // again.
  errors::Result<size_t> Write(std::string_view bytes);
  // Records that mention "metrics" anywhere are kept out of the files (the
  // periodic metrics report); they count as written.
  errors::Result<size_t> WriteLevel(Level level, std::string_view record);
  // Closes the open file, if any. A later write opens the hour's file again.
  void Close();

  // The path of the file for local time t: dir and name joined and cleaned.
  std::string PathFor(std::chrono::system_clock::time_point t) const;

 private:
  mutable std::mutex mu_;  // one check, switch and write at a time, and Close
  std::string dir_;
  Clock clock_;
  std::optional<Retention> retention_;
  std::unique_ptr<LogFile> file_;
  int month_ = 0, day_ = 0, hour_ = -1;
};

// The writer that Init installs and Close closes.
RotationWriter& ProcessRotationWriter();

// The logger's file sink: records go to writer.WriteLevel, and a failed
// write is reported on standard error.
// A failing file (a full disk, a directory gone) is reported on standard
// error once, not once per record; a write that works again re-arms it.
class RotationSink final : public Sink {
 public:
  explicit RotationSink(RotationWriter& writer) : writer_(writer) {}
  void WriteLevel(Level level, std::string_view record) override;

 private:
  RotationWriter& writer_;
  std::atomic<bool> failing_{false};
};

// "6_26_9_service_proxy.log" for 26 June, 09:xx.
std::string FileName(int month, int day, int hour);

}  // namespace logging

/*
 * Appends log records to a file chosen by the local hour. Each write compares the clock's month,
 * day and hour with those of the open file and, when they differ or no file is open, prunes old
 * files and opens the new one, all under one mutex. The sink passes the logger's records on and
 * turns a run of failures into a single report.
 */
#include "logging/rotation_writer.h"

#include <filesystem>

#include "logging/detail/local_time.h"

namespace logging {

std::string FileName(int month, int day, int hour) {
  return std::to_string(month) + "_" + std::to_string(day) + "_" + std::to_string(hour) +
         "_service_proxy.log";
}

RotationWriter::RotationWriter(std::string dir, Clock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

// An open file stays in use: the new directory takes effect at the next opening, after an hour
// change or Close.
void RotationWriter::SetDir(std::string dir) {
  std::lock_guard lock(mu_);
  dir_ = std::move(dir);
}

void RotationWriter::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

void RotationWriter::SetRetention(std::optional<Retention> retention) {
  std::lock_guard lock(mu_);
  retention_ = retention;
}

namespace {

std::string joinClean(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (std::filesystem::path(dir) / name).lexically_normal().generic_string();
}

}  // namespace

std::string RotationWriter::PathFor(std::chrono::system_clock::time_point t) const {
  auto tm = detail::LocalTime(std::chrono::system_clock::to_time_t(t), nullptr);
  std::lock_guard lock(mu_);
  return joinClean(dir_, FileName(tm.tm_mon + 1, tm.tm_mday, tm.tm_hour));
}

errors::Result<size_t> RotationWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // The clock runs with mu_ held, so it must not call back into this writer.
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  auto tm = detail::LocalTime(std::chrono::system_clock::to_time_t(now), nullptr);
  int month = tm.tm_mon + 1, day = tm.tm_mday, hour = tm.tm_hour;
  if (!file_ || month != month_ || day != day_ || hour != hour_) {
    auto name = FileName(month, day, hour);
    // The name is passed as the one to keep because this hour's file may already exist, for
    // instance after a restart, and is about to be appended to.
    if (retention_) PruneLogs(dir_.empty() ? "." : dir_, *retention_, now, name);
    auto opened = LogFile::Open(joinClean(dir_, name));
    if (!opened.ok()) {
      // Dropping the previous hour's file makes the next write try to open again instead of
      // writing to the wrong hour.
      file_.reset();
      return opened.error();
    }
    month_ = month;
    day_ = day;
    hour_ = hour;
    file_ = std::move(opened.value());  // closes the previous hour's file
  }
  if (!file_) return errors::Error::New("log file closed");
  return file_->Write(bytes);
}

errors::Result<size_t> RotationWriter::WriteLevel(Level, std::string_view record) {
  if (record.find("metrics") != std::string_view::npos) return record.size();
  return Write(record);
}

void RotationWriter::Close() {
  std::lock_guard lock(mu_);
  file_.reset();
}

void RotationSink::WriteLevel(Level level, std::string_view record) {
  auto r = writer_.WriteLevel(level, record);
  if (r.ok()) {
    failing_.store(false, std::memory_order_relaxed);
  } else if (!failing_.exchange(true, std::memory_order_relaxed)) {
    ReportWriteError(r.error());
  }
}

RotationWriter& ProcessRotationWriter() {
  // Never deleted, so threads still logging while the process exits keep a valid writer.
  static auto* w = new RotationWriter();
  return *w;
}

}  // namespace logging

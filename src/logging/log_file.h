// LogFile: one log file opened for appending.
//
// The elevated child process writes into the user's log directory, so the
// open must not be redirected by anything planted there: a link at the file's
// name (symbolic, hard or a reparse point) or a special file makes the open
// fail, and the permissions are re-set on the opened file itself, never
// through its path.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace logging {

class LogFile {
 public:
  // Opens path for appending, creating it when missing with permissions
  // read-write for everyone, and sets those permissions again.
  static errors::Result<std::unique_ptr<LogFile>> Open(const std::string& path);

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all of bytes (one record) or fails.
  errors::Result<size_t> Write(std::string_view bytes);

 private:
  struct Impl;
  explicit LogFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace logging

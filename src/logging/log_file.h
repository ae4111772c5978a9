// LogFile: one log file opened for appending.
//
// The elevated child process writes into the user's log directory, so the
// open must not be redirected by anything planted there: a link at the file's
// name (symbolic, hard or a reparse point) or a special file makes the open
// fail, and the permissions are re-set on the opened file itself, never
// through its path. Log files are their user's alone: read-write for the
// owner only, and the child's files are handed to the user who launched it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"
#include "utils/safedirs/safedirs.h"

namespace logging {

// The account a file is handed to (Linux uid and gid).
struct FileOwner {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class LogFile {
 public:
  // Opens path for appending, creating it when missing read-write for its
  // owner only (Windows: the folder's inherited ACL), and sets that mode
  // again.
  static errors::Result<std::unique_ptr<LogFile>> Open(const std::string& path);
  // The same for the file `name` inside an opened folder, found through the
  // folder itself rather than its path (Linux), and owned by `owner` when
  // given (Linux; the elevated child's files belong to its user).
  static errors::Result<std::unique_ptr<LogFile>> OpenIn(const safedirs::Folder& folder, const std::string& name,
                                                         std::optional<FileOwner> owner);

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes all of bytes (one record) or fails.
  errors::Result<size_t> Write(std::string_view bytes);

 private:
  struct Impl;
  explicit LogFile(std::unique_ptr<Impl> impl);
  // Linux: takes an open descriptor (or a failed open's -1 and errno).
  static errors::Result<std::unique_ptr<LogFile>> adopt(int fd, const std::string& path,
                                                        std::optional<FileOwner> owner);
  std::unique_ptr<Impl> impl_;
};

}  // namespace logging

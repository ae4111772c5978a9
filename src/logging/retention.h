// Retention of the hourly log files: without it a client that runs for
// months fills the disk, one file an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

struct Retention {
  std::chrono::hours maxAge{24 * 7};  // by last write; zero keeps files of any age
  uint64_t maxBytes = 200ull << 20;   // all hourly files together; zero sets no bound
};

// Deletes this program's hourly files in `dir` (the names FileName gives;
// nothing else in the folder is touched) that were last written more than
// maxAge before `now`, then the oldest of the rest until they take at most
// maxBytes together. The file named `keep` (the one being written) is never
// deleted. Returns the names it deleted; a file that cannot be deleted is
// skipped.
std::vector<std::string> PruneLogs(const std::string& dir, const Retention& retention,
                                   std::chrono::system_clock::time_point now, std::string_view keep);

}  // namespace logging

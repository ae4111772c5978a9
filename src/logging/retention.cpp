/*
 * Lists one folder's hourly log files, sorts them by last write and deletes from the oldest end
 * while either limit is exceeded. File system errors arrive as error codes: one on a single file
 * skips that file, and one on the listing ends it, with the files found so far still pruned.
 */
#include "logging/retention.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace logging {

namespace fs = std::filesystem;

namespace {

// "<month>_<day>_<hour>_service_proxy.log", each number one or two digits.
bool isHourlyLogName(std::string_view name) {
  constexpr std::string_view kSuffix = "_service_proxy.log";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  for (int field = 0; field < 3; ++field) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits > 2) return false;
    name.remove_prefix(digits);
    if (field < 2) {
      if (name.empty() || name.front() != '_') return false;
      name.remove_prefix(1);
    }
  }
  // Leftover characters fail the name: the three fields use up "6_26_9" but not "6_26_9_1".
  return name.empty();
}

struct Entry {
  fs::path path;
  std::chrono::system_clock::time_point written;
  uint64_t size;
};

}  // namespace

std::vector<std::string> PruneLogs(const std::string& dir, const Retention& retention,
                                   std::chrono::system_clock::time_point now, std::string_view keep) {
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!isHourlyLogName(name) || name == keep) continue;
    std::error_code e1, e2, e3;
    if (!it->is_regular_file(e1) || e1) continue;
    auto written = it->last_write_time(e2);
    auto size = it->file_size(e3);
    if (e2 || e3) continue;
    files.push_back({it->path(), std::chrono::file_clock::to_sys(written), size});
  }
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.written < b.written; });

  uint64_t keptBytes = 0;
  std::error_code kept;
  if (!keep.empty()) {
    // The kept file is not in the list, yet its size counts toward the budget; if it does not
    // exist yet, it counts as zero.
    auto size = fs::file_size(fs::path(dir) / std::string(keep), kept);
    if (!kept) keptBytes = size;
  }
  for (const auto& f : files) keptBytes += f.size;

  std::vector<std::string> deleted;
  for (const auto& f : files) {
    bool tooOld = retention.maxAge.count() > 0 && now - f.written > retention.maxAge;
    // With a budget of 200, a kept file of 50 and two recent files of 100, the sum is 250;
    // deleting the older one leaves 150 and the loop ends.
    bool overBudget = retention.maxBytes > 0 && keptBytes > retention.maxBytes;
    if (!tooOld && !overBudget) break;  // sorted oldest first: newer files are neither
    std::error_code e;
    // A file that stays keeps its bytes in the sum, so a newer one may go in its place.
    if (!fs::remove(f.path, e) || e) continue;
    keptBytes -= f.size;
    deleted.push_back(f.path.filename().string());
  }
  return deleted;
}

}  // namespace logging

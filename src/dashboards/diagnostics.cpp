#include "dashboards/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "dashboards/zip.h"

namespace dashboards {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> bundleBusy{false};

// At most `size` bytes from the start of p: a log file keeps growing while
// it is read, and what it gained after it was listed is not counted in the
// budget.
std::string readPrefix(const fs::path& p, std::uintmax_t size) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  std::string s(static_cast<size_t>(size), '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

}  // namespace

std::vector<LogFile> ListLogs(const std::string& dir) {
  std::vector<LogFile> logs;
  if (dir.empty()) return logs;
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    auto name = it->path().filename().string();
    if (!name.ends_with("_service_proxy.log")) continue;
    auto written = it->last_write_time(fec);
    if (fec || now - written > kBundleWindow) continue;
    auto size = it->file_size(fec);
    if (fec) continue;
    logs.push_back({it->path(), written, size});
  }
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.written > b.written; });
  return logs;
}

std::string BuildBundle(const BundleInputs& in) { return BuildBundle(in, ListLogs(in.logDir)); }

std::string BuildBundle(const BundleInputs& in, const std::vector<LogFile>& logs) {
  ZipWriter zip;
  zip.Add("state.json", Redact(in.state, in.secrets), in.now);
  zip.Add("routes.json", Redact(in.routes, in.secrets), in.now);
  zip.Add("connections.json", Redact(in.connections, in.secrets), in.now);
  zip.Add("versions.json", Redact(in.versions, in.secrets), in.now);
  zip.Add("os.json", Redact(in.os, in.secrets), in.now);

  auto nowFile = fs::file_time_type::clock::now();
  std::uintmax_t used = 0;
  for (const auto& l : logs) {
    if (l.size > in.logBudget - used) continue;
    std::string text = readPrefix(l.path, l.size);
    used += text.size();
    auto modified =
        in.now - std::chrono::duration_cast<std::chrono::system_clock::duration>(nowFile - l.written);
    zip.Add("logs/" + l.path.filename().string(), Redact(text, in.secrets), modified);
  }
  return zip.Finish();
}

std::unique_ptr<BundleSlot> BundleSlot::TryTake() {
  if (bundleBusy.exchange(true)) return nullptr;
  return std::unique_ptr<BundleSlot>(new BundleSlot());
}

BundleSlot::~BundleSlot() { bundleBusy.store(false); }

}  // namespace dashboards

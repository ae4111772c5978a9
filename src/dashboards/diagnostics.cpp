#include "dashboards/diagnostics.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dashboards/zip.h"

namespace dashboards {

namespace fs = std::filesystem;

namespace {

constexpr auto kLogWindow = std::chrono::hours(24);
constexpr uintmax_t kLogBudget = 64ull << 20;

struct Rule {
  Rule(const char* pattern, const char* r) : re(pattern), rewrite(r) {}
  RE2 re;
  const char* rewrite;
};

const std::vector<std::unique_ptr<Rule>>& rules() {
  static auto* r = [] {
    auto* v = new std::vector<std::unique_ptr<Rule>>();
    auto add = [v](const char* pattern, const char* rewrite) {
      v->push_back(std::make_unique<Rule>(pattern, rewrite));
    };
    add(R"re((?i)(bearer\s+)[A-Za-z0-9._~+/=-]+)re", R"re(\1[redacted])re");
    add(R"re((?i)("(?:token|ticket|code|credential|authorization|username|useravatar|passport)"\s*:\s*")(?:[^"\\]|\\.)*")re",
        R"re(\1[redacted]")re");
    // URL and form parameters; "%7C" or "|" may join the code to its
    // redirect URI in a sign-in credential.
    add(R"re((?i)(\b(?:code|token|ticket|credential)=)[^&\s"'<>]+)re", R"re(\1[redacted])re");
    return v;
  }();
  return *r;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string Redact(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // Longer secrets first, so that one containing another goes whole.
  std::vector<std::string> sorted;
  for (const auto& s : secrets) {
    if (s.size() >= 3) sorted.push_back(s);
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : sorted) {
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + sizeof(kRedacted) - 1)) {
      out.replace(at, s.size(), kRedacted);
    }
  }
  for (const auto& rule : rules()) RE2::GlobalReplace(&out, rule->re, rule->rewrite);
  return out;
}

std::string BuildBundle(const BundleInputs& in) {
  ZipWriter zip;
  zip.Add("state.json", Redact(in.state, in.secrets), in.now);
  zip.Add("routes.json", Redact(in.routes, in.secrets), in.now);
  zip.Add("connections.json", Redact(in.connections, in.secrets), in.now);
  zip.Add("versions.json", Redact(in.versions, in.secrets), in.now);
  zip.Add("os.json", Redact(in.os, in.secrets), in.now);

  struct LogFile {
    fs::path path;
    fs::file_time_type written;
    uintmax_t size;
  };
  std::vector<LogFile> logs;
  std::error_code ec;
  auto nowFile = fs::file_time_type::clock::now();
  if (!in.logDir.empty()) {
    for (fs::directory_iterator it(in.logDir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      auto name = it->path().filename().string();
      if (!name.ends_with("_service_proxy.log")) continue;
      auto written = it->last_write_time(fec);
      if (fec || nowFile - written > kLogWindow) continue;
      logs.push_back({it->path(), written, it->file_size(fec)});
    }
  }
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.written > b.written; });
  uintmax_t used = 0;
  for (const auto& l : logs) {
    if (used + l.size > kLogBudget) break;
    used += l.size;
    auto modified =
        in.now - std::chrono::duration_cast<std::chrono::system_clock::duration>(nowFile - l.written);
    zip.Add("logs/" + l.path.filename().string(), Redact(readFile(l.path), in.secrets), modified);
  }
  return zip.Finish();
}

}  // namespace dashboards

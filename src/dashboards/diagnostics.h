// The diagnostics bundle: one zip with the last 24 hours of log files, the
// current state, routes and connection table, the versions and the OS facts,
// for the user to hand to support. Nothing in it may let its reader act as
// the user: every session token the client held within the day (the token
// is also the gateways' ticket), OAuth codes, credentials of any kind and
// the user's names are replaced wherever they show (redact.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dashboards/redact.h"

namespace dashboards {

// How far back the bundle looks: log files written and session tokens held
// within this time.
inline constexpr auto kBundleWindow = std::chrono::hours(24);

struct BundleInputs {
  std::string logDir;
  std::chrono::system_clock::time_point now;
  // Each becomes a file of its own (JSON documents).
  std::string state, routes, connections, versions, os;
  std::vector<std::string> secrets;
  // Log bytes the bundle may carry in all.
  std::uintmax_t logBudget = 64ull << 20;
};

// A log file as listed: the size it had then is all of it that is read.
struct LogFile {
  std::filesystem::path path;
  std::filesystem::file_time_type written;
  std::uintmax_t size = 0;
};

// The "*_service_proxy.log" files of dir written to within kBundleWindow,
// newest first.
std::vector<LogFile> ListLogs(const std::string& dir);

// The zip, every member redacted, with the log files of ListLogs(logDir).
std::string BuildBundle(const BundleInputs& in);
// The same with the log files listed already. Each is read up to its listed
// size, so that one written to meanwhile adds nothing unlisted; newest
// first, as many as fit in logBudget: one that does not fit is left out and
// older, smaller ones may still go in.
std::string BuildBundle(const BundleInputs& in, const std::vector<LogFile>& logs);

// Bundles are built one at a time, as each holds up to the budget in memory
// several times over (read, redacted, packed). Whoever holds the slot
// builds; while it is held TryTake gives nothing and the request is turned
// away (429).
class BundleSlot {
 public:
  static std::unique_ptr<BundleSlot> TryTake();
  ~BundleSlot();
  BundleSlot(const BundleSlot&) = delete;
  BundleSlot& operator=(const BundleSlot&) = delete;

 private:
  BundleSlot() = default;
};

}  // namespace dashboards

// The diagnostics bundle: one zip with the last 24 hours of log files, the
// current state, routes and connection table, the versions and the OS facts,
// for the user to hand to support. Nothing in it may let its reader act as
// the user: the session token (which is also the gateways' ticket), OAuth
// codes and the user's names are replaced wherever they show.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace dashboards {

inline constexpr char kRedacted[] = "[redacted]";

// Replaces each of `secrets` (exact text; ones shorter than 3 characters are
// ignored) and whatever reads as a credential: bearer tokens, "code=" and
// "token="-style parameters, and the values of JSON members named token,
// ticket, code, credential, authorization, userName, userAvatar, passport.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

struct BundleInputs {
  std::string logDir;
  std::chrono::system_clock::time_point now;
  // Each becomes a file of its own (JSON documents).
  std::string state, routes, connections, versions, os;
  std::vector<std::string> secrets;
};

// The zip, every member redacted. Log files are the "*_service_proxy.log"
// files of logDir written to within 24 hours of `now`, newest first, up to
// 64 MiB in all.
std::string BuildBundle(const BundleInputs& in);

}  // namespace dashboards

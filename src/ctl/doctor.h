// `varnell doctor`: the checks of a running client's paths, in the order a
// connection needs them, each with a verdict and, when it fails, what to do.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ctl {

enum class Verdict { Pass, Fail, Warn, NotApplicable };

struct CheckResult {
  std::string check;   // "client", "session", "controller", "gateway 10.0.0.1:443", ...
  Verdict verdict = Verdict::Pass;
  std::string detail;  // what was found
  std::string fix;     // what to do, for a failure
};

// One line per check: "✓ controller  127.0.0.1:4000 answers (12 ms)", with
// " — fix" after a failure. The names are aligned by display width.
std::string DoctorText(const std::vector<CheckResult>& results);
nlohmann::ordered_json DoctorJson(const std::vector<CheckResult>& results);
// Whether nothing failed (warnings and checks that do not apply pass).
bool DoctorPassed(const std::vector<CheckResult>& results);

}  // namespace ctl

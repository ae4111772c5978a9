/*
 * Turns the Date header of a controller's answer and the local times around the call into a clock
 * offset, then the offset into a doctor verdict; when no offset can be had, the reason travels in
 * its place and becomes a not-applicable result instead of a failure.
 */
#include "ctl/clock_check.h"

#include <cmath>
#include <cstdlib>

#include "ctl/views.h"
#include "utils/httpdates/httpdates.h"

namespace ctl {

using namespace std::chrono;

ClockReading ReadClock(const rpc::Metadata& headers, system_clock::time_point sent,
                       system_clock::time_point answered) {
  auto date = rpc::MetadataGet(headers, "date");
  if (!date) return {std::nullopt, "the controller does not tell its time (its answers carry no Date)"};
  auto theirs = httpdates::Parse(*date);
  if (!theirs) return {std::nullopt, "the controller's Date \"" + *date + "\" is not an HTTP date"};
  auto ours = sent + (answered - sent) / 2;
  return {duration_cast<milliseconds>(ours - (*theirs + 500ms)), ""};
}

CheckResult ClockCheck(const ClockReading& r) {
  if (!r.ahead) return {"clock", Verdict::NotApplicable, r.unknown, ""};
  // Rounds to whole seconds, halves away from zero, before the tolerance is tested: 10499 ms
  // becomes 10 and passes, 10500 ms becomes 11 and fails.
  auto secs = static_cast<int64_t>(std::llround(static_cast<double>(r.ahead->count()) / 1000));
  std::string allowed = " (a session allows " + Age(kClockTolerance.count()) + " either way)";
  std::string off = Age(std::llabs(secs)) + (secs > 0 ? " ahead of" : " behind") + " the controller's";
  if (std::llabs(secs) <= kClockTolerance.count()) {
    return {"clock", Verdict::Pass, (secs == 0 ? "agrees with the controller's to a second" : off) + allowed,
            ""};
  }
  std::string effect =
      secs > 0 ? "sessions end early by as much" : "the client keeps using sessions the controller has ended";
  return {"clock", Verdict::Fail, off + allowed + "; " + effect,
          "set this machine's clock right, best from network time"};
}

}  // namespace ctl

// The clock check of `varnell doctor`: the local clock against the
// controller's, as its Date header tells it, within the margin a session has.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ctl/doctor.h"
#include "rpc/metadata.h"

namespace ctl {

// The client signs out this long before its session ends by its own clock:
// a clock further behind the controller's keeps a session the controller has
// already ended, one further ahead ends sessions that much early.
inline constexpr std::chrono::seconds kClockTolerance{10};

// How far the local clock runs ahead of the controller's (negative: behind),
// from the Date among an answer's headers and the local times just before the
// call and once its answer came; the date tells the second, so the
// controller's time is taken as the middle of it. Otherwise why not.
struct ClockReading {
  std::optional<std::chrono::milliseconds> ahead;
  std::string unknown;
};
ClockReading ReadClock(const rpc::Metadata& headers, std::chrono::system_clock::time_point sent,
                       std::chrono::system_clock::time_point answered);

// ✓ within kClockTolerance, ✗ beyond it with what to do, - without a reading.
CheckResult ClockCheck(const ClockReading& r);

}  // namespace ctl

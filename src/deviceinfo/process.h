// Figures about this process for the metrics report: its CPU use and its
// resident memory beside the machine's physical memory.
#pragma once

#include <cstdint>

#include "utils/errors/errors.h"

namespace deviceinfo {

// CPU time used by this process, in percent of one core, since the previous
// call (the first call measures from the process's start).
errors::Result<double> ProcessCpu();

struct MemoryUsage {
  uint64_t Used = 0;   // resident memory of this process, bytes
  uint64_t Total = 0;  // the machine's physical memory, bytes
};

errors::Result<MemoryUsage> ProcessMemory();

}  // namespace deviceinfo

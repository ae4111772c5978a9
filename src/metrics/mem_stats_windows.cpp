#include <windows.h>
#include <psapi.h>

#include "metrics/mem_stats.h"

namespace metrics {

// Windows keeps no allocator totals that are cheap to read (walking the heaps
// stops them), so the figures come from the process's memory counters:
// private committed bytes for what the heaps hold and have reserved from the
// system.
MemStats ReadMemStats() {
  MemStats s;
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof(pmc);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof(pmc)))
    return s;
  // Older systems (and Wine) leave PrivateUsage at 0; the commit charge is
  // the same figure there.
  const uint64_t priv = pmc.PrivateUsage ? pmc.PrivateUsage : pmc.PagefileUsage;
  s.HeapAlloc = priv;
  s.HeapInuse = priv;
  s.HeapSys = pmc.PagefileUsage > priv ? pmc.PagefileUsage : priv;
  s.HeapIdle = s.HeapSys - s.HeapInuse;
  return s;
}

}  // namespace metrics

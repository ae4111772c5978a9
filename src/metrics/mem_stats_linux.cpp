/*
 * Fills the heap figures from glibc's mallinfo2, available since 2.33; with an older or different
 * C library they all stay zero.
 */
#include "metrics/mem_stats.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace metrics {

MemStats ReadMemStats() {
  MemStats s;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = mallinfo2();
  // Blocks mapped directly are counted outside the arena, hence the addition.
  s.HeapAlloc = mi.uordblks + mi.hblkhd;
  s.HeapInuse = mi.uordblks + mi.hblkhd;
  s.HeapIdle = mi.fordblks;
  s.HeapSys = mi.arena + mi.hblkhd;
  s.HeapReleased = mi.keepcost;
#endif
  return s;
}

}  // namespace metrics

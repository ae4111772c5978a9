// The allocator figures of the minute report, read from this process.
#pragma once

#include <cstdint>

namespace metrics {

// Allocator statistics written as "memStats".
struct MemStats {
  uint64_t HeapAlloc = 0, HeapIdle = 0, HeapInuse = 0, HeapObjects = 0, HeapReleased = 0, HeapSys = 0;
  uint64_t LiveObjects = 0, PtrLookups = 0;
  uint32_t GcCount = 0;
  uint64_t PauseTotalNs = 0;
};

// Linux: the C library's allocator (mallinfo2). Windows: the process's
// private committed memory, which is where its heaps live.
MemStats ReadMemStats();

}  // namespace metrics

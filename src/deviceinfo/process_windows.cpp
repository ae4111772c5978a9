/*
 * Measures this process's CPU use and working set through the Windows API. ProcessCpu divides the
 * growth in kernel plus user time by the elapsed system time, both in 100 ns units, so the units
 * cancel out. The previous reading is shared by all callers under mu; ProcessMemory keeps no
 * state.
 */
#include "deviceinfo/process.h"

#include <windows.h>
#include <psapi.h>

#include <mutex>

namespace deviceinfo {
namespace {

// The high half is widened before the shift, which would otherwise overflow 32 bits.
uint64_t fileTime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::mutex mu;
bool have_previous = false;
uint64_t previous_cpu = 0;   // 100 ns units
uint64_t previous_wall = 0;  // 100 ns units since 1601

errors::Error lastError(const char* what) {
  return errors::Error::New(std::string(what) + " failed with error " + std::to_string(GetLastError()));
}

}  // namespace

errors::Result<double> ProcessCpu() {
  FILETIME created, exited, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return lastError("GetProcessTimes");
  GetSystemTimeAsFileTime(&now);
  uint64_t cpu = fileTime(kernel) + fileTime(user);
  uint64_t wall = fileTime(now);
  std::lock_guard lock(mu);
  uint64_t base_cpu = have_previous ? previous_cpu : 0;
  uint64_t base_wall = have_previous ? previous_wall : fileTime(created);
  previous_cpu = cpu;
  previous_wall = wall;
  have_previous = true;
  // The system clock can be set back, which would make the unsigned difference below wrap.
  if (wall <= base_wall) return 0.0;
  return 100.0 * static_cast<double>(cpu - base_cpu) / static_cast<double>(wall - base_wall);
}

errors::Result<MemoryUsage> ProcessMemory() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof(pmc);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return lastError("GetProcessMemoryInfo");
  MEMORYSTATUSEX ms{};
  // GlobalMemoryStatusEx fails unless the length is set first.
  ms.dwLength = sizeof(ms);
  if (!GlobalMemoryStatusEx(&ms)) return lastError("GlobalMemoryStatusEx");
  return MemoryUsage{static_cast<uint64_t>(pmc.WorkingSetSize), static_cast<uint64_t>(ms.ullTotalPhys)};
}

}  // namespace deviceinfo

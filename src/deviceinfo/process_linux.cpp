/*
 * Measures this process's CPU use and resident memory from the /proc files. ProcessCpu turns two
 * readings into a percentage: the growth in CPU seconds over the growth in uptime. The last
 * reading is shared by all callers and guarded by mu, so each call starts a new interval for
 * everyone. ProcessMemory keeps no state.
 */
#include "deviceinfo/process.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace deviceinfo {
namespace {

struct CpuReading {
  double cpu_seconds = 0;
  double wall_seconds = 0;  // since boot
};

errors::Result<CpuReading> readCpu() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  if (!std::getline(f, line)) return errors::Error::New("cannot read /proc/self/stat");
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return errors::Error::New("malformed /proc/self/stat");
  // Skipping ") " makes the first text read field 3, so i matches the numbering of the stat
  // fields: 14 is user time, 15 system time.
  std::istringstream in(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  if (!(up >> uptime)) return errors::Error::New("cannot read /proc/uptime");
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return CpuReading{static_cast<double>(utime + stime) / ticks, uptime};
}

// Field 22 is the start time in ticks since boot, the same clock as /proc/uptime: 4500 ticks at
// 100 per second are 45 s. Gives 0 if it cannot be read.
double processStartSeconds() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && in >> field; ++i) {
    if (i == 22) return static_cast<double>(std::stoull(field)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

std::mutex mu;
bool have_previous = false;
CpuReading previous;

}  // namespace

errors::Result<double> ProcessCpu() {
  auto now = readCpu();
  if (!now) return now.error();
  std::lock_guard lock(mu);
  CpuReading base = have_previous ? previous : CpuReading{0, processStartSeconds()};
  previous = *now;
  have_previous = true;
  double wall = now->wall_seconds - base.wall_seconds;
  // Two calls may see the same uptime, or a reading may be stored after a later one; neither gives
  // a usable interval.
  if (wall <= 0) return 0.0;
  return 100.0 * (now->cpu_seconds - base.cpu_seconds) / wall;
}

errors::Result<MemoryUsage> ProcessMemory() {
  MemoryUsage m;
  std::ifstream statm("/proc/self/statm");
  unsigned long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return errors::Error::New("cannot read /proc/self/statm");
  // statm counts pages: 1000 pages of 4096 bytes are 4096000 bytes.
  m.Used = resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::ifstream info("/proc/meminfo");
  std::string key;
  unsigned long long kb = 0;
  std::string unit;
  while (info >> key >> kb >> unit) {
    if (key == "MemTotal:") {
      m.Total = kb * 1024;
      return m;
    }
  }
  return errors::Error::New("no MemTotal in /proc/meminfo");
}

}  // namespace deviceinfo

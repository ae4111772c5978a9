// Metric: the client's single sampler. It turns the tunnel's byte counters
// into upload and download speeds, keeps the connect time of the latest
// gateway dial as the connection latency, and once a minute logs one
// "metrics" record with the latest dial, allocator, CPU and memory figures.
//
// Every method may be called from any task: one lock covers a sample, a
// snapshot or a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "deviceinfo/process.h"
#include "metrics/mem_stats.h"
#include "utils/errors/errors.h"
#include "utils/nettrace/nettrace.h"

namespace metrics {

struct connectionSnapshot {
  nettrace::Trace trace;
  int64_t UploadSpeed = 0;
  int64_t DownloadSpeed = 0;
};


class Metric : public std::enable_shared_from_this<Metric> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using SpeedSource = std::function<std::pair<int64_t, int64_t>()>;

  // What a test replaces: the clock, the process figures and the reporting.
  struct Deps {
    Clock Now = [] { return std::chrono::steady_clock::now(); };
    std::function<errors::Result<double>()> Cpu = deviceinfo::ProcessCpu;
    std::function<errors::Result<deviceinfo::MemoryUsage>()> Memory = deviceinfo::ProcessMemory;
    std::function<MemStats()> Allocator;  // empty: the C library's figures
    std::chrono::steady_clock::duration Period = std::chrono::seconds(60);
    bool StartReporter = true;
  };

  // A Metric whose reporting task is already running.
  static std::shared_ptr<Metric> New();
  static std::shared_ptr<Metric> New(Deps deps);

  void SetSpeedSource(SpeedSource source);
  // Takes a speed sample when more than a second has passed since the last.
  void SampleSpeed();
  void SampleCpu();
  // For every gateway dial, succeeded or not.
  void TraceConnection(const nettrace::Trace& trace);
  void Report();

  std::chrono::nanoseconds Latency() const;
  int64_t UploadSpeed() const;
  int64_t DownloadSpeed() const;
  std::chrono::nanoseconds SpeedSampleDuration() const;

 private:
  explicit Metric(Deps deps);
  void sampleSpeedLocked();
  void startReporter();

  Deps deps_;
  mutable std::mutex mu_;
  std::optional<connectionSnapshot> lastConnection;
  std::chrono::nanoseconds latency_{0};
  SpeedSource speedSource;
  int64_t lastUp = 0, lastDown = 0;
  std::chrono::steady_clock::time_point lastSpeedTime;
  std::chrono::nanoseconds speedSampleDuration_{0};
  int64_t uploadSpeed_ = 0, downloadSpeed_ = 0;
  MemStats memStats;
  double lastCpuPercent = 0;
  errors::Error lastCpuErr;
};

// The C library allocator's figures where it has them, 0 elsewhere.

}  // namespace metrics

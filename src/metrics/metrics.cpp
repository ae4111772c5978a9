/*
 * Samples traffic speed and CPU load, remembers the latest traced connection and logs it all as
 * one periodic record. A coroutine on the shared executor samples first and reports second at each
 * tick, while connection traces come in from outside through TraceConnection. Both paths and the
 * getters share the state behind mu_, so speeds, latency and the last connection are read and
 * changed under that lock.
 */
#include "metrics/metrics.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "utils/runtime/runtime.h"

namespace metrics {

namespace asio = boost::asio;

namespace {

// Keeps the fraction: 1,500,000 ns gives 1.5.
double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

std::shared_ptr<Metric> Metric::New() { return New(Deps{}); }

std::shared_ptr<Metric> Metric::New(Deps deps) {
  auto m = std::shared_ptr<Metric>(new Metric(std::move(deps)));
  // Started here and not in the constructor, because shared_from_this works only once a shared_ptr
  // owns the object.
  if (m->deps_.StartReporter) m->startReporter();
  return m;
}

Metric::Metric(Deps deps) : deps_(std::move(deps)), lastSpeedTime(deps_.Now()) {
  if (!deps_.Allocator) deps_.Allocator = ReadMemStats;
}

void Metric::startReporter() {
  // The coroutine holds only a weak reference, so it does not keep the object alive. Once the last
  // owner is gone, the loop ends at its next tick, up to one period later.
  std::weak_ptr<Metric> weak = shared_from_this();
  auto period = deps_.Period;
  asio::co_spawn(
      runtime::Executor(),
      [weak, period]() -> asio::awaitable<void> {
        asio::steady_timer ticker(runtime::Executor());
        for (;;) {
          ticker.expires_after(period);
          // as_tuple delivers a timer error as a value, so the wait does not throw out of the
          // coroutine.
          co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
          auto self = weak.lock();
          if (!self) co_return;
          self->SampleSpeed();
          // Sampled before Report, which logs the stored CPU figure and does not measure it
          // itself.
          self->SampleCpu();
          self->Report();
        }
      },
      asio::detached);
}

void Metric::SetSpeedSource(SpeedSource source) {
  std::lock_guard l(mu_);
  speedSource = std::move(source);
}

void Metric::SampleSpeed() {
  std::lock_guard l(mu_);
  sampleSpeedLocked();
}

// The caller must hold mu_, as SampleSpeed and TraceConnection do; the speed source is therefore
// called under the lock too.
void Metric::sampleSpeedLocked() {
  auto now = deps_.Now();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastSpeedTime);
  // Less than a full second since the last sample leaves the speeds and the baseline as they are,
  // so frequent calls do not compute rates over tiny intervals. Exactly one second is enough.
  if (!speedSource || elapsed.count() <= 999'999'999) return;
  auto [up, down] = speedSource();
  double seconds = static_cast<double>(elapsed.count()) / 1e9;
  // The source gives running totals, so the rate is the growth over the elapsed time: from
  // 1,000,000 to 4,000,000 in 2 seconds is 1,500,000 per second.
  uploadSpeed_ = static_cast<int64_t>(static_cast<double>(up - lastUp) / seconds);
  downloadSpeed_ = static_cast<int64_t>(static_cast<double>(down - lastDown) / seconds);
  lastUp = up;
  lastDown = down;
  lastSpeedTime = now;
  speedSampleDuration_ = elapsed;
}

void Metric::SampleCpu() {
  // Measured before taking the lock, so a slow reading does not hold up traces and getters.
  auto cpu = deps_.Cpu();
  std::lock_guard l(mu_);
  lastCpuPercent = cpu ? *cpu : 0;
  lastCpuErr = cpu.error();
}

void Metric::TraceConnection(const nettrace::Trace& trace) {
  std::lock_guard l(mu_);
  sampleSpeedLocked();
  // A later connection replaces an earlier one that has not been reported yet, so a report shows
  // just the latest, with the speeds as they stood when it was traced.
  lastConnection = connectionSnapshot{trace, uploadSpeed_, downloadSpeed_};
  // A zero duration means no connect time was measured; the previous latency then stays.
  if (trace.Connect.Duration.count() != 0) latency_ = trace.Connect.Duration;
}

void Metric::Report() {
  // The system memory is read outside the lock, but the allocator figures are read and the record
  // is sent while mu_ is held.
  auto mem = deps_.Memory();
  std::lock_guard l(mu_);
  memStats = deps_.Allocator();
  auto ev = logging::Info();
  if (lastConnection) {
    const auto& t = lastConnection->trace;
    logging::Json c = logging::Json::object();
    c["network"] = t.Network;
    c["host"] = t.Host;
    c["addr"] = t.Addr;
    c["dnsDuration"] = ms(t.Dns.Duration);
    if (t.Dns.Err) c["dnsError"] = t.Dns.Err.Message();
    c["connectDuration"] = ms(t.Connect.Duration);
    if (t.Connect.Err) c["connectError"] = t.Connect.Err.Message();
    c["tlsDuration"] = ms(t.Tls.Duration);
    if (t.Tls.Err) c["tlsError"] = t.Tls.Err.Message();
    c["uploadSpeed"] = lastConnection->UploadSpeed;
    c["downloadSpeed"] = lastConnection->DownloadSpeed;
    ev.Json("connection", std::move(c));
    // Each snapshot is logged once; a period without a new connection gives a record without the
    // "connection" part.
    lastConnection.reset();
  }
  logging::Json ms_json = logging::Json::object();
  ms_json["heapAlloc"] = memStats.HeapAlloc;
  ms_json["heapIdle"] = memStats.HeapIdle;
  ms_json["heapInuse"] = memStats.HeapInuse;
  ms_json["heapObjects"] = memStats.HeapObjects;
  ms_json["heapReleased"] = memStats.HeapReleased;
  ms_json["heapSys"] = memStats.HeapSys;
  ms_json["liveObjects"] = memStats.LiveObjects;
  ms_json["ptrLookups"] = memStats.PtrLookups;
  ms_json["gcCount"] = memStats.GcCount;
  ms_json["pauseTotalNs"] = memStats.PauseTotalNs;
  ev.Json("memStats", std::move(ms_json));
  logging::Json cpu = logging::Json::object();
  // A failed sample logs its error in place of the percentage, so its stored 0 is not mistaken for
  // an idle CPU.
  if (lastCpuErr) {
    cpu["error"] = lastCpuErr.Message();
  } else {
    cpu["percent"] = lastCpuPercent;
  }
  ev.Json("cpu", std::move(cpu));
  logging::Json memory = logging::Json::object();
  if (!mem) {
    memory["error"] = mem.error().Message();
  } else {
    memory["total"] = mem->Total;
    memory["used"] = mem->Used;
    // A machine that reports no total gets 0 rather than a division by zero.
    memory["percent"] =
        mem->Total == 0 ? 0.0f : static_cast<float>(100.0 * static_cast<double>(mem->Used) / static_cast<double>(mem->Total));
  }
  ev.Json("memory", std::move(memory));
  // RotationWriter::WriteLevel looks for this word to keep the report out of the log files;
  // changing it here would let the records in.
  ev.Msg("metrics");
}

std::chrono::nanoseconds Metric::Latency() const {
  std::lock_guard l(mu_);
  return latency_;
}
int64_t Metric::UploadSpeed() const {
  std::lock_guard l(mu_);
  return uploadSpeed_;
}
int64_t Metric::DownloadSpeed() const {
  std::lock_guard l(mu_);
  return downloadSpeed_;
}
std::chrono::nanoseconds Metric::SpeedSampleDuration() const {
  std::lock_guard l(mu_);
  return speedSampleDuration_;
}

}  // namespace metrics

/*
 * Drives Metric through a clock and byte counters the tests move by hand, and reads back the JSON
 * records it logs through a capturing sink. Most cases build a Fixture with the background
 * reporter off, so a record appears only when the test calls Report. The last case instead runs
 * the real reporter with a 20 ms period and polls the sink, which is why the sink locks its
 * records.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "logging/log.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

struct Capture : logging::Sink {
  std::mutex mu;
  std::vector<std::string> records;
  void WriteLevel(logging::Level, std::string_view r) override {
    std::lock_guard l(mu);
    records.emplace_back(r);
  }
};

struct Fixture {
  // Shared with the lambdas in Deps, so a test that changes *now or *counters changes what the
  // Metric sees on its next call, and the values outlive the Fixture if the Metric does.
  std::shared_ptr<TP> now = std::make_shared<TP>(TP(1000s));
  std::shared_ptr<std::pair<int64_t, int64_t>> counters = std::make_shared<std::pair<int64_t, int64_t>>(0, 0);
  std::shared_ptr<Capture> sink = std::make_shared<Capture>();
  std::shared_ptr<Metric> m;
  explicit Fixture(bool cpu_fails = false, uint64_t total = 1000) {
    Metric::Deps d;
    d.Now = [n = now] { return *n; };
    // The return type is spelled out because the two returns, an Error and a double, would not
    // deduce to one type.
    d.Cpu = [cpu_fails]() -> errors::Result<double> {
      if (cpu_fails) return errors::Error::New("no cpu figures");
      return 12.5;
    };
    d.Memory = [total]() -> errors::Result<deviceinfo::MemoryUsage> { return deviceinfo::MemoryUsage{250, total}; };
    d.StartReporter = false;
    m = Metric::New(d);
    m->SetSpeedSource([c = counters] { return *c; });
    auto cfg = std::make_shared<logging::Config>();
    cfg->sinks.push_back(sink);
    logging::Install(cfg);
  }
  nlohmann::ordered_json lastRecord() {
    std::lock_guard l(sink->mu);
    // Needs at least one record: back() on an empty vector is undefined.
    return nlohmann::ordered_json::parse(sink->records.back());
  }
};

TEST(Metric, SpeedIsSampledAtMostOncePerSecond) {
  Fixture f;
  *f.counters = {3000, 6000};
  *f.now += 500ms;
  f.m->SampleSpeed();
  EXPECT_EQ(f.m->UploadSpeed(), 0);
  *f.now += 1500ms;  // 2 s after creation
  f.m->SampleSpeed();
  // The early call at 500 ms must leave the baseline alone: 3000 bytes over the full 2 s since
  // creation give 1500.
  EXPECT_EQ(f.m->UploadSpeed(), 1500);
  EXPECT_EQ(f.m->DownloadSpeed(), 3000);
  EXPECT_EQ(f.m->SpeedSampleDuration(), 2s);
  *f.now += 999999999ns;
  *f.counters = {9000, 9000};
  f.m->SampleSpeed();
  EXPECT_EQ(f.m->UploadSpeed(), 1500) << "a sample needs more than 999,999,999 ns";
}

TEST(Metric, ReportWritesItsObjectsInOrderAndClearsTheConnection) {
  Fixture f;
  nettrace::Trace t;
  t.Network = "tcp";
  t.Host = "gw.example";
  t.Addr = "10.0.0.1:443";
  t.Dns.Duration = 2ms;
  t.Connect.Duration = 7ms;
  t.Tls.Duration = 3ms;
  t.Tls.Err = errors::Error::New("certificate verify failed");
  f.m->TraceConnection(t);
  EXPECT_EQ(f.m->Latency(), 7ms);
  f.m->SampleCpu();
  f.m->Report();
  auto r = f.lastRecord();
  EXPECT_EQ(r["message"], "metrics");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // Positions follow the logged text because ordered_json keeps insertion order; plain json would
  // sort "cpu" before "memStats".
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("connection"), pos("memStats"));
  EXPECT_LT(pos("memStats"), pos("cpu"));
  EXPECT_LT(pos("cpu"), pos("memory"));
  EXPECT_EQ(r["connection"]["host"], "gw.example");
  // Durations are logged in milliseconds, so 7ms reads back as 7.0.
  EXPECT_EQ(r["connection"]["connectDuration"], 7.0);
  EXPECT_EQ(r["connection"]["tlsError"], "certificate verify failed");
  EXPECT_FALSE(r["connection"].contains("dnsError"));
  EXPECT_FALSE(r["connection"].contains("connectError"));
  std::vector<std::string> mem_keys;
  for (auto& [k, v] : r["memStats"].items()) mem_keys.push_back(k);
  EXPECT_EQ(mem_keys, (std::vector<std::string>{"heapAlloc", "heapIdle", "heapInuse", "heapObjects", "heapReleased",
                                                "heapSys", "liveObjects", "ptrLookups", "gcCount", "pauseTotalNs"}));
  EXPECT_EQ(r["cpu"]["percent"], 12.5);
  EXPECT_EQ(r["memory"]["used"], 250);
  EXPECT_EQ(r["memory"]["total"], 1000);
  EXPECT_FLOAT_EQ(r["memory"]["percent"].get<float>(), 25.0f);

  f.m->Report();
  EXPECT_FALSE(f.lastRecord().contains("connection"));
}

TEST(Metric, FailedFiguresAndDials) {
  // CPU figures fail and total memory is 0, so the memory percentage has no valid divisor and must
  // come out as 0.
  Fixture f(true, 0);
  nettrace::Trace failed;
  failed.Connect.Duration = 40ms;
  failed.Connect.Err = errors::Error::New("connection refused");
  f.m->TraceConnection(failed);
  EXPECT_EQ(f.m->Latency(), 40ms);
  nettrace::Trace none;  // never connected: the latency stays
  f.m->TraceConnection(none);
  EXPECT_EQ(f.m->Latency(), 40ms);
  f.m->SampleCpu();
  f.m->Report();
  auto r = f.lastRecord();
  EXPECT_EQ(r["cpu"]["error"], "no cpu figures");
  EXPECT_FALSE(r["cpu"].contains("percent"));
  EXPECT_EQ(r["memory"]["percent"], 0.0);
  // On a non-const value, operator[] adds a missing key as null, so an absent error compares equal
  // to nullptr.
  EXPECT_EQ(r["connection"]["connectError"], nullptr) << "the newer dial replaced the unreported one";
}

TEST(Metric, ReporterTicks) {
  auto sink = std::make_shared<Capture>();
  auto cfg = std::make_shared<logging::Config>();
  cfg->sinks.push_back(sink);
  logging::Install(cfg);
  Metric::Deps d;
  d.Period = 20ms;
  auto m = Metric::New(d);
  // Waits at least a second in all for two 20 ms periods, and stops early once both records are
  // in.
  for (int i = 0; i < 200; ++i) {
    {
      // Released before the sleep, so the reporter can write meanwhile.
      std::lock_guard l(sink->mu);
      if (sink->records.size() >= 2) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Declared after m, so it unlocks before the Metric is released.
  std::lock_guard l(sink->mu);
  ASSERT_GE(sink->records.size(), 2u);
  EXPECT_NE(sink->records[0].find("\"message\":\"metrics\""), std::string::npos);
}

}  // namespace
}  // namespace metrics

/*
 * Sets up the process-wide logger. Init points the shared rotation writer at the log directory,
 * asks the registered provider for the device's identity, builds a new configuration and installs
 * it, then redirects std::clog. A provider has to be registered before Init, which calls it once
 * and keeps the values.
 */
#include "logging/logging.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>

#include "embedded/build_config.h"
#include "logging/console_sink.h"
#include "logging/log.h"
#include "logging/rotation_writer.h"
#include "logging/std_logger.h"

namespace logging {
namespace {

std::mutex& providerMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

DeviceInfoProvider& provider() {
  static auto* p = new DeviceInfoProvider();
  return *p;
}

}  // namespace

void SetDeviceInfoProvider(DeviceInfoProvider p) {
  std::lock_guard lock(providerMu());
  provider() = std::move(p);
}

std::string NewTraceId() {
  auto seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
              static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::mt19937_64 gen(seed);
  // The shift clears the top bit, so the first hexadecimal digit is 0 to 7; buf holds 16 digits
  // and the terminator.
  uint64_t id = gen() >> 1;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

void Init(const std::string& logDir, const std::string& mode, Retention retention) {
  std::error_code ec;
  std::filesystem::create_directories(logDir, ec);

  auto& files = ProcessRotationWriter();
  files.SetDir(logDir);
  files.SetRetention(retention);

  DeviceInfo device;
  {
    DeviceInfoProvider p;
    {
      // Copied under the lock but called after its release, so a provider that waits does not
      // block SetDeviceInfoProvider.
      std::lock_guard lock(providerMu());
      p = provider();
    }
    if (p) {
      if (auto d = p()) device = *d;
    }
  }

  auto cfg = std::make_shared<Config>();
  cfg->threshold = Level::Info;
  cfg->context["mode"] = mode;
  cfg->context["version"] = embedded::kVersion;
  cfg->context["traceId"] = NewTraceId();
  cfg->context["deviceHostId"] = device.hostId;
  cfg->context["deviceDeviceId"] = device.deviceId;
  cfg->context["deviceHostname"] = device.hostname;
  cfg->context["deviceOsType"] = device.osType;
  cfg->context["deviceOsName"] = device.osName;
  cfg->context["deviceOsVersion"] = device.osVersion;
  cfg->sinks.push_back(std::make_shared<RotationSink>(files));
  if (mode != "plugin") cfg->sinks.push_back(std::make_shared<ConsoleSink>(stdout, true));
  // Installed only when complete, because other threads read it without a lock from then on.
  Install(std::move(cfg));

  std::clog.rdbuf(&ProcessStdLogger());
}

void Close() { ProcessRotationWriter().Close(); }

}  // namespace logging

// Process-wide logging set-up: Init once at start-up (from the command
// line's initialisation hook), Close on the way out.
//
// Every record then goes to the hourly files of the log directory and, in
// every mode but "plugin" (whose standard output carries the host protocol),
// to standard output as a coloured line. Records carry the fixed members
// "mode", "version", "traceId" and the device's identity, in that order.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "logging/retention.h"

namespace logging {

// The device members of every record, read once by Init.
struct DeviceInfo {
  std::string hostId;
  std::string deviceId;
  std::string hostname;
  std::string osType;
  std::string osName;
  std::string osVersion;
};

// Where Init reads the device information from: the device-information
// component installs its cached collection here before Init runs (the first
// call may wait for that collection). Without a provider, or when it returns
// nothing, the members are empty strings.
using DeviceInfoProvider = std::function<std::optional<DeviceInfo>()>;
void SetDeviceInfoProvider(DeviceInfoProvider provider);

// Creates logDir (and missing parents; failures are ignored, every write then
// reports its error on standard error), installs the process-wide logger
// with threshold "info", and routes std::clog into it as level-less records.
// Old hourly files are deleted by `retention` at start and every hour.
void Init(const std::string& logDir, const std::string& mode, Retention retention = {});

// Closes the open log file; a later record opens it again.
void Close();

// 16 lowercase hexadecimal digits of a non-negative random 63-bit number.
std::string NewTraceId();

}  // namespace logging

// The machine described to the controller: the DeviceInfoV2 record sent
// with every sign-in and the posture attributes reported when they change.
//
// The record is read once per process (first use) and reused; the three
// posture attributes are read anew on every call. Nothing here fails a
// sign-in: a probe that cannot read its fact leaves its field empty.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/v1/message.pb.h"
#include "deviceinfo/probes.h"
#include "utils/errors/errors.h"
#include "utils/lazy/lazy.h"

namespace deviceinfo {

inline constexpr char kAttrDomain[] = "WindowsDomain";
inline constexpr char kAttrAntivirus[] = "WindowsAntivirus";
inline constexpr char kAttrUpdate[] = "WindowsUpdate";

// A posture attribute: a text, a list of texts or a boolean. Equality is
// the deep comparison change detection needs.
using AttributeValue = std::variant<std::string, std::vector<std::string>, bool>;
using Attributes = std::map<std::string, AttributeValue>;

// The device members the logger writes into every record.
struct LogContext {
  std::string hostId;
  std::string deviceId;
  std::string hostname;
  std::string osType;
  std::string osName;
  std::string osVersion;
};

// The device description over a set of probes. The package functions below
// use one instance over the system's probes; tests build their own.
class DeviceInfo {
 public:
  explicit DeviceInfo(std::shared_ptr<Probes> probes);

  vyr::client::v1::DeviceInfoV2 GetDeviceInfoWithAttributes();
  // The Struct (absent when conversion failed) and whether the attributes
  // differ from the previous reading; the first reading is no change.
  std::pair<std::optional<google::protobuf::Struct>, bool> GetAttributesProto();
  // Always all three keys; the error joins the probes that failed.
  std::pair<Attributes, errors::Error> GetAttributes();
  std::pair<std::string, std::string> GetId();
  // Where the latest GetId found the device id: "tpm", "product uuid" or
  // "none" ("" before the first call).
  std::string IdSource();
  std::pair<std::string, std::string> GetOS();
  std::vector<std::string> GetMacAddresses();
  LogContext GetLogContext();

 private:
  errors::Result<vyr::client::v1::DeviceInfoV2> getDeviceInfo();

  std::shared_ptr<Probes> probes_;
  lazy::Lazy<vyr::client::v1::DeviceInfoV2> deviceInfo_;
  lazy::Lazy<ProductRecord> product_;
  std::mutex mu_;  // guards previous_: compare and replace happen as one step
  std::optional<Attributes> previous_;
  std::mutex idMu_;  // guards what the latest GetId found
  std::string idSource_;
  errors::Error tpmError_;
  std::atomic<bool> idSourceLogged_{false};
};

// Copies every non-empty text field of src, its MAC list when non-empty and
// its attributes when present into dst; returns dst. A null src changes
// nothing.
vyr::client::v1::DeviceInfoV2& Merge(vyr::client::v1::DeviceInfoV2& dst, const vyr::client::v1::DeviceInfoV2* src);

// The process-wide instance over the system's probes.
DeviceInfo& Default();

vyr::client::v1::DeviceInfoV2 GetDeviceInfoWithAttributes();
std::pair<std::optional<google::protobuf::Struct>, bool> GetAttributesProto();
std::pair<Attributes, errors::Error> GetAttributes();
std::pair<std::string, std::string> GetId();
std::pair<std::string, std::string> GetOS();
std::vector<std::string> GetMacAddresses();
// The cached record's members for the logger's context.
LogContext GetLogContext();
// Makes GetLogContext the logger's device provider (call before logging::Init).
void InstallLogProvider();

}  // namespace deviceinfo

/*
 * Turns the answers of a Probes object into the device record and the posture attributes.
 * getDeviceInfo fills the record on first use behind a lazy value, and GetDeviceInfoWithAttributes
 * copies that cached record and puts freshly read attributes on the copy. Attributes pass from
 * GetAttributes, which keeps a default for a failed probe, to GetAttributesProto, which converts
 * them and compares them with the previous reading. One mutex guards that previous reading and
 * another the outcome of the latest id lookup. The free functions forward to a single process-wide
 * instance.
 */
#include "deviceinfo/deviceinfo.h"

#include "deviceinfo/rules.h"
#include "logging/log.h"
#include "logging/logging.h"
#include "utils/structpbs/structpbs.h"

namespace deviceinfo {

using vyr::client::v1::DeviceInfoV2;

// Both lambdas capture this and run on the first Value() call, not during construction, so the
// object has to stay at its address. The mutex members already rule out copying or moving it.
DeviceInfo::DeviceInfo(std::shared_ptr<Probes> probes)
    : probes_(std::move(probes)),
      deviceInfo_([this] { return getDeviceInfo(); }),
      product_([this] { return probes_->ComputerSystemProduct(); }) {}

// Asks for the host id and TPM hash on every call, while the product record comes from the
// product_ cache. With a failing TPM probe and a product uuid of "UUID-1", the device id is
// "UUID-1" and the source "product uuid". If both fail, the id is empty and the source stays
// "none".
std::pair<std::string, std::string> DeviceInfo::GetId() {
  std::string hostId;
  if (auto h = probes_->HostId(); h.ok()) hostId = h.value();
  std::string deviceId;
  std::string source = "none";
  errors::Error tpmErr;
  if (auto ek = probes_->TpmEkHash(); ek.ok()) {
    deviceId = ek.value();
    source = "tpm";
  } else {
    // No TPM, no access, no RSA key: the product UUID still tells machines apart.
    tpmErr = ek.error();
    auto [product, err] = product_.Value();
    if (!err && !product.uuid.empty()) {
      deviceId = product.uuid;
      source = "product uuid";
    }
  }
  // Taken after the probes have answered, so a slow TPM does not hold up IdSource. Writing both
  // members under one lock keeps a source from being paired with another call's error.
  std::lock_guard lock(idMu_);
  idSource_ = source;
  tpmError_ = tpmErr;
  return {hostId, deviceId};
}

std::string DeviceInfo::IdSource() {
  std::lock_guard lock(idMu_);
  return idSource_;
}

std::pair<std::string, std::string> DeviceInfo::GetOS() {
  auto os = probes_->OS();
  return {os.name, os.version};
}

std::vector<std::string> DeviceInfo::GetMacAddresses() {
  std::vector<std::string> out;
  auto adapters = probes_->NetAdapters();
  if (!adapters.ok()) return out;
  // Addresses that FormatMac turns into an empty string are dropped. Duplicates stay in the
  // result; getDeviceInfo removes them for the record.
  for (const auto& a : adapters.value()) {
    auto mac = FormatMac(a.permanentAddress);
    if (!mac.empty()) out.push_back(std::move(mac));
  }
  return out;
}

errors::Result<DeviceInfoV2> DeviceInfo::getDeviceInfo() {
  DeviceInfoV2 d;
  auto [hostId, deviceId] = GetId();
  d.set_hostid(hostId);
  d.set_deviceid(deviceId);
  if (auto h = probes_->Hostname(); h.ok()) d.set_hostname(CutHostname(h.value()));
  auto arch = probes_->Arch();
  d.set_arch(arch.ok() ? arch.value() : "amd64");
  d.set_ostype(probes_->OsType());
  auto [osName, osVersion] = GetOS();
  d.set_osname(osName);
  d.set_osversion(osVersion);
  // Shares the cached product record with GetId, so filling the record costs one product probe
  // even when the device id came from it too.
  if (auto [product, err] = product_.Value(); !err) {
    d.set_devicemanufacturer(product.vendor);
    d.set_devicemodel(product.name);
  }
  for (auto& mac : Dedup(GetMacAddresses())) d.add_macaddresses(std::move(mac));
  return d;
}

std::pair<Attributes, errors::Error> DeviceInfo::GetAttributes() {
  // Seeding all three keys fixes the variant type under each one. A failed probe leaves its
  // default in place, so the converted Struct still has a text, a list and a boolean.
  Attributes attrs{{kAttrDomain, std::string()}, {kAttrAntivirus, std::vector<std::string>()}, {kAttrUpdate, false}};
  std::vector<errors::Error> errs;
  if (auto d = probes_->Domain(); d.ok()) {
    attrs[kAttrDomain] = d.value();
  } else {
    errs.push_back(errors::Error::Wrap(d.error(), "failed to get domain"));
  }
  if (auto av = probes_->Antivirus(); av.ok()) {
    attrs[kAttrAntivirus] = av.value();
  } else {
    errs.push_back(errors::Error::Wrap(av.error(), "failed to get antivirus"));
  }
  if (auto wu = probes_->WindowsUpdate(); wu.ok()) {
    attrs[kAttrUpdate] = wu.value();
  } else {
    errs.push_back(errors::Error::Wrap(wu.error(), "failed to get windows update"));
  }
  return {std::move(attrs), errors::Error::Join(errs)};
}

std::pair<std::optional<google::protobuf::Struct>, bool> DeviceInfo::GetAttributesProto() {
  auto [attrs, err] = GetAttributes();
  if (err) logging::Error().Err(err).Msg("failed to get attributes");
  std::optional<google::protobuf::Struct> out;
  // Conversion has to come before the locked block below, which moves attrs into previous_.
  if (auto s = structpbs::NewStruct(attrs); s.ok()) {
    out = std::move(s.value());
  } else {
    logging::Error().Err(s.error()).Msg("failed to marshal attributes");
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Without a previous reading the result is false. A failed probe takes part with its default:
    // a domain of "CORP" followed by a failed read compares as "CORP" against "" and counts as a
    // change.
    changed = previous_.has_value() && *previous_ != attrs;
    previous_ = std::move(attrs);
  }
  return {std::move(out), changed};
}

DeviceInfoV2 DeviceInfo::GetDeviceInfoWithAttributes() {
  // Has to precede the logging: the first resolution calls GetId, which sets the source and TPM
  // error reported below.
  auto [cached, err] = deviceInfo_.Value();
  // Said once, here rather than where the id is read: that also happens
  // while a log record is being built.
  if (!idSourceLogged_.exchange(true)) {
    std::string source;
    errors::Error tpmErr;
    {
      // Both values are copied under the lock and logged after its release, so idMu_ is not held
      // while the logger runs.
      std::lock_guard lock(idMu_);
      source = idSource_;
      tpmErr = tpmError_;
    }
    logging::Event rec = logging::Info();
    rec.Str("source", source);
    if (tpmErr) rec.Str("tpmError", tpmErr.Message());
    rec.Msg("device id source");
  }
  // Attributes go on this copy, which leaves the cached record without them. If conversion failed,
  // the returned record has no attributes field.
  DeviceInfoV2 d = cached;
  auto [attrs, changed] = GetAttributesProto();
  (void)changed;
  if (attrs) *d.mutable_attributes() = std::move(*attrs);
  return d;
}

LogContext DeviceInfo::GetLogContext() {
  auto [d, err] = deviceInfo_.Value();
  return LogContext{d.hostid(), d.deviceid(), d.hostname(), d.ostype(), d.osname(), d.osversion()};
}

DeviceInfoV2& Merge(DeviceInfoV2& dst, const DeviceInfoV2* src) {
  if (src == nullptr) return dst;
  // An empty string counts as "not given" and can't clear a field: "local" in dst survives "" in
  // src.
  auto take = [](const std::string& from, auto set) {
    if (!from.empty()) set(from);
  };
  take(src->hostid(), [&](const std::string& v) { dst.set_hostid(v); });
  take(src->deviceid(), [&](const std::string& v) { dst.set_deviceid(v); });
  take(src->hostname(), [&](const std::string& v) { dst.set_hostname(v); });
  take(src->arch(), [&](const std::string& v) { dst.set_arch(v); });
  take(src->ostype(), [&](const std::string& v) { dst.set_ostype(v); });
  take(src->osname(), [&](const std::string& v) { dst.set_osname(v); });
  take(src->osversion(), [&](const std::string& v) { dst.set_osversion(v); });
  take(src->devicemanufacturer(), [&](const std::string& v) { dst.set_devicemanufacturer(v); });
  take(src->devicemodel(), [&](const std::string& v) { dst.set_devicemodel(v); });
  // The list is replaced, not appended to: one address in dst and two in src leave two. Attributes
  // go by presence instead, so an empty but present Struct wipes those in dst.
  if (src->macaddresses_size() > 0) *dst.mutable_macaddresses() = src->macaddresses();
  if (src->has_attributes()) *dst.mutable_attributes() = src->attributes();
  return dst;
}

DeviceInfo& Default() {
  // The instance is never deleted, so code that runs during static destruction, such as late
  // logging, can still use it.
  static DeviceInfo* instance = new DeviceInfo(std::shared_ptr<Probes>(NewSystemProbes()));
  return *instance;
}

DeviceInfoV2 GetDeviceInfoWithAttributes() { return Default().GetDeviceInfoWithAttributes(); }
std::pair<std::optional<google::protobuf::Struct>, bool> GetAttributesProto() { return Default().GetAttributesProto(); }
std::pair<Attributes, errors::Error> GetAttributes() { return Default().GetAttributes(); }
std::pair<std::string, std::string> GetId() { return Default().GetId(); }
std::pair<std::string, std::string> GetOS() { return Default().GetOS(); }
std::vector<std::string> GetMacAddresses() { return Default().GetMacAddresses(); }
LogContext GetLogContext() { return Default().GetLogContext(); }

// The provider reads through GetLogContext, so its first call resolves the record if nothing has
// done so yet. Unreadable facts arrive as empty strings rather than as a missing value.
void InstallLogProvider() {
  logging::SetDeviceInfoProvider([]() -> std::optional<logging::DeviceInfo> {
    auto c = GetLogContext();
    return logging::DeviceInfo{c.hostId, c.deviceId, c.hostname, c.osType, c.osName, c.osVersion};
  });
}

}  // namespace deviceinfo

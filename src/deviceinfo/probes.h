// The facts the device record is made of, read from the platform. Each
// probe reports its own failure; the record treats a failed probe as empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/errors/errors.h"

namespace deviceinfo {

// The computer system product record.
struct ProductRecord {
  std::string uuid;
  std::string vendor;
  std::string name;
};

struct NetAdapter {
  int64_t interfaceIndex = 0;
  std::string name;
  std::string description;
  std::string permanentAddress;  // as the platform gives it, before FormatMac
};

struct OsFacts {
  std::string name;
  std::string version;
};

class Probes {
 public:
  virtual ~Probes() = default;

  // The installation's identifier as 36-character lower-case UUID text.
  virtual errors::Result<std::string> HostId() = 0;
  // SHA-256 of the TPM endorsement key (64 hexadecimal digits).
  virtual errors::Result<std::string> TpmEkHash() = 0;
  virtual errors::Result<ProductRecord> ComputerSystemProduct() = 0;
  // The full host name, domain suffix included.
  virtual errors::Result<std::string> Hostname() = 0;
  virtual errors::Result<std::string> Arch() = 0;
  virtual std::string OsType() = 0;
  virtual OsFacts OS() = 0;
  // Physical adapters in the platform's order.
  virtual errors::Result<std::vector<NetAdapter>> NetAdapters() = 0;

  // Posture facts, read anew on every call.
  virtual errors::Result<std::string> Domain() = 0;
  virtual errors::Result<std::vector<std::string>> Antivirus() = 0;
  virtual errors::Result<bool> WindowsUpdate() = 0;
};

// The probes of the running system. On Linux `root` is where the file
// system is read from ("/" when empty; tests hand a fixture tree); Windows
// ignores it.
std::unique_ptr<Probes> NewSystemProbes(std::string root = "");

}  // namespace deviceinfo

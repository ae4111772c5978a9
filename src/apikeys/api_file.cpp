/*
 * Converts the API file's content between ApiInfo and one line of JSON, without touching the disk.
 * The decoder checks shape and ranges before it fills the result.
 */
#include "apikeys/api_file.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace apikeys {

std::string EncodeApiInfo(const ApiInfo& info) {
  nlohmann::ordered_json j = {{"port", info.port}, {"secret", info.secret}, {"pid", info.pid}};
  return j.dump() + "\n";
}

errors::Result<ApiInfo> DecodeApiInfo(const std::string& text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Error::New("api file: not a JSON object");
  auto port = j.find("port");
  auto secret = j.find("secret");
  auto pid = j.find("pid");
  if (port == j.end() || !port->is_number_integer() || secret == j.end() || !secret->is_string() ||
      pid == j.end() || !pid->is_number_integer()) {
    return errors::Error::New("api file: port, secret or pid missing");
  }
  // Read as 64 bits so that the range check sees the value before it is narrowed: 65537 must not
  // turn into port 1.
  auto portValue = port->get<int64_t>();
  auto pidValue = pid->get<int64_t>();
  if (portValue < 1 || portValue > 65535 || pidValue < 1 || pidValue > INT32_MAX) {
    return errors::Error::New("api file: port or pid out of range");
  }
  ApiInfo info;
  info.port = static_cast<int>(portValue);
  info.secret = secret->get<std::string>();
  info.pid = static_cast<int>(pidValue);
  return info;
}

}  // namespace apikeys

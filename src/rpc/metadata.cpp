/*
 * Looks up metadata pairs by key without regard to case, in the order they are stored, and tells
 * which keys a caller may not set.
 */
#include "rpc/metadata.h"

#include <algorithm>
#include <cctype>

namespace rpc {
namespace {
bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::optional<std::string> MetadataGet(const Metadata& md, std::string_view key) {
  for (const auto& [k, v] : md) {
    if (equalFold(k, key)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> MetadataGetAll(const Metadata& md, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : md) {
    if (equalFold(k, key)) out.push_back(v);
  }
  return out;
}

bool IsReservedHeader(std::string_view key) {
  if (key.empty() || key[0] == ':') return true;
  static constexpr std::string_view kReserved[] = {
      "content-type", "te", "user-agent", "grpc-timeout", "grpc-encoding", "grpc-accept-encoding",
      "grpc-status", "grpc-message", "grpc-status-details-bin", "connection", "host", "transfer-encoding",
      "keep-alive", "upgrade", "proxy-connection"};
  // Whole names are compared, so grpc-status is reserved while grpc-trace-bin is not.
  for (auto r : kReserved) {
    if (equalFold(key, r)) return true;
  }
  return false;
}

}  // namespace rpc

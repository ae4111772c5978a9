// Call metadata: ordered key/value pairs with lower-case keys. Keys ending in
// "-bin" hold raw bytes; the transport base64-encodes them on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first value under key (compared case-insensitively), if any.
std::optional<std::string> MetadataGet(const Metadata& md, std::string_view key);
std::vector<std::string> MetadataGetAll(const Metadata& md, std::string_view key);

// True for keys a caller may not set: HTTP/2 pseudo-headers and the
// transport's own headers (content-type, te, grpc-* except grpc-trace-bin...).
bool IsReservedHeader(std::string_view key);

}  // namespace rpc

// Random (version 4) UUIDs and their short text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uuids {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // Canonical 36-character text: lowercase hex in groups 8-4-4-4-12.
  std::string String() const;
  bool operator==(const Uuid&) const = default;
};

Uuid NewV4();
// Parses the canonical text form (either letter case).
std::optional<Uuid> Parse(std::string_view text);
// A 16-byte buffer as a UUID; nullopt for any other length.
std::optional<Uuid> FromBytes(std::string_view bytes);

// The 16 bytes in URL-safe base64 without padding: always 22 characters.
std::string EncodeToShortString(const Uuid& id);
std::string NewShortString();

// URL-safe base64 without padding, for any bytes.
std::string RawUrlBase64(std::string_view bytes);

}  // namespace uuids

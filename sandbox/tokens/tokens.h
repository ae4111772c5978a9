// Session tokens of the sandbox: issued by the sandbox controller, checked by
// the sandbox gateway. Compact enough for the one-byte length of the ticket
// request:
//
//   v1.<base64url(user "|" session "|" expiry unix seconds)>.<base64url(HMAC-SHA256)>
//
// The MAC covers everything before the last dot. The signing key comes from
// the sandbox configuration; none is built in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace sandbox::tokens {

struct Claims {
  std::string User;
  std::string Session;
  int64_t Expiry = 0;  // unix seconds
};

// Keys shorter than this are refused: a short HMAC key is guessable.
constexpr size_t kMinKeyBytes = 16;

// User and session must not contain "|".
errors::Result<std::string> Issue(std::string_view key, std::string_view user, std::string_view session,
                                  std::chrono::system_clock::time_point expiry);
// The claims of a well-formed, correctly signed token that has not expired at `now`.
errors::Result<Claims> Verify(std::string_view key, std::string_view token, std::chrono::system_clock::time_point now);

// A key written as hex text (e.g. from `openssl rand -hex 32`).
errors::Result<std::string> KeyFromHex(std::string_view hex);
// A file holding the key as text, read as the sandbox controller reads its
// signing_key_file: the text without surrounding white space is the key.
errors::Result<std::string> KeyFromFile(const std::string& path);

std::string Base64UrlEncode(std::string_view in);
errors::Result<std::string> Base64UrlDecode(std::string_view in);

}  // namespace sandbox::tokens

// Session tokens of the sandbox: HMAC-SHA256-signed texts carrying the
// user, the session and the expiry. The gateway checks the same signature
// with the same key.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace sandbox::controller {

struct TokenClaims {
  std::string userId;     // raw bytes
  std::string sessionId;  // raw bytes
  std::chrono::system_clock::time_point expiry;
};

std::string IssueToken(std::string_view key, const TokenClaims& claims);
// Fails with "invalid token" (malformed or bad signature) or "token expired".
errors::Result<TokenClaims> VerifyToken(std::string_view key, std::string_view token,
                                        std::chrono::system_clock::time_point now);

}  // namespace sandbox::controller

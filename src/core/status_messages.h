// Status codes of the client and their user-facing texts.
#pragma once

#include <map>
#include <string>

namespace core {

inline constexpr int kStatusSucceed = 1;              // sign-in completed
inline constexpr int kStatusLocalListenError = 1000;  // no free local port, tunnel listen failure
inline constexpr int kStatusControllerUnavailable = 1001;
inline constexpr int kStatusGatewayUnavailable = 1002;
inline constexpr int kStatusSessionExpiring = 1003;  // signed out, expiring, sign-in failed, ticket refused
inline constexpr int kStatusLoginFailed = 1004;
inline constexpr int kStatusUnknown = 1005;

// Code → text shown to the user. A code not in the table has no text.
const std::map<int, std::string>& StatusMessages();

// The text for code, empty when the table has none.
std::string StatusMessage(int code);

}  // namespace core

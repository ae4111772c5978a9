// The JSON bodies carried in plugin payloads.
//
// Written with members in the order listed and standard escaping, plus "<",
// ">" and "&" as \u003c, \u003e and \u0026 (and U+2028/U+2029 escaped), so a
// host that embeds the text in HTML stays safe. Read with member names
// matched regardless of case; unknown members are ignored, missing ones stay
// empty, a member of the wrong type is an error.
#pragma once

#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace plugin {

struct StartReq {
  std::string Code;  // "code"
};

struct CommandData {
  std::string Type;  // "type": the command name
  std::string Data;  // "data": the command's own body
};

struct AppIdRes {
  std::string AppId;  // "appId"
};

struct Status {
  int Status = 0;      // "status"
  int ListenPort = 0;  // "listenPort"
  std::string Msg;     // "msg"
};

std::string ToJson(const StartReq& v);
std::string ToJson(const CommandData& v);
std::string ToJson(const AppIdRes& v);
std::string ToJson(const Status& v);

errors::Error FromJson(std::string_view text, StartReq& v);
errors::Error FromJson(std::string_view text, CommandData& v);
errors::Error FromJson(std::string_view text, AppIdRes& v);
errors::Error FromJson(std::string_view text, Status& v);

// Command names.
inline constexpr std::string_view kCommandAppIdReq = "appIdReq";
inline constexpr std::string_view kCommandAppIdRes = "appIdRes";
inline constexpr std::string_view kCommandState = "state";

}  // namespace plugin

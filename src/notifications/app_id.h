// Windows: the registration that lets the desktop show our toasts.
#pragma once

#include <string>
#include <string_view>

#include "utils/errors/errors.h"

namespace notifications {

// Registers kAppId as an application user model id for the current user
// (HKCU\Software\Classes\AppUserModelId\<id>: DisplayName and IconUri), with
// the icon written to iconDir (created when missing) as app.ico, and makes it
// this process's id. Without it Windows may drop the toasts of an id it does
// not know. Idempotent. Windows only.
errors::Error RegisterAppId(const std::wstring& iconDir, std::string_view iconIco);

// %LOCALAPPDATA%\Varnell\, where the icon goes. Windows only.
std::wstring DefaultIconDir();

}  // namespace notifications

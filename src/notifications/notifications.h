// Desktop notifications ("toasts") with a click that opens a URL.
#pragma once

#include <string>

#include "utils/errors/errors.h"

namespace notifications {

// The application name the desktop shows with each notification.
inline constexpr char kAppId[] = "翎渡";

struct Notification {
  std::string Title;
  std::string Message;
  std::string ActivationURL;  // opened in the browser when the user clicks
};

// Shows one notification: short duration, the default sound, and a click
// that opens ActivationURL. The error of the desktop's notification facility
// is returned with its stack. Runs on the caller's thread.
errors::Error Notify(const Notification& n);

// The Windows toast document for n, every text escaped for XML.
std::string ToastXml(const Notification& n);

}  // namespace notifications

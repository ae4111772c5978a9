/*
 * Builds the toast document by joining fixed markup with the notification's three texts, each
 * escaped on the way in.
 */
#include "notifications/notifications.h"

namespace notifications {
namespace {

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again:
// "a<b" becomes "a&lt;b". UTF-8 bytes beyond ASCII pass through unchanged.
std::string escapeXml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string ToastXml(const Notification& n) {
  return "<toast duration=\"short\" activationType=\"protocol\" launch=\"" + escapeXml(n.ActivationURL) +
         "\"><visual><binding template=\"ToastGeneric\"><text>" + escapeXml(n.Title) + "</text><text>" +
         escapeXml(n.Message) +
         "</text></binding></visual><audio src=\"ms-winsoundevent:Notification.Default\" loop=\"false\" "
         "silent=\"false\"/></toast>";
}

}  // namespace notifications

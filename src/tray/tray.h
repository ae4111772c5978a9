// The notification-area icon of standalone mode with its two-item menu.
//
// Run holds the calling (main) thread in the platform's tray loop until
// Quit; where the desktop has no tray host it says so once in the log and
// still waits for Quit, so the mode's shutdown path is the same either way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tray {

// What the menu items do. Each runs on the click-waiting task, never on the
// tray loop, so an action may block (a second "退出" waits forever).
struct Actions {
  std::function<void(int port)> OpenDashboard;  // "打开控制台"
  std::function<void()> Exit;                   // "退出"
};

class Tray {
 public:
  Tray();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the icon with the port in its tooltip and runs the tray loop on
  // the calling thread; returns once Quit has been called (at once if it
  // already was). Called at most once per object.
  void Run(int port, Actions actions);
  // Ends Run. Any thread, any number of times, before or during Run; only
  // the first call acts.
  void Quit();

  struct Impl;  // the platform's loop state

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide tray of standalone mode: "退出" puts 0 on ExitQueue.
void Run(int port, std::function<void(int port)> openDashboard);
void Quit();

// Texts shown by every platform.
std::string TooltipText(int port);  // "翎渡\n端口: <port>"
inline constexpr std::string_view kOpenDashboardTitle = "打开控制台";
inline constexpr std::string_view kQuitTitle = "退出";

// Menu item ids: the D-Bus menu's item ids and the Windows command ids.
enum MenuItemId : int32_t { kMenuRoot = 0, kMenuOpenDashboard = 1, kMenuSeparator = 2, kMenuQuit = 3 };

// One image of an ICO file as the file holds it: the directory's size and
// the image's bytes (a BITMAPINFOHEADER and what follows it, or a PNG).
struct IcoEntry {
  int width = 0;
  int height = 0;
  std::string_view bytes;
};
// The entries whose bytes lie inside the file; none for anything not an ICO.
std::vector<IcoEntry> IcoEntries(std::string_view ico);

// One image decoded: top row first, each pixel 0xAARRGGBB, straight alpha.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};
// The uncompressed 32-bit images of an ICO file; other kinds are skipped.
std::vector<IconImage> DecodeIco(std::string_view ico);

}  // namespace tray

// The tray on Windows: a notification-area icon owned by a hidden window
// whose message loop runs on the Run thread. The menu opens on a click of
// either button; its commands go to the click-waiting task.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "embedded/app_icon.h"
#include "logging/log.h"
#include "tray/detail/clicks.h"
#include "tray/tray.h"

namespace tray {
namespace {

constexpr UINT kIconId = 1;
constexpr UINT kNotifyMessage = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"VarnellTrayWindow";

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

// The icon image closest to the shell's small icon size, at least as large
// when there is one, so the shell scales down rather than up.
HICON loadIcon() {
  int want = GetSystemMetrics(SM_CXSMICON);
  auto entries = IcoEntries(embedded::AppIconIco());
  const IcoEntry* best = nullptr;
  for (const IcoEntry& e : entries) {
    if (!best) {
      best = &e;
    } else if (best->width < want) {
      if (e.width > best->width) best = &e;  // none fits yet: take the larger
    } else if (e.width >= want && e.width < best->width) {
      best = &e;  // fits, and closer
    }
  }
  if (!best) return nullptr;
  auto* bytes = reinterpret_cast<PBYTE>(const_cast<char*>(best->bytes.data()));
  return CreateIconFromResourceEx(bytes, DWORD(best->bytes.size()), TRUE, 0x00030000, want, want,
                                  LR_DEFAULTCOLOR);
}

}  // namespace

struct Tray::Impl {
  std::mutex mu;
  HWND window = nullptr;  // under mu: Quit posts to it from any thread
  bool quit = false;      // under mu
  std::condition_variable quitCv;

  // Owned by the Run thread.
  HICON icon = nullptr;
  std::wstring tooltip;
  UINT taskbarCreated = 0;
  std::unique_ptr<detail::Clicks> clicks;
  bool reportedNoHost = false;

  NOTIFYICONDATAW data(HWND hwnd) const {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = hwnd;
    d.uID = kIconId;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    d.uCallbackMessage = kNotifyMessage;
    d.hIcon = icon;
    lstrcpynW(d.szTip, tooltip.c_str(), int(sizeof d.szTip / sizeof d.szTip[0]));
    return d;
  }

  // Also run when the taskbar is (re)created, e.g. after the shell restarts.
  void addIcon(HWND hwnd) {
    NOTIFYICONDATAW d = data(hwnd);
    if (Shell_NotifyIconW(NIM_ADD, &d) || reportedNoHost) return;
    reportedNoHost = true;
    logging::Warn()
        .Str("reason", "the notification area refused the icon")
        .Msg("no tray host, running without a tray icon");
  }

  void showMenu(HWND hwnd) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    std::wstring open = wide(kOpenDashboardTitle), quit = wide(kQuitTitle);
    AppendMenuW(menu, MF_STRING, kMenuOpenDashboard, open.c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kMenuQuit, quit.c_str());
    POINT pt{};
    GetCursorPos(&pt);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!impl) return DefWindowProcW(hwnd, msg, wp, lp);
    if (impl->taskbarCreated && msg == impl->taskbarCreated) {
      impl->addIcon(hwnd);
      return 0;
    }
    switch (msg) {
      case kNotifyMessage:
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) {
          impl->showMenu(hwnd);
        }
        return 0;
      case WM_COMMAND:
        impl->clicks->Clicked(int32_t(LOWORD(wp)));
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY: {
        NOTIFYICONDATAW d = impl->data(hwnd);
        Shell_NotifyIconW(NIM_DELETE, &d);
        {
          std::lock_guard lock(impl->mu);
          impl->window = nullptr;
        }
        PostQuitMessage(0);
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }
};

Tray::Tray() : impl_(std::make_unique<Impl>()) {}

Tray::~Tray() {
  if (impl_->icon) DestroyIcon(impl_->icon);
}

void Tray::Quit() {
  std::lock_guard lock(impl_->mu);
  if (impl_->quit) return;
  impl_->quit = true;
  impl_->quitCv.notify_all();
  if (impl_->window) PostMessageW(impl_->window, WM_CLOSE, 0, 0);
}

void Tray::Run(int port, Actions actions) {
  Impl& s = *impl_;
  s.tooltip = wide(TooltipText(port));
  s.icon = loadIcon();
  s.clicks = std::make_unique<detail::Clicks>(port, std::move(actions));
  s.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Impl::windowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);  // fails harmlessly when a previous Tray registered it
  // A hidden top-level window rather than a message-only one: only top-level
  // windows hear the taskbar's re-creation broadcast.
  HWND hwnd =
      CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, &s);
  if (!hwnd) {
    logging::Warn().Uint("code", GetLastError()).Msg("no tray host, running without a tray icon");
    // Nothing to show; the mode still ends through Quit.
    std::unique_lock lock(s.mu);
    s.quitCv.wait(lock, [&] { return s.quit; });
    return;
  }
  // An elevated client would otherwise never hear the unelevated shell's
  // broadcast and lose its icon for good when the shell restarts.
  ChangeWindowMessageFilterEx(hwnd, s.taskbarCreated, MSGFLT_ALLOW, nullptr);
  {
    std::lock_guard lock(s.mu);
    s.window = hwnd;
    if (s.quit) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }
  s.addIcon(hwnd);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace tray

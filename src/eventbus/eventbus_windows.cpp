#include <windows.h>

#include "eventbus/eventbus.h"
#include "utils/execs/win_text.h"

namespace eventbus::detail {
namespace {

using NotifyAddrChangeFn = DWORD(WINAPI*)(PHANDLE, LPOVERLAPPED);

// iphlpapi.dll is bound on first use, from the system directory only.
NotifyAddrChangeFn notifyAddrChange() {
  static NotifyAddrChangeFn fn = [] {
    HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<NotifyAddrChangeFn>(
                   reinterpret_cast<void*>(GetProcAddress(m, "NotifyAddrChange")))
             : nullptr;
  }();
  return fn;
}

}  // namespace

errors::Error listenNetworkChange() {
  auto fn = notifyAddrChange();
  if (!fn) {
    return errors::Error::Wrap(errors::Error::New(execs::WindowsErrorText(GetLastError())),
                               "failed to listen network change");
  }
  for (;;) {
    // Both arguments absent: the call blocks until an IPv4 address changes.
    DWORD rc = fn(nullptr, nullptr);
    if (rc != NO_ERROR) {
      return errors::Error::Wrap(errors::Error::New(execs::WindowsErrorText(rc)),
                                 "failed to listen network change");
    }
    NetworkChanged().Publish(true);
  }
}

namespace {

// Power broadcasts reach top-level windows only, so the listener owns one
// that is never shown.
LRESULT CALLBACK powerWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_POWERBROADCAST) {
    // Sent on every resume, also one without a user present.
    if (wp == PBT_APMRESUMEAUTOMATIC) Resumed().Publish(true);
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

errors::Error listenResume(std::function<std::chrono::steady_clock::time_point()>) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = powerWndProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"VarnellPowerEvents";
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return errors::Error::Wrap(errors::Error::New(execs::WindowsErrorText(GetLastError())),
                               "failed to listen power events");
  }
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!hwnd) {
    return errors::Error::Wrap(errors::Error::New(execs::WindowsErrorText(GetLastError())),
                               "failed to listen power events");
  }
  MSG m;
  BOOL got;
  while ((got = GetMessageW(&m, nullptr, 0, 0)) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  DestroyWindow(hwnd);
  return errors::Error::New("power event loop ended");
}

}  // namespace eventbus::detail

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/signals.h"
#include "core/exit_queue.h"

namespace cmd {
namespace {

std::atomic<bool> signalled{false};

// Set once the orderly stop has ended; never closed.
HANDLE stopFinished() {
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

// After a close, log-off or shutdown event Windows ends the process as soon
// as the handler returns, and at the latest after about 5 s. The orderly stop
// (sign-out, VPN off, system proxy restored) needs that time: the handler
// holds the process until the stop has ended, at most just short of the
// limit.
constexpr DWORD kStopAllowanceMs = 4500;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!signalled.exchange(true)) {
        // The put waits for a mode body; the handler's thread must not.
        std::thread([] { core::ExitQueue().PutBlocking(0); }).detach();
      }
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (HANDLE ev = stopFinished()) {
          WaitForSingleObject(ev, kStopAllowanceMs);
        } else {
          Sleep(kStopAllowanceMs);
        }
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void WatchSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)stopFinished();  // made before any event can need it
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  });
}

void StopFinished() {
  if (HANDLE ev = stopFinished()) SetEvent(ev);
}

}  // namespace cmd

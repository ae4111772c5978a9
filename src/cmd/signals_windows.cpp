#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/signals.h"
#include "core/exit_queue.h"

namespace cmd {
namespace {

std::atomic<bool> signalled{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!signalled.exchange(true)) {
        // The put waits for a mode body; the handler must return at once.
        std::thread([] { core::ExitQueue().PutBlocking(0); }).detach();
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void WatchSignals() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

}  // namespace cmd

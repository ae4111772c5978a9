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

}  // namespace eventbus::detail

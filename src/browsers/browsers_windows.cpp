/*
 * Starts explorer on a detached thread for a URL that passes the web check; the thread waits for
 * the process and closes its handles.
 */
#include <windows.h>

#include <thread>

#include "browsers/browsers.h"
#include "utils/execs/win_text.h"

namespace browsers {

void testing::SetOpener(std::string) {}

void OpenURL(std::string url) {
  if (!detail::AllowOpen(url)) return;
  std::thread([url = std::move(url)] {
    std::wstring path = execs::LookPath(L"explorer");
    if (path.empty()) return;
    // The program name is not repeated on the raw command line.
    std::wstring cmdline = ExplorerCommandLine(url);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line, so it gets a mutable buffer owned by this
    // thread.
    if (!CreateProcessW(path.c_str(), cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
  }).detach();
}

}  // namespace browsers

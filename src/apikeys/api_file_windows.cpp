/*
 * Does the API file's work on Windows: finds the folder under the user's profile, and writes,
 * reads and removes the file in it. Folder paths are handed around as narrow strings and widened
 * again for each system call. Handles must be closed before a file is renamed or deleted, which
 * shapes the scopes below.
 */
#include <windows.h>

#include <string>

#include "apikeys/api_file.h"
#include "utils/execs/win_text.h"

namespace apikeys {

namespace {

errors::Error winError(const std::string& what, DWORD err) {
  return errors::Error::New("api file: " + what + ": " + execs::WindowsErrorText(err));
}

// Closes its handle at the end of the scope, on early returns too. It must not be copied, or the
// handle would be closed twice.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

int CurrentPid() { return static_cast<int>(GetCurrentProcessId()); }

// %LOCALAPPDATA% is the user's own profile folder: its access rules (the
// user, SYSTEM and the administrators) pass to what is made inside it.
errors::Result<std::string> ApiDir() {
  // Asked with no buffer, the call returns the size including the final null. The second call
  // returns the length without it, so for "C:\U" n is 5 and resize cuts base to 4.
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n == 0) return errors::Error::New("api file: LOCALAPPDATA is not set");
  std::wstring base(n, L'\0');
  base.resize(GetEnvironmentVariableW(L"LOCALAPPDATA", base.data(), n));
  std::wstring dir = base + L"\\Varnell";
  if (!CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return winError("create folder", err);
  }
  DWORD attrs = GetFileAttributesW(dir.c_str());
  // The attributes are those of a link or junction itself, so the reparse flag refuses a folder
  // that redirects elsewhere.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return errors::Error::New("api file: " + execs::Narrow(dir) + " is not a plain folder");
  }
  return execs::Narrow(dir);
}

errors::Error WriteApiFile(const std::string& dir, const ApiInfo& info) {
  std::wstring final = execs::Widen(dir + "\\" + kApiFileName);
  std::wstring tmp = final + L"." + std::to_wstring(CurrentPid()) + L".tmp";
  std::string text = EncodeApiInfo(info);
  {
    Handle f;
    // Share mode 0 keeps others from opening the file while it is half written; CREATE_ALWAYS
    // empties a leftover of the same name.
    f.h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) return winError("create", GetLastError());
    DWORD written = 0;
    if (!WriteFile(f.h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
      // Saved first, because the calls below may overwrite the last error.
      DWORD err = GetLastError();
      CloseHandle(f.h);
      // Marks the handle as closed so that the destructor does not close it again.
      f.h = INVALID_HANDLE_VALUE;
      DeleteFileW(tmp.c_str());
      return winError("write", err);
    }
  }
  // Runs after the block above has closed the handle; a file still open without sharing could not
  // be moved.
  if (!MoveFileExW(tmp.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return winError("rename", err);
  }
  return {};
}

errors::Result<ApiInfo> ReadApiFile(const std::string& dir) {
  std::string file = dir + "\\" + kApiFileName;
  std::wstring path = execs::Widen(file);
  std::string text;
  {
    Handle f;
    f.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (f.h == INVALID_HANDLE_VALUE) return errors::Error::New("api file: no " + file);
    char buf[4096];
    DWORD n = 0;
    // One read of at most 4096 bytes; text beyond that never reaches the decoder.
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return errors::Error::New("api file: cannot read " + file);
    text.assign(buf, n);
  }
  return DecodeApiInfo(text);
}

void RemoveApiFile(const std::string& dir, int pid) {
  auto info = ReadApiFile(dir);
  // ReadApiFile has closed its handle by now, so it does not stand in the way of the deletion.
  if (info.ok() && info->pid == pid) DeleteFileW(execs::Widen(dir + "\\" + kApiFileName).c_str());
}

}  // namespace apikeys

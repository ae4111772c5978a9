#include <windows.h>

#include <algorithm>
#include <string>

#include "logging/log_file.h"
#include "utils/execs/win_text.h"

namespace logging {
using execs::Widen;
using execs::WindowsErrorText;

struct LogFile::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
};

LogFile::LogFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogFile::~LogFile() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) CloseHandle(impl_->h);
}

errors::Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a planted link itself instead of its
  // target, so the attribute check below sees it and refuses it.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return errors::Error::New("open " + path + ": " + WindowsErrorText(GetLastError()));
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  std::unique_ptr<LogFile> file(new LogFile(std::move(impl)));

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    return errors::Error::New("open " + path + ": " + WindowsErrorText(GetLastError()));
  }
  if (GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return errors::Error::New("open " + path + ": not a regular file");
  }
  if (info.nNumberOfLinks > 1) return errors::Error::New("open " + path + ": file has other links");

  // Writable for its owner on Windows means no read-only attribute; cleared
  // on the handle, never by name. Who else may read it is the folder's
  // inherited ACL.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  return file;
}

errors::Result<std::unique_ptr<LogFile>> LogFile::OpenIn(const safedirs::Folder& folder, const std::string& name,
                                                         std::optional<FileOwner>) {
  // The folder's ACL, inherited by the new file, keeps it the user's.
  return Open(folder.Path() + "\\" + name);
}

errors::Result<size_t> LogFile::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(impl_->h, bytes.data() + done, chunk, &n, nullptr)) {
      return errors::Error::New("write: " + WindowsErrorText(GetLastError()));
    }
    done += n;
  }
  return done;
}

}  // namespace logging

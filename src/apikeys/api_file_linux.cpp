/*
 * Finds the API file's folder on Linux and writes, reads and removes the file there. ApiDir picks
 * the folder and checks that it is private; its result is the dir that the other functions take.
 * Writing goes through a temporary file and a rename, and removal first reads the file back to
 * compare the pid.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apikeys/api_file.h"

namespace apikeys {

namespace {

errors::Error sysError(const std::string& what, int err) {
  return errors::Error::New("api file: " + what + ": " + std::strerror(err));
}

// A folder that is ours alone: made 0700 when missing; an existing one must
// be a real folder (not a link), owned by us, closed to group and others.
errors::Error privateDir(const std::string& path) {
  // An existing folder is no error yet; the checks below decide whether it may be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + path, errno);
  struct stat st{};
  // lstat looks at a link itself, not its target, so a link fails the folder test.
  if (::lstat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return errors::Error::New("api file: " + path + " is not a folder");
  if (st.st_uid != ::geteuid()) return errors::Error::New("api file: " + path + " belongs to another user");
  // Any group or other bit refuses the folder: 0750 & 077 leaves 050.
  if ((st.st_mode & 077) != 0) return errors::Error::New("api file: others may enter " + path);
  return {};
}

// A base folder from the environment or /run/user: it must exist and be ours.
bool usableBase(const std::string& path) {
  // An unset variable arrives as an empty string. A relative path would depend on the working
  // directory.
  if (path.empty() || path.front() != '/') return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

int CurrentPid() { return static_cast<int>(::getpid()); }

errors::Result<std::string> ApiDir() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) base = xdg;
  if (!usableBase(base)) base = "/run/user/" + std::to_string(::geteuid());
  std::string dir = usableBase(base) ? base + "/varnell" : "/tmp/varnell-" + std::to_string(::geteuid());
  if (auto err = privateDir(dir)) return err;
  return dir;
}

errors::Error WriteApiFile(const std::string& dir, const ApiInfo& info) {
  std::string final = dir + "/" + kApiFileName;
  // Placed beside the final file, so the rename stays within one folder and swaps the file in one
  // step.
  std::string tmp = final + "." + std::to_string(CurrentPid()) + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL refuses a name that already exists, so a leftover with this pid has to be unlinked
  // first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("create " + tmp, errno);
  std::string text = EncodeApiInfo(info);
  const char* p = text.data();
  size_t left = text.size();
  int err = 0;
  // write may take only part of the text, and a signal may interrupt it; both continue from p.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  if (!err && ::fchmod(fd, 0600) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // Reached without an error only when the whole text was written and closed, so a failure leaves
  // the earlier file in place.
  if (!err && ::rename(tmp.c_str(), final.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return sysError("write " + final, err);
  }
  return {};
}

errors::Result<ApiInfo> ReadApiFile(const std::string& dir) {
  std::string path = dir + "/" + kApiFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  std::string text;
  char buf[1024];
  ssize_t n;
  while (text.size() < 4096 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return DecodeApiInfo(text);
}

void RemoveApiFile(const std::string& dir, int pid) {
  auto info = ReadApiFile(dir);
  // A file that cannot be read or decoded is left alone, since its owner is unknown.
  if (info.ok() && info->pid == pid) ::unlink((dir + "/" + kApiFileName).c_str());
}

}  // namespace apikeys

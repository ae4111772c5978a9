/*
 * Turns the user's autostart entry on or off by comparing the file on disk with the text wanted.
 * Apply finds the folder and reads the present entry, then either unlinks it if it carries our
 * mark or replaces it through a temporary file. Failures are reported from errno, so sysError has
 * to run before another call can change it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "utils/autostart/autostart.h"
#include "utils/userdirs/userdirs.h"

namespace autostart {

namespace {

constexpr size_t kMaxEntryBytes = 64 * 1024;

errors::Error sysError(const std::string& what) {
  return errors::Error::New(what + ": " + std::strerror(errno));
}

// $XDG_CONFIG_HOME/autostart by the base-directory rules userdirs applies
// to our own settings folder ($XDG_CONFIG_HOME/varnell).
errors::Result<std::string> autostartDir() {
  auto folders = userdirs::Defaults();
  if (!folders.ok()) return folders.error();
  const std::string& cfg = folders->cfgDir;
  // Swaps the last path component: /home/u/.config/varnell gives /home/u/.config/autostart.
  return cfg.substr(0, cfg.rfind('/')) + "/autostart";
}

// The file's text, or its first bytes when it is larger than an entry of
// ours could be; nullopt when there is none.
errors::Result<std::optional<std::string>> readEntry(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return sysError("read " + path);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, so the read's own error is kept for the message.
      int readErrno = errno;
      ::close(fd);
      if (n < 0) {
        errno = readErrno;
        return sysError("read " + path);
      }
      return std::optional<std::string>(std::move(text));
    }
    text.append(buf, static_cast<size_t>(n));
    // Reading stops after at most one 4096-byte block beyond the limit. The beginning is all that
    // IsOurDesktopEntry looks at.
    if (text.size() > kMaxEntryBytes) {
      ::close(fd);
      return std::optional<std::string>(std::move(text));
    }
  }
}

// Whole or not at all: a login that reads the folder meanwhile finds the old
// entry or the new one.
errors::Error writeEntry(const std::string& dir, const std::string& path, const std::string& text) {
  // The temporary file sits in the target folder so that rename stays on one filesystem, where it
  // replaces the entry atomically. mkstemp fills in the Xs in place, so tmp then holds the real
  // name.
  std::string tmp = dir + "/.varnell.desktop.XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return sysError("create a file in " + dir);
  // mkstemp creates the file with mode 0600; fchmod sets 0644 whatever the umask.
  bool ok = ::fchmod(fd, 0644) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, otherwise the loop could spin without progress.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  errors::Error err = ok ? errors::Error() : sysError("write " + tmp);
  // The descriptor is closed on failure too, but an earlier error is kept since it names the first
  // cause.
  if (::close(fd) != 0 && !err) err = sysError("write " + tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = sysError("replace " + path);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

errors::Result<std::string> Apply(bool enabled) {
  auto dir = autostartDir();
  if (!dir.ok()) return dir.error();
  std::string path = *dir + "/" + kDesktopEntryName;
  auto existing = readEntry(path);
  if (!existing.ok()) return existing.error();

  if (!enabled) {
    if (!*existing) return std::string("no entry at " + path);
    if (!IsOurDesktopEntry(**existing)) return "left " + path + ": the user's own";
    // An entry that vanished since it was read is already in the state asked for, so ENOENT passes
    // as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path);
    return "removed " + path;
  }
  std::string want = UserDesktopEntry();
  if (*existing == want) return path + " is current";
  if (auto err = userdirs::MakeUserDirs(*dir)) return err;
  if (auto err = writeEntry(*dir, path, want)) return err;
  return "wrote " + path;
}

}  // namespace autostart

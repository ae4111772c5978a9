#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/log_file.h"

namespace logging {

struct LogFile::Impl {
  int fd = -1;
};

LogFile::LogFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogFile::~LogFile() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

namespace {

// O_NONBLOCK: a FIFO planted at the name must not hold the writer; it is
// rejected below and the flag cleared for the regular file.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

}  // namespace

errors::Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path) {
  return adopt(::open(path.c_str(), kOpenFlags, 0600), path, std::nullopt);
}

errors::Result<std::unique_ptr<LogFile>> LogFile::OpenIn(const safedirs::Folder& folder, const std::string& name,
                                                         std::optional<FileOwner> owner) {
  const std::string path = folder.Path() + "/" + name;
  if (folder.Descriptor() < 0) return errors::Error::New("open " + path + ": folder not open");
  return adopt(::openat(folder.Descriptor(), name.c_str(), kOpenFlags, 0600), path, owner);
}

errors::Result<std::unique_ptr<LogFile>> LogFile::adopt(int fd, const std::string& path,
                                                        std::optional<FileOwner> owner) {
  if (fd < 0) return errors::Error::New("open " + path + ": " + std::strerror(errno));
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  std::unique_ptr<LogFile> file(new LogFile(std::move(impl)));

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Error::New("open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return errors::Error::New("open " + path + ": not a regular file");
  // A hard link to another file would let the permission change below reach it.
  if (st.st_nlink > 1) return errors::Error::New("open " + path + ": file has other links");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (owner && ::fchown(fd, owner->uid, owner->gid) != 0)
    return errors::Error::New("open " + path + ": set owner: " + std::strerror(errno));
  // Files from before this rule may be wider; one made by another account
  // refuses the change and stays as it is.
  (void)::fchmod(fd, 0600);
  return file;
}

errors::Result<size_t> LogFile::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(impl_->fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::New(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace logging

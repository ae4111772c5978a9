/*
 * Opens a folder by walking down from "/" one name at a time, and checks a program's mode bits
 * from the file up to the root. Both entry points first turn the account text into a uid. The
 * downward walk holds a descriptor at each step and tests the owner through it, so the folder
 * tested is the folder kept. The upward walk asks writableBy about each entry, using the groups
 * that groupsOf finds for the uid.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "utils/safedirs/safedirs.h"

namespace safedirs {
namespace {

using errors::Error;

// The digits must fit uid_t and use up the whole text: "65534" gives 65534, while "", "-1", "12x"
// and "nobody" give nullopt.
std::optional<uid_t> parseUid(const std::string& text) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return uid;
}

Error sysError(const std::string& what, int err = errno) { return Error::New(what + ": " + std::strerror(err)); }

// The path's names from the root, without empty and "." parts; nullopt for
// a relative path or one that climbs with "..".
std::optional<std::vector<std::string>> components(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : p.relative_path()) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  return out;
}

// The user's groups: the primary one and every supplementary one.
std::vector<gid_t> groupsOf(uid_t uid) {
  std::vector<gid_t> out;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A uid without a passwd entry yields no groups, so writableBy then goes by the owner and other
  // bits alone.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return out;
  int n = 64;
  out.resize(size_t(n));
  if (getgrouplist(pw.pw_name, pw.pw_gid, out.data(), &n) < 0) {
    // When 64 slots are too few, getgrouplist leaves the needed count in n, which sizes the second
    // try.
    out.resize(size_t(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, out.data(), &n) < 0) n = 0;
  }
  out.resize(size_t(n));
  if (out.empty()) out.push_back(pw.pw_gid);
  return out;
}

// The first matching class decides, as in the kernel's own check: for a root-owned file of mode
// 0757, a member of its group gets false although others may write.
bool writableBy(const struct stat& st, uid_t uid, const std::vector<gid_t>& groups) {
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  for (gid_t g : groups) {
    if (st.st_gid == g) return (st.st_mode & S_IWGRP) != 0;
  }
  return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

errors::Result<std::shared_ptr<Folder>> Folder::Open(const std::string& path, const std::string& account) {
  auto owner = parseUid(account);
  if (!owner) return Error::New("not a user id: \"" + account + "\"");
  auto parts = components(path);
  if (!parts) return Error::New("folder " + path + " is not an absolute path");
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open /");
  std::string walked;
  // Holds fd by reference, so each call tests the folder the walk has just reached.
  auto check = [&](const std::string& at) -> Error {
    struct stat st {};
    if (fstat(fd, &st) != 0) return sysError("stat " + at);
    if (st.st_uid != 0 && st.st_uid != *owner) return Error::New("folder " + at + " belongs to another user");
    return {};
  };
  if (auto err = check("/")) {
    close(fd);
    return err;
  }
  for (const auto& name : *parts) {
    walked += "/" + name;
    // The name is looked up inside the folder already checked, so swapping an earlier part of the
    // path cannot divert the walk. O_NOFOLLOW covers only the last name of a path, which is why
    // each call gets a single name.
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved first, because close may overwrite errno.
    int err = errno;
    close(fd);
    if (next < 0) {
      if (err == ELOOP || err == ENOTDIR) return Error::New("folder " + walked + " is a link or not a folder");
      return sysError("open " + walked, err);
    }
    fd = next;
    if (auto e = check(walked)) {
      close(fd);
      return e;
    }
  }
  // The constructor is private, out of make_shared's reach. From here the Folder owns fd and
  // closes it.
  return std::shared_ptr<Folder>(new Folder(path, fd));
}

errors::Error CheckProgram(const std::string& exe, const std::string& account) {
  auto uid = parseUid(account);
  if (!uid) return Error::New("not a user id: \"" + account + "\"");
  if (*uid == 0) return {};  // root launched us: there is nothing it could gain
  const auto groups = groupsOf(*uid);
  std::filesystem::path p(exe);
  if (!p.is_absolute()) return Error::New("program " + exe + " is not an absolute path");
  // From the program up to the root: each entry, then the folder holding it.
  struct stat entry {};
  // lstat looks at a link itself, so a link to a regular file fails the next test.
  if (lstat(p.c_str(), &entry) != 0) return sysError("stat " + exe);
  if (!S_ISREG(entry.st_mode)) return Error::New("program " + exe + " is not a regular file");
  if (writableBy(entry, *uid, groups)) return Error::New("program " + exe + " is writable by user " + account);
  for (;;) {
    auto parent = p.parent_path();
    struct stat dir {};
    if (lstat(parent.c_str(), &dir) != 0) return sysError("stat " + parent.string());
    // A writable folder lets the user rename the entry and put another in
    // its place, unless the folder is sticky and the entry not theirs.
    if (writableBy(dir, *uid, groups) && !((dir.st_mode & S_ISVTX) != 0 && entry.st_uid != *uid)) {
      return Error::New("program folder " + parent.string() + " is writable by user " + account);
    }
    // The parent of "/" is "/" itself, so the loop ends once the root has been tested.
    if (parent == p) break;  // the root
    p = parent;
    // The sticky rule needs the owner of the entry inside the next folder, and that entry is the
    // folder just tested.
    entry = dir;
  }
  return {};
}

}  // namespace safedirs

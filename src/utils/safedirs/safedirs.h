// Folders and programs that an elevated process uses on behalf of the user
// who launched it. That user chose the paths and may own folders on them, so
// nothing is taken by its name alone: a folder is opened one step at a time
// from the root without following links, and the child's own program must
// be out of the user's reach.
#pragma once

#include <memory>
#include <string>

#include "utils/errors/errors.h"

namespace safedirs {

class Folder {
 public:
  // Opens the absolute path one folder at a time from the root, following
  // no link, each folder on the way owned by root or by `account` (Linux:
  // the uid in decimal). The folder must exist. Windows: the path must be
  // absolute; the folders are left to their ACLs.
  static errors::Result<std::shared_ptr<Folder>> Open(const std::string& path, const std::string& account);

  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& Path() const { return path_; }
  // Linux: the open folder, for openat; -1 elsewhere.
  int Descriptor() const { return fd_; }

 private:
  Folder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Fails when `account` could change the program at exe: the file, or any
// folder above it, writable by that account (Linux: owner, group and other
// write bits against the user's uid and groups; a sticky folder protects
// entries the user does not own. Windows: the effective rights the DACL
// grants the account's SID).
errors::Error CheckProgram(const std::string& exe, const std::string& account);

}  // namespace safedirs

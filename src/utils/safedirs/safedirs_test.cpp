// The elevated child's folder and program checks on real folders. Root is
// needed to hand folders to other accounts (nobody, 65534, stands for the
// launching user; 12345 for somebody else).
#include "utils/safedirs/safedirs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace {

// The group cases rely on this account's passwd entry naming group 65534, since CheckProgram looks
// the groups up by uid.
constexpr uid_t kUser = 65534;  // nobody, in group nogroup (65534)
constexpr uid_t kOther = 12345;

// Gives each test a fresh root-owned folder under /tmp, in which dir() builds folders of chosen
// owner, group and mode. Without root the tests are skipped, because chown to other accounts would
// fail.
class SafeDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other accounts";
    char tmpl[] = "/tmp/varnell-safedirs-XXXXXX";
    base_ = mkdtemp(tmpl);
    chmod(base_.c_str(), 0755);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too, and base_ is still empty then.
    if (!base_.empty()) fs::remove_all(base_);
  }
  fs::path dir(const std::string& name, uid_t owner = 0, gid_t group = 0, mode_t mode = 0755) {
    fs::path p = base_ / name;
    // Missing parents are created as well, but only the last folder gets the owner, group and mode
    // asked for.
    fs::create_directories(p);
    EXPECT_EQ(chown(p.c_str(), owner, group), 0);
    // Set explicitly, because the umask limits the mode a new folder starts with.
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  fs::path base_;
};

TEST_F(SafeDirs, FoldersOpenOnlyAsAbsolutePathsWithoutLinksOwnedByRootOrTheUser) {
  dir("root");
  dir("mine", kUser, kUser);
  dir("theirs", kOther, kOther);
  // Owned by root inside a stranger's folder: the case below expects the error to name the parent,
  // as the walk stops there before it reaches sub.
  dir("theirs/sub");
  dir("mine/theirs", kOther, kOther);
  fs::create_directory_symlink(base_ / "root", base_ / "link");
  std::ofstream(base_ / "file") << "x";

  struct Case {
    std::string path;
    std::string error;  // empty: opens
  };
  const std::string b = base_.string();
  Case cases[] = {
      {b + "/root", ""},
      {b + "/mine", ""},
      {b + "/./mine/", ""},
      {"logs", "folder logs is not an absolute path"},
      {"./logs", "folder ./logs is not an absolute path"},
      {b + "/mine/../root", "folder " + b + "/mine/../root is not an absolute path"},
      {b + "/theirs", "folder " + b + "/theirs belongs to another user"},
      {b + "/theirs/sub", "folder " + b + "/theirs belongs to another user"},
      {b + "/mine/theirs", "folder " + b + "/mine/theirs belongs to another user"},
      {b + "/link", "folder " + b + "/link is a link or not a folder"},
      {b + "/link/x", "folder " + b + "/link is a link or not a folder"},
      {b + "/file", "folder " + b + "/file is a link or not a folder"},
      {b + "/missing", "open " + b + "/missing: No such file or directory"},
  };
  // Messages are compared in full, so each case also pins down the step at which the walk stopped:
  // "/link/x" must fail at the link, not at the missing x.
  for (const auto& c : cases) {
    auto f = safedirs::Folder::Open(c.path, std::to_string(kUser));
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(f.ok()) << c.path << ": " << f.error().Message();
      EXPECT_GE((*f)->Descriptor(), 0);
    } else {
      ASSERT_FALSE(f.ok()) << c.path;
      EXPECT_EQ(f.error().Message(), c.error);
    }
  }
  // An account name is refused even where such an account exists, because Linux takes the uid in
  // decimal.
  EXPECT_FALSE(safedirs::Folder::Open(b + "/root", "nobody").ok());
}

// A descriptor stays bound to the folder itself, not to its name. The probe file is created
// through the descriptor after the swap and must land in the moved folder.
TEST_F(SafeDirs, AnOpenedFolderStaysTheOneCheckedWhenItsPathIsReplaced) {
  dir("mine", kUser, kUser);
  auto f = safedirs::Folder::Open((base_ / "mine").string(), std::to_string(kUser));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  // The user moves the folder away and puts a link to a root folder there.
  dir("elsewhere");
  // The rename leaves the opened folder intact under a new name, which frees "mine" for the link.
  fs::rename(base_ / "mine", base_ / "moved");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "mine");
  int fd = openat((*f)->Descriptor(), "probe", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(fs::exists(base_ / "moved" / "probe"));
  EXPECT_FALSE(fs::exists(base_ / "elsewhere" / "probe"));
}

// Each case starts from a root-owned program of mode 0755 in its own folder, and setUp then
// loosens or changes one thing. The walk also passes through /tmp; where that has the usual mode
// 01777, it is accepted because it is sticky and base_ belongs to root.
TEST_F(SafeDirs, AProgramTheUserCouldChangeIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& prog)> setUp;
    bool refused;
  };
  Case cases[] = {
      {"root's program in root's folder", [](auto&, auto&) {}, false},
      {"program owned by the user", [](auto&, auto& p) { (void)!chown(p.c_str(), kUser, 0); }, true},
      {"program writable by the user's group",
       [](auto&, auto& p) {
         (void)!chown(p.c_str(), 0, kUser);
         // The group digit 7 includes write and the file's group is now 65534, the user's own, so
         // the group class decides.
         chmod(p.c_str(), 0775);
       },
       true},
      {"program writable by everyone", [](auto&, auto& p) { chmod(p.c_str(), 0757); }, true},
      {"program owned by the user, read-only", [](auto&, auto& p) {
         (void)!chown(p.c_str(), kUser, 0);
         chmod(p.c_str(), 0555);
       },
       false},
      {"folder owned by the user", [](auto& d, auto&) { (void)!chown(d.c_str(), kUser, 0); }, true},
      {"folder writable by the user's group",
       [](auto& d, auto&) {
         (void)!chown(d.c_str(), 0, kUser);
         // Write permission on the folder is enough to replace the program in it, though the
         // program itself stays root's with mode 0755.
         chmod(d.c_str(), 0775);
       },
       true},
      {"folder writable by everyone", [](auto& d, auto&) { chmod(d.c_str(), 0777); }, true},
      {"sticky folder writable by everyone, root's program", [](auto& d, auto&) { chmod(d.c_str(), 01777); },
       false},
      {"a folder further up writable by everyone",
       [](auto& d, auto&) { chmod(d.parent_path().c_str(), 0777); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The extra "bin" level gives every case a parent folder of its own, so the case that opens up
    // the folder further up leaves base_ and the other cases alone.
    fs::path folder = dir("case" + std::to_string(n++) + "/bin");
    fs::path prog = folder / "varnell";
    std::ofstream(prog) << "#!/bin/true\n";
    // Done before setUp, so that the modes a case sets are the ones checked.
    chmod(prog.c_str(), 0755);
    c.setUp(folder, prog);
    auto err = safedirs::CheckProgram(prog.string(), std::to_string(kUser));
    EXPECT_EQ(bool(err), c.refused) << c.name << ": " << (err ? err.Message() : "");
    // Root launched it: nothing to protect from.
    EXPECT_FALSE(safedirs::CheckProgram(prog.string(), "0")) << c.name;
  }

  fs::path real = dir("links") / "real";
  std::ofstream(real) << "x";
  // The target would be an ordinary root-owned file, so the refusal can only come from the link
  // itself.
  fs::create_symlink(real, base_ / "links" / "alias");
  auto err = safedirs::CheckProgram((base_ / "links" / "alias").string(), std::to_string(kUser));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "program " + (base_ / "links" / "alias").string() + " is not a regular file");
  // The loop numbers its folders from 0, so case1 is the second entry, the program owned by the
  // user. Reordering the cases would break this check.
  err = safedirs::CheckProgram((base_ / "case1" / "bin" / "varnell").string(), std::to_string(kUser));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "program " + (base_ / "case1" / "bin" / "varnell").string() + " is writable by user 65534");
}

}  // namespace

/*
 * Checks the key functions and the API file through their public calls. The key tests cover form,
 * freshness, comparison and the address that carries the key. The file tests point XDG_RUNTIME_DIR
 * at a fresh temporary folder, so that ApiDir, WriteApiFile and RemoveApiFile work there and not
 * in the user's own runtime folder, and then inspect the result with plain file system calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "apikeys/api_file.h"
#include "apikeys/apikeys.h"

namespace apikeys {
namespace {

namespace fs = std::filesystem;

TEST(ApiKeys, KeysAreUrlSafeAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string k = NewKey();
    // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters without
    // padding.
    ASSERT_EQ(k.size(), 43u) << k;
    EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(Key(), Key());
}

TEST(ApiKeys, Matches) {
  const std::string key = NewKey();
  // The 42 and 44 character cases fail on length alone; the 43 'A's have the right length, so they
  // test the content.
  struct Case {
    std::string given, key;
    bool want;
  } cases[] = {
      {key, key, true},
      {"", key, false},
      {key.substr(0, 42), key, false},
      {key + "x", key, false},
      {std::string(43, 'A'), key, false},
      {"", "", false},  // no key yet: nothing passes
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.given, c.key), c.want) << c.given;
}

TEST(ApiKeys, DashboardUrlCarriesTheKeyInTheFragment) {
  EXPECT_EQ(DashboardUrl(10800, "", "abc"), "http://127.0.0.1:10800/#k=abc");
  EXPECT_EQ(DashboardUrl(10801, "?login", "abc"), "http://127.0.0.1:10801/?login#k=abc");
  EXPECT_EQ(DashboardUrl(10800), "http://127.0.0.1:10800/#k=" + Key());
}

TEST(ApiFile, Codec) {
  ApiInfo in{10805, "s3cr3t", 4242};
  EXPECT_EQ(EncodeApiInfo(in), "{\"port\":10805,\"secret\":\"s3cr3t\",\"pid\":4242}\n");
  auto out = DecodeApiInfo(EncodeApiInfo(in));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->port, 10805);
  EXPECT_EQ(out->secret, "s3cr3t");
  EXPECT_EQ(out->pid, 4242);
  // Each entry breaks one rule: not a whole JSON object, a missing pid, a field of the wrong type,
  // a port above 65535, a negative pid, or a fraction for the port.
  for (const char* bad : {"", "[]", "{\"port\":1,\"secret\":\"x\"}", "{\"port\":\"1\",\"secret\":\"x\",\"pid\":1}",
                          "{\"port\":1,\"secret\":2,\"pid\":1}", "{", "{\"port\":70000,\"secret\":\"x\",\"pid\":1}",
                          "{\"port\":1,\"secret\":\"x\",\"pid\":-1}", "{\"port\":1.5,\"secret\":\"x\",\"pid\":1}"}) {
    EXPECT_FALSE(DecodeApiInfo(bad).ok()) << bad;
  }
}

class ApiFileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/apikeys-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", base_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(base_);
  }
  // lstat reports on a link itself rather than its target; the mask drops the file type and keeps
  // the permission bits.
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string base_;
  // Empty when the variable was unset, so that TearDown can unset it again instead of leaving it
  // as an empty string.
  std::optional<std::string> old_;
};

TEST_F(ApiFileDir, WrittenPrivateAndRemovedOnlyByItsWriter) {
  auto dir = ApiDir();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(*dir, base_ + "/varnell");
  EXPECT_EQ(modeOf(*dir), 0700u);

  // A permissive umask must not widen the file.
  mode_t old = ::umask(0);
  auto err = WriteApiFile(*dir, ApiInfo{10800, "key-one", 111});
  ::umask(old);
  ASSERT_FALSE(err) << err.Message();
  std::string file = *dir + "/api.json";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(DecodeApiInfo(read(file))->secret, "key-one");
  // Replaced whole by a later client; no temporary file is left.
  ASSERT_FALSE(WriteApiFile(*dir, ApiInfo{10801, "key-two", 222}));
  EXPECT_EQ(DecodeApiInfo(read(file))->port, 10801);
  EXPECT_EQ(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()), 1);

  RemoveApiFile(*dir, 111);  // the earlier client leaves the later one's file
  EXPECT_TRUE(fs::exists(file));
  RemoveApiFile(*dir, 222);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ApiFileDir, RefusesAFolderOthersMayEnterOrALink) {
  std::string dir = base_ + "/varnell";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is narrowed by the umask: under 077 the folder would come out as 0700 and be
  // accepted, so the mode is set again.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(ApiDir().ok());
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  std::string elsewhere = base_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // The target is a private folder of the same user, so only the link itself can cause the
  // refusal.
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
  EXPECT_FALSE(ApiDir().ok());
  // Giving a folder to another owner takes root, so the check for a foreign owner runs just there.
  if (::geteuid() == 0) {
    ASSERT_EQ(::unlink(dir.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ApiDir().ok());
  }
}

}  // namespace
}  // namespace apikeys

/*
 * Checks LogFile on Windows against real files: reopening appends after the existing content, and
 * names that are hard links, directories or symbolic links are refused. The bytes on disk are
 * compared at the end of each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/log_file.h"
#include "tests/windows/wintest.h"
#include "utils/execs/win_text.h"

namespace {

using execs::Narrow;

std::string readAll(const std::wstring& p) {
  // Binary mode keeps line endings untranslated, so the comparison sees the exact bytes.
  std::ifstream in(std::filesystem::path(p), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogFile, AppendsToWhatIsThere) {
  std::wstring dir = wintest::TempDir(L"logfile");
  std::wstring path = dir + L"varnell.log";
  std::ofstream(std::filesystem::path(path), std::ios::binary) << "old\n";
  {
    auto f = logging::LogFile::Open(Narrow(path));
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_TRUE((*f)->Write("one\n").ok());
    ASSERT_TRUE((*f)->Write("two\n").ok());
  }
  auto again = logging::LogFile::Open(Narrow(path));
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE((*again)->Write("three\n").ok());
  // Assigning an error destroys the LogFile held in the result, which closes its handle before the
  // file is read back.
  again = errors::Error::Plain("closed");
  EXPECT_EQ(readAll(path), "old\none\ntwo\nthree\n");
}

TEST(LogFile, PlantedLinksAndDirectoriesAreRefused) {
  std::wstring dir = wintest::TempDir(L"logfile-links");
  std::wstring target = dir + L"secret.txt";
  std::ofstream(std::filesystem::path(target), std::ios::binary) << "keep\n";

  std::wstring hard = dir + L"hard.log";
  // Both names now refer to one file with a link count of two, which Open refuses.
  ASSERT_TRUE(CreateHardLinkW(hard.c_str(), target.c_str(), nullptr));
  auto f = logging::LogFile::Open(Narrow(hard));
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().Message().find("file has other links"), std::string::npos) << f.error().Message();

  std::wstring sub = dir + L"dir.log";
  CreateDirectoryW(sub.c_str(), nullptr);
  f = logging::LogFile::Open(Narrow(sub));
  EXPECT_FALSE(f.ok());

  // Wine follows a symbolic link even when asked to open the link itself,
  // so only Windows can show this case.
  std::wstring sym = dir + L"sym.log";
  // Creating the link can fail for lack of privilege; the case is then skipped.
  if (!wintest::UnderWine() && CreateSymbolicLinkW(sym.c_str(), target.c_str(), 0)) {
    f = logging::LogFile::Open(Narrow(sym));
    EXPECT_FALSE(f.ok());
  }
  EXPECT_EQ(readAll(target), "keep\n");
}

}  // namespace

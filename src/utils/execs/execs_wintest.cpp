/*
 * Checks that commands run with their arguments intact and that failures carry the captured
 * output, and how program names are looked up. The argument tests start a small echo program whose
 * exit status is set through an environment variable. That variable and the current directory
 * belong to the whole process, so each test puts them back before other checks depend on them.
 */
#include <gtest/gtest.h>

#include "tests/windows/wintest.h"
#include "utils/execs/execs.h"
#include "utils/execs/win_text.h"

namespace {

std::string echoPath() { return execs::Narrow(wintest::ProgramDir() + L"win_argv_echo.exe"); }

TEST(RunCommands, EveryArgumentArrivesUnchangedAndTheOutputIsCaptured) {
  // The awkward cases are an empty argument, a trailing backslash and backslashes before a quote.
  // Under the usual Windows rules, two backslashes and a literal quote need five backslashes
  // before the quote.
  const std::vector<std::string> args = {
      "plain", "with blank", "", "quote\"inside", "trailing\\", "back\\\\\"slash", "tab\there", "中文 ✓",
      "\"quoted whole\""};
  execs::Command cmd = {echoPath()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  SetEnvironmentVariableW(L"VARNELL_ECHO_STATUS", L"3");
  errors::Error err = execs::RunCommands({cmd}, true);
  // A null value removes the variable, so the run at the end exits with 0.
  SetEnvironmentVariableW(L"VARNELL_ECHO_STATUS", nullptr);
  ASSERT_TRUE(err);  // status 3 is a failure that carries the output
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\r\n";
  std::string text = err.Message();
  EXPECT_NE(text.find("failed to run command: "), std::string::npos) << text;
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("exit status 3"), std::string::npos) << text;

  EXPECT_FALSE(execs::RunCommands({{echoPath(), "ok"}}, true)) << "status 0 is success";
}

TEST(RunCommands, MissingProgramAndOrder) {
  errors::Error err = execs::RunCommands({{"varnell-no-such-program"}}, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("executable file not found in %PATH%"), std::string::npos) << err.Message();

  // Without stopping at the first failure the later commands still run and
  // the last failure is the one reported.
  SetEnvironmentVariableW(L"VARNELL_ECHO_STATUS", L"1");
  err = execs::RunCommands({{echoPath(), "first"}, {echoPath(), "second"}}, false);
  SetEnvironmentVariableW(L"VARNELL_ECHO_STATUS", nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("[second]"), std::string::npos) << err.Message();
}

TEST(LookPath, TheCurrentDirectoryIsNotSearched) {
  std::wstring dir = wintest::TempDir(L"lookpath");
  CopyFileW((wintest::ProgramDir() + L"win_argv_echo.exe").c_str(), (dir + L"planted.exe").c_str(), FALSE);
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  SetCurrentDirectoryW(dir.c_str());
  EXPECT_EQ(execs::LookPath(L"planted"), L"");
  SetCurrentDirectoryW(old);
  // Finding the copy by its full path shows that the file existed during the lookup above.
  EXPECT_EQ(execs::LookPath(dir + L"planted"), dir + L"planted.exe");
}

}  // namespace

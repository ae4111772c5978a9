/*
 * Runs real shell commands through RunCommands and compares the complete error texts, then checks
 * the decoder and the quoting on their own. Commands leave marker files in a temporary directory,
 * which shows what actually ran, independently of the returned error. The Windows quoting is
 * checked by a round trip: a splitter written here takes apart the joined line and must give back
 * the same arguments.
 */
#include "utils/execs/execs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh directory and removes it afterwards, so a marker file can only come from
// the test that looks for it.
class RunCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/varnell-exec-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The marker is created before the exit, so a command that fails on purpose still proves that it
  // ran.
  execs::Command touch(const std::string& name, int status) {
    return {"sh", "-c", "touch '" + (dir_ / name).string() + "'; exit " + std::to_string(status)};
  }
  bool ran(const std::string& name) { return fs::exists(dir_ / name); }
  fs::path dir_;
};

TEST_F(RunCommandsTest, EmptyListAndSuccessesGiveNoError) {
  EXPECT_FALSE(execs::RunCommands({}, true));
  EXPECT_FALSE(execs::RunCommands({touch("a", 0), {"true"}}, true));
  EXPECT_TRUE(ran("a"));
}

TEST_F(RunCommandsTest, WithoutStopEveryCommandRunsAndTheLastFailureIsReturned) {
  auto err = execs::RunCommands({touch("first", 1), touch("second", 0), touch("third", 2)}, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(ran("first") && ran("second") && ran("third"));
  EXPECT_NE(err.Message().find("third"), std::string::npos) << err.Message();
  // "exit status 2" is 13 characters long, and the process error comes last in the text. A result
  // from the first command would end in 1.
  EXPECT_EQ(err.Message().substr(err.Message().size() - 13), "exit status 2");
}

TEST_F(RunCommandsTest, StopAtFirstFailureSkipsTheRest) {
  auto err = execs::RunCommands({touch("first", 4), touch("second", 0)}, true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(ran("first"));
  EXPECT_FALSE(ran("second"));
  EXPECT_NE(err.Message().find("exit status 4"), std::string::npos);
}

TEST_F(RunCommandsTest, FailureTextsCarryTheCommandTheDecodedOutputAndTheProcessError) {
  struct Case {
    execs::Command cmd;
    std::string want;
  } cases[] = {
      // "中文" in the Chinese console code page, shown as UTF-8.
      {{"sh", "-c", R"(printf '\326\320\316\304\n'; exit 3)"},
       "failed to run command: [sh -c printf '\\326\\320\\316\\304\\n'; exit 3], output: 中文\n: exit status "
       "3"},
      // Not GB18030: kept as raw bytes.
      {{"sh", "-c", R"(printf 'x\377'; exit 1)"},
       "failed to run command: [sh -c printf 'x\\377'; exit 1], output: x\xff: exit status 1"},
      // Both streams land in one buffer, in the order written.
      {{"sh", "-c", "echo out; echo err >&2; exit 1"},
       "failed to run command: [sh -c echo out; echo err >&2; exit 1], output: out\nerr\n: exit status 1"},
      {{"varnell-no-such-program", "/flushdns"},
       "failed to run command: [varnell-no-such-program /flushdns], output: : exec: "
       "\"varnell-no-such-program\": "
       "executable file not found in $PATH"},
      {{"sh", "-c", "kill -9 $$"}, "failed to run command: [sh -c kill -9 $$], output: : signal: Killed"},
  };
  for (const auto& c : cases) {
    auto err = execs::RunCommands({c.cmd}, true);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.HasStack());
  }
}

TEST(GB18030, DecodesOneTwoAndFourByteFormsAndRejectsInvalidInput) {
  EXPECT_EQ(execs::DecodeGB18030("ipconfig"), "ipconfig");
  EXPECT_EQ(execs::DecodeGB18030("\xd6\xd0\xce\xc4"), "中文");
  EXPECT_EQ(execs::DecodeGB18030("\x81\x30\x81\x30"), "\xc2\x80");  // U+0080, a four-byte form
  // Empty input is a success holding an empty string, not nullopt.
  EXPECT_EQ(execs::DecodeGB18030(""), "");
  EXPECT_FALSE(execs::DecodeGB18030("\xd6"));  // cut in the middle of a character
  EXPECT_FALSE(execs::DecodeGB18030("\xff"));
}

// The documented splitting rules of the Windows C runtime for the arguments
// after the program name: the inverse the quoting must satisfy.
std::vector<std::string> splitWindowsArgs(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= line.size()) break;
    std::string cur;
    bool quoted = false;
    // The backslash branches move i themselves, and the loop's own ++i follows each continue; the
    // i-- steps below make up for it.
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') n++, i++;
        if (i < line.size() && line[i] == '"') {
          // Each pair before a quote gives one backslash. With three backslashes and a quote, n is
          // 3: one backslash is added, and the odd one left over makes the quote literal.
          cur.append(n / 2, '\\');
          if (n % 2) {
            cur += '"';
            continue;
          }
          i--;  // the quote is handled as a quote below
          continue;
        }
        cur.append(n, '\\');
        i--;
        continue;
      }
      if (c == '"') {
        // Inside quotes, two quotes in a row stand for one literal quote and the quoted part goes
        // on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          i++;
          continue;
        }
        quoted = !quoted;
        continue;
      }
      cur += c;
    }
    // Pushed even when cur is empty, so that "" on the line comes back as an empty argument.
    args.push_back(cur);
  }
  return args;
}

TEST(WindowsQuoting, EveryArgumentSurvivesTheSplitter) {
  std::vector<std::string> args = {"",           "plain",
                                   "two words",  "a\"b",
                                   "a\\b",       R"(a\\"b)",
                                   "end\\",      "sp end\\",
                                   "\\\"",       "\t",
                                   "中文 路径",  "--port",
                                   "10800",      R"(C:\Program Files\x\)",
                                   "\"quoted\"", "\\\\server\\share"};
  auto line = execs::JoinWindowsArgs(args);
  EXPECT_EQ(splitWindowsArgs(line), args) << line;
  EXPECT_EQ(execs::QuoteWindowsArg("plain"), "plain");
  EXPECT_EQ(execs::QuoteWindowsArg(""), "\"\"");
  EXPECT_EQ(execs::JoinWindowsArgs({"child", "--port", "10800"}), "child --port 10800");
}

}  // namespace

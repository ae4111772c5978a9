/*
 * Runs OpenURL against a small script that logs what it was given, and checks the URL filter and
 * the explorer command line as plain functions. OpenURL returns before the opener has run, so the
 * test polls the log file. The opener set by SetOpener is shared by the whole process.
 */
#include "browsers/browsers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that does not exist yet reads as no lines, which lets the polling start before the
// opener's first run.
std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(OpenURL, EachCallHandsTheWholeURLToTheOpenerWithoutAShell) {
  char tmpl[] = "/tmp/varnell-browser-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto log = dir / "opened";
  auto opener = dir / "opener";
  // Records its argument count and argument, one line per run.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" << log.string()
                        << "'\necho noise\n";
  fs::permissions(opener, fs::perms::owner_all);
  browsers::testing::SetOpener(opener.string());

  // A shell would split this at the blank, cut it at the & and run the $(...) part, which would
  // create "pwned".
  const std::string url =
      "http://127.0.0.1:10800/?login&next=/a b&x=$(touch " + (dir / "pwned").string() + ")";
  browsers::OpenURL(url);
  browsers::OpenURL(url);
  // Waits at most 400 x 10 ms, about 4 seconds, and stops as soon as both lines are there.
  for (int i = 0; i < 400 && lines(log).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  EXPECT_EQ(lines(log), (std::vector<std::string>{"1 " + url, "1 " + url}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // What is not a web URL never reaches the opener.
  for (const char* refused : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "-h"})
    browsers::OpenURL(refused);
  // A refusal leaves no trace in the log, so an accepted URL after the refused ones gives the loop
  // something to wait for.
  browsers::OpenURL("https://example.test/done");
  for (int i = 0; i < 400 && lines(log).size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Extra time for a line from a refused URL to turn up late and fail the comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(lines(log),
            (std::vector<std::string>{"1 " + url, "1 " + url, "1 https://example.test/done"}));

  // A missing opener is silent.
  browsers::testing::SetOpener((dir / "missing").string());
  browsers::OpenURL(url);
  fs::remove_all(dir);
}

TEST(IsWebURL, OnlyHttpAndHttpsWithAHost) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"http://127.0.0.1:10800/?login", true},
      {"HTTPS://ctl.example.test/oauth?state=a b", true},
      {"https://[::1]:443/", true},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"ms-settings:network", false},
      {"javascript:alert(1)", false},
      {"http:/one-slash", false},
      {"https://", false},
      {"https:///path", false},
      {"httpx://a", false},
      {"http://a/\nb", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browsers::IsWebURL(c.url), c.want) << c.url;
}

TEST(ExplorerCommandLine, QuotedWithAnEmbeddedQuoteEncoded) {
  EXPECT_EQ(browsers::ExplorerCommandLine("http://127.0.0.1:10800?login&x=1"),
            L" \"http://127.0.0.1:10800?login&x=1\"");
  EXPECT_EQ(browsers::ExplorerCommandLine("http://a/\" C:\\evil.exe \""),
            L" \"http://a/%22 C:\\evil.exe %22\"");
  // UTF-16 code units, a surrogate pair beyond the basic plane.
  std::wstring want = L" \"http://a/";
  // U+4E2D fits one unit; U+1F600 becomes the pair D83D DE00, also where wchar_t is 32 bits wide.
  want += {wchar_t(0x4E2D), wchar_t(0xD83D), wchar_t(0xDE00), L'"'};
  EXPECT_EQ(browsers::ExplorerCommandLine("http://a/中😀"), want);
}

}  // namespace

/*
 * Tests elevation on Linux with real processes. The IsElevated cases fork children that change
 * their own credentials, which needs root. The RunAsAdmin cases put small shell scripts in the
 * elevator's place, set through SetElevator, to see what arguments and streams arrive and which
 * exits count as a refusal.
 */
#include "utils/elevates/elevates.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs IsElevated in a child process whose credentials setup() changed.
int elevatedAfter(const std::function<bool()>& setup) {
  // The fork keeps the credential change out of the test process. The exit status carries the
  // answer: 1 elevated, 0 not, 2 when setup failed; -1 stands for a child that did not exit
  // normally.
  pid_t pid = fork();
  if (pid == 0) {
    if (!setup()) _exit(2);
    _exit(elevates::IsElevated() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Replaces the effective and permitted sets with capMask alone. Word 0 covers capabilities 0 to
// 31, enough for the two used here.
bool setEffective(uint32_t capMask) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  data[0].effective = capMask;
  data[0].permitted = capMask;
  return syscall(SYS_capset, &hdr, data) == 0;
}

TEST(IsElevated, RootAUserWithNetAdminAndAPlainUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop and keep capabilities";
  EXPECT_EQ(elevatedAfter([] { return true; }), 1) << "root";
  // Leaving uid 0 for all three ids clears the capabilities as well.
  EXPECT_EQ(elevatedAfter([] { return setresuid(65534, 65534, 65534) == 0; }), 0) << "plain user";
  EXPECT_EQ(elevatedAfter([] {
              // PR_SET_KEEPCAPS saves only the permitted set across the uid change; the effective
              // set is still cleared, so setEffective has to raise it again.
              return prctl(PR_SET_KEEPCAPS, 1) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                     setEffective(1u << CAP_NET_ADMIN);
            }),
            1)
      << "user holding CAP_NET_ADMIN";
  EXPECT_EQ(elevatedAfter([] {
              return prctl(PR_SET_KEEPCAPS, 1) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                     setEffective(1u << CAP_NET_RAW);
            }),
            0)
      << "user holding another capability";
}

TEST(RunAsAdmin, ArgumentsReachTheProgramWholeWithoutOurStreams) {
  char tmpl[] = "/tmp/varnell-elev-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  auto script = dir / "elevator";
  auto out = dir / "argv";
  // The script writes one bracketed line per argument, then the target of its own descriptor 1. It
  // asks for $$ because inside the substitution standard output is a pipe. The final rename makes
  // the file appear whole to the loop that waits for its name.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > '" << out.string()
                        << ".tmp'\nso=$(readlink /proc/$$/fd/1)\necho \"$so\" >> '" << out.string()
                        << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  elevates::testing::SetElevator(script.string());

  auto err =
      elevates::RunAsAdmin("/opt/varnell/varnell", {"child", "--port", "10800", "a b", "$(id)", "\"q\""});
  ASSERT_FALSE(err) << err.Message();
  for (int i = 0; i < 400 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  EXPECT_EQ(got.str(),
            "</opt/varnell/varnell>\n<child>\n<--port>\n<10800>\n<a b>\n<$(id)>\n<\"q\">\n/dev/null\n");

  // The elevator's answers for a dismissed prompt and a failed
  // authorisation are errors; the program's own status is not.
  for (int status : {126, 127, 3}) {
    std::ofstream(script) << "#!/bin/sh\nexit " << status << "\n";
    elevates::testing::SetElevator(script.string());
    err = elevates::RunAsAdmin("/opt/varnell/varnell", {});
    EXPECT_EQ(static_cast<bool>(err), status != 3) << status;
    if (err) {
      EXPECT_NE(err.Message().find("refused or cancelled"), std::string::npos) << err.Message();
    }
  }
  // An elevator that became the program has started it: no waiting for it
  // to end.
  std::ofstream(script) << "#!/bin/sh\nexec \"$@\"\n";
  elevates::testing::SetElevator(script.string());
  // The odd duration makes this process recognisable among all others in /proc.
  err = elevates::RunAsAdmin("/bin/sleep", {"30.0017"});
  EXPECT_FALSE(err) << err.Message();
  pid_t running = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The explicit length keeps the embedded NULs: 11 bytes for the path and 8 for the argument
    // make 19. Only a match reaches stoi, so entries of /proc that are not numbers do no harm.
    if (cmd == std::string("/bin/sleep\0" "30.0017\0", 19)) running = std::stoi(e.path().filename().string());
  }
  EXPECT_NE(running, 0) << "returned only once the program had ended";
  // Otherwise the sleep would outlive the test by up to half a minute.
  if (running) kill(running, SIGKILL);

  // Without a slash the name is searched in PATH, which selects the "not found" wording.
  elevates::testing::SetElevator("varnell-no-such-elevator");
  err = elevates::RunAsAdmin("/opt/varnell/varnell", {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("executable file not found"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace

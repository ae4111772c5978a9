/*
 * Answers on Linux whether the process has root or network administration rights, and starts a
 * program through an elevator found by name or path. RunAsAdmin spawns the elevator, then watches
 * two things at once: a detached thread reaps the child and reports its exit, while the caller
 * polls the child's command line to see whether it has become the program. The elevator's name is
 * process-wide state behind a mutex.
 */
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/log.h"
#include "utils/elevates/elevates.h"

extern char** environ;

namespace elevates {
namespace {

// Allocated once and never destroyed, so the lock stays usable while other statics are torn down
// at exit.
std::mutex& elevatorMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::string& elevator() {
  static auto* p = new std::string("pkexec");
  return *p;
}

}  // namespace

void testing::SetElevator(std::string program) {
  std::lock_guard lock(elevatorMu());
  elevator() = std::move(program);
}

bool IsElevated() {
  if (geteuid() == 0) return true;
  // Version 3 of the interface fills two 32-bit words per set, hence the array; pid 0 means the
  // calling thread.
  __user_cap_header_struct hdr{};
  hdr.version = _LINUX_CAPABILITY_VERSION_3;
  hdr.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &hdr, data) != 0) {
    logging::Error()
        .Err(errors::Error::New(std::string("capget: ") + std::strerror(errno)))
        .Msg("failed to check is elevated");
    return false;
  }
  // The capability number picks word and bit: CAP_NET_ADMIN is 12, so word 0, bit 12.
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

errors::Error RunAsAdmin(const std::string& exe, const std::vector<std::string>& args) {
  std::string prog;
  {
    std::lock_guard lock(elevatorMu());
    // Copied under the lock, so a later SetElevator cannot change the name during the start.
    prog = elevator();
  }
  std::vector<std::string> argv{prog, exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The elevated program gets no share of our standard streams: in plugin
  // mode standard output carries the host protocol.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // A blocked mask and ignored signals survive exec; without this reset the program could inherit
  // a deaf SIGTERM or SIGINT.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) {
    if (rc == ENOENT && prog.find('/') == std::string::npos) {
      return errors::Error::New("exec: \"" + prog + "\": executable file not found in $PATH");
    }
    return errors::Error::New("fork/exec " + prog + ": " + std::strerror(rc));
  }
  // Like the Windows prompt, wait for the answer: the elevator either ends
  // (126 and 127 are its answers for a refused, cancelled or failed
  // authorisation) or replaces itself with the program, whose path then
  // heads its command line. It is reaped whenever it ends.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
    int status = 0;
  };
  // Shared ownership, because this function may return while the thread still waits for a
  // long-running program.
  auto outcome = std::make_shared<Outcome>();
  std::thread([pid, outcome] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(outcome->mu);
    outcome->exited = true;
    outcome->status = status;
    outcome->cv.notify_all();
  }).detach();
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  std::unique_lock lock(outcome->mu);
  // The wait releases the lock, letting the reaper store its result; every 20 ms without an exit
  // the command line is read again.
  while (!outcome->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return outcome->exited; })) {
    std::ifstream f(cmdline, std::ios::binary);
    std::string argv0;
    // Entries in cmdline end in NUL, so this reads the first one only. An unreadable or empty file
    // just means another round.
    if (f && std::getline(f, argv0, '\0') && argv0 == exe) return {};
  }
  int status = outcome->status;
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
    return errors::Error::New(prog + ": the elevation was refused or cancelled (status " +
                              std::to_string(WEXITSTATUS(status)) + ")");
  }
  // Any other status is the program's own: it was started.
  return {};
}

}  // namespace elevates

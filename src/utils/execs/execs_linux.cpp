/*
 * Linux side of running a program and decoding its output. Run connects the child's output to a
 * pipe, starts it, reads the pipe to its end and only then collects the exit status; that order
 * matters, because a child blocked on a full pipe would never exit. The outcome carries the raw
 * bytes, and DecodeGB18030 converts them separately through iconv.
 */
#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "utils/execs/execs.h"

extern char** environ;

namespace execs {

std::optional<std::string> DecodeGB18030(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A starting guess, 32 bytes for an input of 8; the loop doubles it when iconv runs out of room.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t used = 0;
  bool ok = true;
  while (inLeft > 0) {
    char* dst = out.data() + used;
    size_t dstLeft = out.size() - used;
    // iconv moves in and inLeft past what it converted even when it fails with E2BIG, so after the
    // resize the loop goes on from there. dst is recomputed from used each time because the resize
    // may move the buffer.
    size_t r = iconv(cd, &in, &inLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or a truncated sequence (EINVAL)
    break;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(used);
  return out;
}

namespace detail {
namespace {

// Ties the two spawn objects to the scope, so every return from Run destroys them.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string waitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace

Outcome Run(const Command& command) {
  Outcome r;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copies that dup2 makes as
  // descriptors 1 and 2 do not inherit the flag and stay open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.failure = errors::Error::New(std::string("pipe: ") + std::strerror(errno));
    return r;
  }
  Spawn s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&s.actions, fds[1], 2);
  // The program starts with no blocked signals and default dispositions,
  // whatever this process's threads have set up.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(rc)
  // below.
  int rc = posix_spawnp(&pid, command[0].c_str(), &s.actions, &s.attr, argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    if (rc == ENOENT && command[0].find('/') == std::string::npos) {
      r.failure = errors::Error::New("exec: \"" + command[0] + "\": executable file not found in $PATH");
    } else {
      r.failure = errors::Error::New("fork/exec " + command[0] + ": " + std::strerror(rc));
    }
    return r;
  }
  char buf[4096];
  // End of file comes only when no write end is open any more, which is why the parent closed its
  // own copy right after the spawn.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // A signal can interrupt the wait, so EINTR means trying again; giving up there would leave the
  // child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.failure = errors::Error::New(std::string("wait: ") + std::strerror(errno));
      return r;
    }
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) r.failure = errors::Error::New(waitText(status));
  return r;
}

}  // namespace detail
}  // namespace execs

// The desktop's proxy settings (GNOME, org.gnome.system.proxy) through the
// gsettings program, and a watchdog process that clears them when this
// process ends, however it ends.
//
// The watchdog is forked once, holds one end of a socket pair whose other end
// only this process holds, and learns over it whether the proxy is on ('1')
// or off ('0'). When the socket reports end of stream (this process exited or
// was killed) and the proxy was on, it becomes "gsettings set ... mode 'none'".
// Between fork and exec it makes only async-signal-safe calls, since the
// parent is multithreaded: everything it needs is prepared before the fork.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "proxies/sys_proxy_tool.h"
#include "utils/nets/nets.h"

extern char** environ;

namespace proxies {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct Output {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

// The absolute path of a program found on PATH, "" when absent.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

void readAll(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// Runs a program with an argument vector (no shell) and collects its output.
errors::Result<Output> run(const std::string& program, const std::vector<std::string>& args) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return errors::Error::New(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return errors::Error::New(std::string("pipe: ") + std::strerror(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return errors::Error::New("run " + program + ": " + std::strerror(rc));
  }
  Output o;
  // gsettings writes little; stdout then stderr cannot deadlock on pipe buffers.
  readAll(out_pipe[0], o.out);
  readAll(err_pipe[0], o.err);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  return o;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A GVariant string literal.
std::string quoteString(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "'";
}

class GnomeProxyTool final : public ISysProxyTool {
 public:
  errors::Error EnsurePresent(const std::string&) override {
    std::lock_guard lock(mu_);
    return ensurePresent();
  }

  errors::Error TurnOn(const std::string& address) override {
    std::lock_guard lock(mu_);
    if (auto err = ensurePresent()) return err;
    auto hp = nets::SplitHostPort(address);
    if (!hp) return errors::Error::New("invalid proxy address " + address);
    // Armed before the setting changes, so no window leaves it set behind us.
    if (auto err = arm(true)) return errors::Error::Wrap(err, "start system proxy watchdog");
    const std::string host = quoteString(hp->first);
    for (const char* kind : {"http", "https"}) {
      std::string schema = std::string(kSchema) + "." + kind;
      if (auto err = set(schema, "host", host)) return err;
      if (auto err = set(schema, "port", hp->second)) return err;
    }
    if (auto err = set(kSchema, "mode", "'manual'")) return err;
    return pointsAt(host, hp->second);
  }

  errors::Error Check(const std::string& address) override {
    std::lock_guard lock(mu_);
    if (auto err = ensurePresent()) return err;
    auto hp = nets::SplitHostPort(address);
    if (!hp) return errors::Error::New("invalid proxy address " + address);
    return pointsAt(quoteString(hp->first), hp->second);
  }

  errors::Error TurnOff(const std::string&) override {
    std::lock_guard lock(mu_);
    if (auto err = ensurePresent()) return err;
    if (auto err = set(kSchema, "mode", "'none'")) return err;
    if (auto err = expect(kSchema, "mode", "'none'")) return err;
    (void)arm(false);  // off is off; a lost watchdog only means nothing to clear
    return errors::Error();
  }

 private:
  errors::Error ensurePresent() {
    gsettings_ = findProgram("gsettings");
    if (gsettings_.empty())
      return errors::Error::New(
          "system proxy tool unavailable: gsettings not found (install libglib2.0-bin, "
          "gsettings-desktop-schemas and dconf-gsettings-backend)");
    auto o = run(gsettings_, {"list-keys", kSchema});
    if (!o.ok()) return errors::Error::Wrap(o.error(), "system proxy tool unavailable");
    if (o->status != 0)
      return errors::Error::New("system proxy tool unavailable: " + trim(o->err.empty() ? o->out : o->err));
    return errors::Error();
  }

  errors::Error set(const std::string& schema, const std::string& key, const std::string& value) {
    auto o = run(gsettings_, {"set", schema, key, value});
    if (!o.ok()) return o.error();
    if (o->status != 0)
      return errors::Error::New("gsettings set " + schema + " " + key + ": " + trim(o->err));
    return errors::Error();
  }

  errors::Error pointsAt(const std::string& quotedHost, const std::string& port) {
    for (const char* kind : {"http", "https"}) {
      std::string schema = std::string(kSchema) + "." + kind;
      if (auto err = expect(schema, "host", quotedHost)) return err;
      if (auto err = expect(schema, "port", port)) return err;
    }
    return expect(kSchema, "mode", "'manual'");
  }

  errors::Error expect(const std::string& schema, const std::string& key, const std::string& want) {
    auto o = run(gsettings_, {"get", schema, key});
    if (!o.ok()) return o.error();
    std::string got = trim(o->out);
    if (o->status != 0 || got != want)
      return errors::Error::New("system proxy not applied: " + schema + " " + key + " is " +
                                (o->status != 0 ? trim(o->err) : got) + ", want " + want);
    return errors::Error();
  }

  // Tells the watchdog whether there is anything to clear, starting it when
  // there is none (or the last one died).
  errors::Error arm(bool on) {
    char b = on ? '1' : '0';
    if (sock_ >= 0 && ::send(sock_, &b, 1, MSG_NOSIGNAL) == 1) return errors::Error();
    if (!on && sock_ < 0) return errors::Error();
    stopWatchdog();
    if (auto err = startWatchdog()) return err;
    if (::send(sock_, &b, 1, MSG_NOSIGNAL) != 1) return errors::Error::New(std::strerror(errno));
    return errors::Error();
  }

  void stopWatchdog() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, WNOHANG);
    }
    pid_ = -1;
  }

  errors::Error startWatchdog() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return errors::Error::New(std::string("socketpair: ") + std::strerror(errno));
    // Everything the child touches is ready before the fork.
    std::string program = gsettings_;
    std::string schema = kSchema, key = "mode", value = "'none'";
    char* argv[] = {program.data(), const_cast<char*>("set"), schema.data(), key.data(), value.data(),
                    nullptr};
    char** envp = environ;
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ::close(sv[0]);
      ::close(sv[1]);
      return errors::Error::New(std::string("fork: ") + std::strerror(e));
    }
    if (pid == 0) {
      // Out of the parent's process group, so a terminal's Ctrl+C meant for
      // the client does not take the watchdog with it.
      ::setsid();
      ::dup2(sv[1], 0);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // Hold nothing of the parent's (listening sockets, connections).
      if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::close(fd);
      }
      char armed = '0', b;
      for (;;) {
        ssize_t n = ::read(0, &b, 1);
        if (n == 1) {
          armed = b;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      if (armed == '1') ::execve(argv[0], argv, envp);
      ::_exit(0);
    }
    ::close(sv[1]);
    sock_ = sv[0];
    pid_ = pid;
    return errors::Error();
  }

  std::mutex mu_;
  std::string gsettings_;
  int sock_ = -1;
  pid_t pid_ = -1;
};

}  // namespace

std::shared_ptr<ISysProxyTool> NewSysProxyTool() {
  // One watchdog per process; never destroyed, so exit paths need no order.
  static auto* tool = new std::shared_ptr<GnomeProxyTool>(std::make_shared<GnomeProxyTool>());
  return *tool;
}

// The Linux tool arranges its clean-up without a second copy of us.
std::optional<int> RunAsProxyWatchdog(int, char**) { return std::nullopt; }

}  // namespace proxies

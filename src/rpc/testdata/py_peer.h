// Runs testdata/interop_peer.py (Debian's python3-grpcio) as a child process
// with its stdin and stdout connected to the test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace rpctest {

// Without VARNELL_SOURCE_DIR the path is relative, so the test then has to run from the source
// root.
inline std::string SourceDir() {
  const char* s = std::getenv("VARNELL_SOURCE_DIR");
  return s ? s : ".";
}

// Python message classes of echo.proto, generated once per test process.
inline std::string PythonGenDir() {
  // The static initializer runs once, so a protoc failure is remembered as "" for the rest of the
  // process. The pid in the directory name keeps test processes running at the same time apart.
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("rpc-peer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::string cmd = "protoc -I " + SourceDir() + "/src/rpc/testdata --python_out=" + d.string() + " " + SourceDir() +
                      "/src/rpc/testdata/echo.proto";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return d.string();
  }();
  return dir;
}

// The constructor starts the child, Send and ReadLine talk to it line by line, and Wait or Kill
// collects it; the destructor kills a child that was never waited for.
class PyPeer {
 public:
  explicit PyPeer(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    // Generated before the fork, so protoc runs in the parent and the child only receives the
    // directory through PEER_GEN.
    std::string gen = PythonGenDir();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("PEER_GEN", gen.c_str(), 1);
      std::string script = SourceDir() + "/src/rpc/testdata/interop_peer.py";
      // argv only points into script and args, which stay alive until execv replaces the process
      // image.
      std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/usr/bin/python3", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    // The FILE takes over the descriptor, so the fclose in the destructor closes the pipe too.
    out_ = ::fdopen(out[0], "r");
  }
  ~PyPeer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) ::fclose(out_);
  }
  // One line of output without its newline; "" at the end of output.
  std::string ReadLine() {
    char buf[4096];
    if (!out_ || !::fgets(buf, sizeof buf, out_)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // All remaining output.
  std::string ReadAll() {
    std::string all, line;
    while (!(line = ReadLine()).empty()) all += line + "\n";
    return all;
  }
  void Send(const std::string& line) {
    std::string s = line + "\n";
    [[maybe_unused]] auto n = ::write(in_, s.data(), s.size());
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling a pid that is already reaped and may belong to another
    // process.
    waited_ = true;
    // An exit code such as 127 (execv failed) is returned as it is; death by a signal, as after
    // Kill, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // For "server" peers: the port it printed.
  unsigned short Port() {
    std::string l = ReadLine();
    // rfind at position 0 is a prefix test: "port 50051" gives 50051, while another line or the
    // end of output gives 0.
    return l.rfind("port ", 0) == 0 ? static_cast<unsigned short>(std::stoi(l.substr(5))) : 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

}  // namespace rpctest

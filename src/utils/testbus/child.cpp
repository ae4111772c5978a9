/*
 * Runs a program with two pipes as its standard input and output, so the parent can read its lines
 * and write to it. Start must come first, as it sets up both ends.
 */
#include "utils/testbus/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace testbus {

bool Child::Start(std::vector<std::string> argv) {
  int o[2], i[2];
  if (pipe(o) != 0) return false;
  if (pipe(i) != 0) {
    close(o[0]);
    close(o[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(o[1], 1);
    dup2(i[0], 0);
    // A leftover copy of the input pipe's write end would keep the child from seeing end of input.
    for (int fd : {o[0], o[1], i[0], i[1]}) close(fd);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  // With this end closed, reading ends once the child's side is gone.
  close(o[1]);
  close(i[0]);
  out_ = fdopen(o[0], "r");
  in_ = i[1];
  return pid_ > 0;
}

bool Child::Line(std::string& line) {
  line.clear();
  if (!out_) return false;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, out_);
  if (n > 0) line.assign(buf, size_t(n));
  free(buf);
  if (n <= 0) return false;
  if (line.back() == '\n') line.pop_back();
  return true;
}

void Child::Send(const std::string& s) { (void)!write(in_, s.data(), s.size()); }

void Child::Stop() {
  if (in_ >= 0) close(in_);
  // Resetting the fields lets Stop run again from the destructor.
  in_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (out_) fclose(out_);
  out_ = nullptr;
}

Child::~Child() { Stop(); }

}  // namespace testbus

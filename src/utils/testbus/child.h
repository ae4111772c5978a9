// A child process with its standard input and output on pipes, stopped
// (SIGTERM) and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace testbus {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts argv[0] from PATH; false when the pipes or the fork fail (an
  // exec failure shows as an end of output).
  bool Start(std::vector<std::string> argv);
  // The next line of output without its line break; false at its end.
  bool Line(std::string& line);
  void Send(const std::string& s);
  // Stops the child (SIGTERM) and reaps it; the destructor does too.
  void Stop();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
};

}  // namespace testbus

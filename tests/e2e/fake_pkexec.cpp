// A stand-in for pkexec in the IPC end to end, never built into the
// product: the test installs it set-user-ID root in a directory of its own
// at the head of the unelevated client's PATH. Like pkexec it records its
// caller's uid in PKEXEC_UID and becomes the program (same path as argv[0])
// with root's rights. A file "refuse" beside it makes it answer 126, as
// pkexec does when the prompt is dismissed. Every call is appended to the
// file "launches" beside it, one argument per line, calls ended by "--".
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || argc < 2) return 127;
  if (FILE* f = std::fopen((dir / "launches").c_str(), "a")) {
    for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fprintf(f, "--\n");
    std::fclose(f);
  }
  if (std::filesystem::exists(dir / "refuse")) return 126;
  setenv("PKEXEC_UID", std::to_string(getuid()).c_str(), 1);
  if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) return 127;
  execv(argv[1], argv + 1);
  return 127;
}

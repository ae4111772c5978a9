// Forced into every translation unit of the fuzz build (-include): clang 14
// with libstdc++ 12 has no std::source_location, which errors.h and log.h
// use. Built from the compiler builtins that clang 14 does have.
#pragma once
#include <version>

#if !defined(__cpp_lib_source_location)
#include <source_location>  // empty under clang 14, kept for the later check
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* func = __builtin_FUNCTION(), unsigned line = __builtin_LINE(),
                                           unsigned col = __builtin_COLUMN()) noexcept {
    source_location s;
    s.file_ = file;
    s.func_ = func;
    s.line_ = line;
    s.col_ = col;
    return s;
  }
  constexpr source_location() noexcept = default;
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return col_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return func_; }

 private:
  const char* file_ = "";
  const char* func_ = "";
  unsigned line_ = 0;
  unsigned col_ = 0;
};
}  // namespace std
#endif

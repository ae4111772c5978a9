#!/usr/bin/env bash
# Compile-checks every *_windows.cpp with the mingw-w64 cross compiler, so
# the Windows side stays buildable. Argument: a configured build directory
# (for generated headers).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
cxx=x86_64-w64-mingw32-g++-posix

# Only the header-only libraries are visible to the cross compiler, never the
# Linux system headers around them.
inc="$build/mingw-include"
mkdir -p "$inc"
for lib in boost nlohmann CLI; do
  [ -e "$inc/$lib" ] || ln -s "/usr/include/$lib" "$inc/$lib"
done

mapfile -t files < <(git ls-files '*_windows.cpp' 2>/dev/null || find src -name '*_windows.cpp')
if ((${#files[@]} == 0)); then
  echo "windows: no sources"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  if ! $cxx -std=c++20 -DUNICODE -D_UNICODE -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN \
      -Wall -Wextra -fsyntax-only -Isrc -I"$build/generated" -I"$inc" "$f"; then
    echo "windows: $f does not compile" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "windows: ${#files[@]} sources compile"
exit $status

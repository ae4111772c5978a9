#!/usr/bin/env bash
# Cross-builds the libraries Debian does not package for mingw-w64 (OpenSSL,
# nghttp2, Brotli, protobuf, RE2) from Debian's own source packages, as static
# libraries for x86_64-w64-mingw32 (posix threads). The result goes into a
# cache directory named after the source versions, so only the first build
# on a machine pays for them. Prints the prefix on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${VARNELL_WINDOWS_DEPS_CACHE:-$HOME/.cache/varnell-windows-deps}
jobs=${JOBS:-$(nproc)}
host=x86_64-w64-mingw32

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! grep -rqs "^Types: deb deb-src\|^Types: deb-src\|^deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  # Sources of bookworm main only: the security suite's sources are not served.
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $SUDO tee /etc/apt/sources.list.d/varnell-deb-src.sources >/dev/null
  $SUDO apt-get update -qq
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  dpkg-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev python3-six unicode-data perl >/dev/null

sources=(openssl nghttp2 brotli protobuf re2)
# Bumped whenever the recipe below changes, so that an older build is not reused.
recipe=2
key="recipe-$recipe;"
for s in "${sources[@]}"; do
  v=$(apt-cache showsrc "$s" 2>/dev/null | awk '/^Version:/{print $2; exit}')
  [ -n "$v" ] || { echo "windows-deps: no source package for $s" >&2; exit 1; }
  key+="$s-$v;"
done
prefix="$cache/$(printf '%s' "$key" | sha256sum | cut -c1-16)"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi
work="$cache/work"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"

toolchain="$work/toolchain.cmake"
cat >"$toolchain" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC

fetch() {
  apt-get source -qq --download-only "$1/bookworm" >/dev/null
  local dsc
  dsc=$(ls "$1"_*.dsc | head -1)
  dpkg-source -q -x "$dsc" "src-$1" >/dev/null
}

cmake_build() {  # source dir, extra args...
  local src=$1
  shift
  cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$src/build-win" -j "$jobs" >/dev/null
  cmake --install "$src/build-win" >/dev/null
}

echo "windows-deps: building into $prefix" >&2
for s in "${sources[@]}"; do fetch "$s"; done

echo "windows-deps: openssl" >&2
# Configure does not take a drive path for absolute on a Linux host and puts
# the prefix in front, so the folders OpenSSL reads at run time (openssl.cnf,
# engines, providers) are given to make directly. They must be folders only
# administrators can write to: a configuration file planted there is loaded
# by every process, the elevated one included.
ssldir="C:/Program Files/Varnell/ssl"
(cd src-openssl && CC=gcc-posix ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
  --prefix="$prefix" --libdir=lib >/dev/null &&
  make -s -j "$jobs" build_libs OPENSSLDIR="$ssldir" ENGINESDIR="$ssldir/engines" \
    MODULESDIR="$ssldir/modules" >/dev/null && make -s install_dev >/dev/null)

echo "windows-deps: nghttp2" >&2
# mingw has both clock_gettime (winpthreads) and GetTickCount64; with both
# found, nghttp2 1.52 leaves its time() fallback undefined. The system's own
# monotonic clock is the one to use.
cmake_build src-nghttp2 -DHAVE_CLOCK_GETTIME=OFF -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF

echo "windows-deps: brotli" >&2
cmake_build src-brotli -DBROTLI_DISABLE_TESTS=ON

echo "windows-deps: protobuf" >&2
cmake_build src-protobuf -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
  -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_WITH_ZLIB=ON -DZLIB_LIBRARY=/usr/$host/lib/libz.a \
  -DZLIB_INCLUDE_DIR=/usr/$host/include

echo "windows-deps: re2" >&2
# Debian's source drops three generated tables; its own scripts make them.
(cd src-re2/re2 &&
  { [ -f perl_groups.cc ] || perl make_perl_groups.pl >perl_groups.cc; } &&
  { [ -f unicode_casefold.cc ] || python3 make_unicode_casefold.py >unicode_casefold.cc; } &&
  { [ -f unicode_groups.cc ] || python3 make_unicode_groups.py >unicode_groups.cc; })
cmake_build src-re2 -DRE2_BUILD_TESTING=OFF

touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"

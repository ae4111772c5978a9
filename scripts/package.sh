#!/usr/bin/env bash
# Builds a Release client and packages it for installation:
#
#   dist/varnell_<version>_amd64.deb    Debian 12 and its derivatives
#   dist/varnell-<version>-x64.msi      64-bit Windows 10 and later
#
#   bash scripts/package.sh [--deb | --msi] [--wintun PATH]
#
#   --deb, --msi     make only that package (default: both)
#   --wintun PATH    put this wintun.dll beside varnell.exe in the MSI; the
#                    driver's library is not redistributed with the sources,
#                    so without it the MSI has none (also $VARNELL_WINTUN_DLL)
#
# The version is the one `varnell --version` prints (VARNELL_VERSION_TEXT in
# CMakeLists.txt). Packaging sources are in packaging/ (the MSI is packed by
# scripts/make-msi.sh); README's "Packages" says how the packages are
# tested. Environment:
#   VARNELL_RELEASE_BUILD_DIR  the Linux build (default build/release)
#   VARNELL_WIN_BUILD_DIR      the Windows build (default build/win, the one
#                              scripts/test-windows.sh makes too)
#   VARNELL_JOBS               parallel compile jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

want_deb=1 want_msi=1
wintun=${VARNELL_WINTUN_DLL:-}
while (($#)); do
  case "$1" in
    --deb) want_msi=0 ;;
    --msi) want_deb=0 ;;
    --wintun) wintun=${2:?--wintun needs a path}; shift ;;
    --wintun=*) wintun=${1#--wintun=} ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown argument \"$1\" (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$wintun" ] && [ ! -f "$wintun" ]; then
  echo "package: wintun.dll \"$wintun\" is not a file" >&2
  exit 2
fi

release=$(realpath -m "${VARNELL_RELEASE_BUILD_DIR:-build/release}")
win=$(realpath -m "${VARNELL_WIN_BUILD_DIR:-build/win}")
jobs=${VARNELL_JOBS:-2}
work=$src/build/package
mkdir -p dist

bash scripts/bootstrap.sh package
# The packages' dates (man page, changelog, file times) are the commit's, so
# that the same sources make the same packages.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNELL_TESTS=OFF >/dev/null
cmake --build "$release" -j "$jobs" --target varnell
version=$("$release/src/varnell" --version)
if ! [[ $version =~ ^[0-9][0-9A-Za-z.+~]*$ ]]; then
  echo "package: \"$version\" from varnell --version is no package version" >&2
  exit 1
fi

cache_version() { sed -n 's/^VARNELL_VERSION_TEXT:STRING=//p' "$1/CMakeCache.txt"; }

make_deb() {
  local stage=$work/deb root=$work/deb/root
  rm -rf "$stage"
  mkdir -p "$root/DEBIAN"

  install -D -m 0755 "$release/src/varnell" "$root/usr/bin/varnell"
  # What dh_strip does for a program: the debug symbols and notes go.
  strip --remove-section=.comment --remove-section=.note "$root/usr/bin/varnell"

  local share=$root/usr/share doc=$root/usr/share/doc/varnell
  install -D -m 0644 packaging/deb/varnell.desktop "$share/applications/varnell.desktop"
  install -D -m 0644 packaging/deb/varnell-autostart.desktop "$root/etc/xdg/autostart/varnell.desktop"
  install -D -m 0644 packaging/deb/com.corvane.varnell.policy \
    "$share/polkit-1/actions/com.corvane.varnell.policy"
  python3 packaging/ico_to_png.py src/embedded/app_icon.ico "$share/icons/hicolor" varnell
  install -D -m 0644 packaging/deb/lintian-overrides "$share/lintian/overrides/varnell"

  mkdir -p "$share/man/man1"
  help2man --no-info --name "zero trust access client" --section 1 --source "Corvane Security" \
    --version-string "$version" --output "$stage/varnell.1" "$root/usr/bin/varnell"
  gzip -9n -c "$stage/varnell.1" >"$share/man/man1/varnell.1.gz"

  install -D -m 0644 packaging/deb/copyright "$doc/copyright"
  {
    echo "varnell ($version) stable; urgency=medium"
    echo
    echo "  * Varnell $version."
    echo
    echo " -- Corvane Security <varnell@corvane.example>  $(date -R -u -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$doc/changelog.gz"

  find "$root" -type d -exec chmod 0755 {} +
  find "$root/usr/share" "$root/etc" -type f -exec chmod 0644 {} +

  # Depends: whatever provides the libraries the binary links, as the
  # distribution's own packages record them.
  mkdir -p "$stage/shlibs/debian"
  printf 'Source: varnell\n\nPackage: varnell\nArchitecture: amd64\n' >"$stage/shlibs/debian/control"
  local depends
  depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O -e"$root/usr/bin/varnell" 2>"$stage/shlibdeps.err" |
    sed -n 's/^shlibs:Depends=//p') || { cat "$stage/shlibdeps.err" >&2; return 1; }
  [ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; return 1; }

  sed -e "s#@VERSION@#$version#" -e "s#@DEPENDS@#$depends#" \
    -e "s#@INSTALLED_SIZE@#$(du -sk --exclude=DEBIAN "$root" | cut -f1)#" \
    packaging/deb/control.in >"$root/DEBIAN/control"
  echo /etc/xdg/autostart/varnell.desktop >"$root/DEBIAN/conffiles"
  (cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
    sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/"*

  deb=dist/varnell_${version}_amd64.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "package: $deb"
}

make_msi() {
  local prefix
  prefix=$(bash scripts/windows-deps.sh | tail -1)
  cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DVARNELL_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DVARNELL_TESTS=OFF >/dev/null
  cmake --build "$win" -j "$jobs" --target varnell
  if [ "$(cache_version "$win")" != "$version" ]; then
    echo "package: varnell.exe was built as \"$(cache_version "$win")\", the Linux client as \"$version\"" >&2
    return 1
  fi

  local out=dist/varnell-${version}-x64.msi
  bash scripts/make-msi.sh "$win/src/varnell.exe" "$version" "$out" "$wintun"
  echo "package: $out${wintun:+ (with $wintun)}"
}

# Not `((…)) && make_…`: errexit does not reach into a function called there.
if ((want_deb)); then make_deb; fi
if ((want_msi)); then make_msi; fi

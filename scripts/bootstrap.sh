#!/usr/bin/env bash
# Installs the Debian packages a task needs, by profile:
#
#   bash scripts/bootstrap.sh demo      # build the client and the sandbox, run the demo
#   bash scripts/bootstrap.sh test      # the demo's, plus the test suite's peers, the browser, the fuzzers
#   bash scripts/bootstrap.sh windows   # the cross compiler, Wine and the MSI tools
#   bash scripts/bootstrap.sh bench     # the benchmarks' peers
#   bash scripts/bootstrap.sh package   # what scripts/package.sh and tests/packaging/ run
#
# Several profiles may be named; none means all of them. Idempotent and
# non-interactive; run as root (or through sudo).
set -euo pipefail

demo=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libboost1.81-dev libnghttp2-dev libssl-dev libprotobuf-dev protobuf-compiler
  libbrotli-dev zlib1g-dev libcli11-dev nlohmann-json3-dev libre2-dev
  libsystemd-dev
  # what the demo itself runs: its certificates, the sample service, curl
  openssl python3 curl
)
test=(
  "${demo[@]}"
  libgtest-dev libgmock-dev
  # the sanitizer runtime, and clang 16 for the fuzz targets (std::source_location with libstdc++ 12)
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  # real peers used by the tests
  python3-grpcio python3-protobuf dnsutils iproute2
  dbus procps python3-dbus python3-gi
  # caching resolvers put in front of the client's DNS server
  dnsmasq-base unbound
  # the browser the dashboard page's end-to-end tests drive, with fonts for
  # its Chinese texts and emoji in the screenshots
  chromium fonts-noto-cjk fonts-noto-color-emoji
  # the desktop proxy settings the system-proxy tool drives on Linux
  libglib2.0-bin gsettings-desktop-schemas
)
windows=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  # the Windows platform tests run under Wine (the tray one on a virtual display)
  wine64 xvfb
  # the MSI, built from WiX XML on Linux and read back table by table; the
  # Windows end-to-end suite runs the exe it installs
  wixl msitools
)
bench=(
  "${demo[@]}"
  libgrpc++-dev protobuf-compiler-grpc libbenchmark-dev
  dnsperf dnsmasq-base iperf3 stunnel4 dante-server microsocks tinyproxy proxychains4
)

package=(
  "${demo[@]}"
  "${windows[@]}"
  # the .deb: Depends from the binary's libraries, the man page from its
  # --help, and the checks a distribution runs on a package
  dpkg-dev fakeroot help2man lintian desktop-file-utils polkitd
)

profiles=("$@")
((${#profiles[@]})) || profiles=(demo test windows bench package)
packages=()
for profile in "${profiles[@]}"; do
  case "$profile" in
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${test[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    package) packages+=("${package[@]}") ;;
    *) echo "bootstrap: unknown profile \"$profile\" (demo, test, windows, bench or package)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  echo "bootstrap: installing ${#missing[@]} packages: ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The dashboard page (web/) is built with Node.js and npm from the machine
# image: Debian 12's own nodejs (18) is too old for the page's build tools,
# so it is checked for here rather than installed.
node_min=20.19.0
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "bootstrap: Node.js >= $node_min with npm is missing (needed to build the dashboard page in web/)." >&2
  echo "bootstrap: install Node.js $node_min or newer with npm, put it on PATH and run this again." >&2
  exit 1
fi
node_version=$(node --version)
node_version=${node_version#v}
if ! printf '%s\n%s\n' "$node_min" "$node_version" | sort -V -C; then
  echo "bootstrap: Node.js $node_version at $(command -v node) is too old for the dashboard page; need >= $node_min." >&2
  echo "bootstrap: install a newer Node.js (Debian's nodejs package is not enough) and run this again." >&2
  exit 1
fi
echo "bootstrap: all packages present (node $node_version, npm $(npm --version))"

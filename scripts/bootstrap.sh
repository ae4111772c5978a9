#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive; run as root (or through sudo).
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # the fuzz targets need clang 16 (std::source_location with libstdc++ 12)
  clang-16 libclang-rt-16-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  # the Windows platform tests run under Wine (the tray one on a virtual display)
  wine64 xvfb
  # libraries
  libboost1.81-dev libnghttp2-dev libssl-dev libprotobuf-dev protobuf-compiler
  libbrotli-dev zlib1g-dev libcli11-dev nlohmann-json3-dev libre2-dev
  libsystemd-dev
  libgtest-dev libgmock-dev
  # real peers used by the tests
  python3 python3-grpcio python3-protobuf curl dnsutils iproute2 openssl
  dbus procps python3-dbus python3-gi
  # caching resolvers put in front of the client's DNS server
  dnsmasq-base unbound
  # the browser the dashboard page's end-to-end tests drive, with fonts for
  # its Chinese texts and emoji in the screenshots
  chromium fonts-noto-cjk fonts-noto-color-emoji
  # the desktop proxy settings the system-proxy tool drives on Linux
  libglib2.0-bin gsettings-desktop-schemas
  # benchmark peers
  libgrpc++-dev protobuf-compiler-grpc libbenchmark-dev
  dnsperf dnsmasq-base iperf3 stunnel4 dante-server microsocks proxychains4
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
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

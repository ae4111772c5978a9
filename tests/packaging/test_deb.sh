#!/usr/bin/env bash
# Installs the Debian package the way a machine meets it, checks what it put
# in place, removes it and checks nothing of it is left.
#
#   bash tests/packaging/test_deb.sh [dist/varnell_<version>_amd64.deb]
#
# As root, on a Debian 12 machine without varnell installed, after
# scripts/package.sh. Recommends are not installed, so the test adds no
# package but ours to the machine. pkaction asks polkitd over the system bus:
# the test starts its own bus and polkitd, so it needs neither to be running.
set -euo pipefail
cd "$(dirname "$0")/../.."

deb=${1:-$(ls dist/varnell_*_amd64.deb 2>/dev/null | sort -V | tail -1)}
[ -f "$deb" ] || { echo "test_deb: no package; run scripts/package.sh first" >&2; exit 1; }
deb=$(realpath "$deb")
[ "$(id -u)" -eq 0 ] || { echo "test_deb: run as root: it installs and removes the package" >&2; exit 1; }
if dpkg-query -W -f='${Status}' varnell 2>/dev/null | grep -q "installed"; then
  echo "test_deb: varnell is installed on this machine; remove it first" >&2
  exit 1
fi
action=com.corvane.varnell.vpn

tmp=$(mktemp -d)
bus_pid=
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "${polkitd_pid:-}" ] && kill "$polkitd_pid" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' varnell 2>/dev/null | grep -q "installed"; then
    apt-get purge -y -qq varnell >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# What the package holds, and which of those paths the machine had already
# (the shared folders): removal must take away exactly the others.
dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $6 }' | sed 's:/$::' | grep -v '^$' >"$tmp/paths"
while read -r p; do [ -e "$p" ] && echo "$p"; done <"$tmp/paths" >"$tmp/existed"
version=$(dpkg-deb -f "$deb" Version)

# lintian: an error fails, and every override says why.
if lintian --fail-on error --display-info "$deb" >"$tmp/lintian" 2>&1; then
  pass "lintian: no errors ($(grep -c '^[WIPX]: ' "$tmp/lintian") other tags)"
else
  fail "lintian:"; cat "$tmp/lintian" >&2
fi
sed 's/^/  lintian: /' "$tmp/lintian"
awk '/^#/ { reason = 1; next } /^[[:space:]]*$/ { reason = 0; next }
     { if (!reason) { print FILENAME ": " $0; bad = 1 } }
     END { exit bad }' packaging/deb/lintian-overrides >"$tmp/unexplained" &&
  pass "every lintian override has a reason above it" ||
  fail "lintian overrides without a reason: $(cat "$tmp/unexplained")"

# Depends names the package of every library the program itself links.
depends=$(dpkg-deb -f "$deb" Depends)
dpkg-deb -x "$deb" "$tmp/extract"
readelf -d "$tmp/extract/usr/bin/varnell" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$tmp/needed"
[ -s "$tmp/needed" ] || fail "no libraries read from the program"
missing=()
while read -r lib; do
  path=$(ldd "$tmp/extract/usr/bin/varnell" | awk -v l="$lib" '$1 == l { print $3 }')
  owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -1 | cut -d: -f1) ||
    owner=$(dpkg -S "$path" | head -1 | cut -d: -f1)
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] || missing+=("$lib ($owner)")
done <"$tmp/needed"
((${#missing[@]} == 0)) && pass "Depends covers the $(grep -c '' "$tmp/needed") libraries the program links" ||
  fail "Depends \"$depends\" lacks ${missing[*]}"

# Install.
if apt-get install -y -qq --no-install-recommends "$deb" >"$tmp/apt" 2>&1; then
  pass "apt-get install $(basename "$deb")"
else
  fail "apt-get install:"; cat "$tmp/apt" >&2; exit 1
fi

[ "$(command -v varnell)" = /usr/bin/varnell ] && pass "varnell is /usr/bin/varnell" ||
  fail "varnell on PATH is \"$(command -v varnell)\""
# The commands a user types first; neither writes anything where it runs.
mkdir "$tmp/cwd"
got=$(cd "$tmp/cwd" && varnell --version)
[ "$got" = "$version" ] && pass "varnell --version is the package's version" ||
  fail "varnell --version \"$got\", package $version"
if (cd "$tmp/cwd" && varnell --help) >"$tmp/help" 2>&1 && grep -q '^Usage: varnell' "$tmp/help"; then
  pass "varnell --help"
else
  fail "varnell --help:"; cat "$tmp/help" >&2
fi
[ -z "$(ls -A "$tmp/cwd")" ] || fail "--help and --version left files where they ran: $(ls -A "$tmp/cwd")"
# The page spells the options as roff: \-\-logDir.
page=$(man -w varnell 2>/dev/null) && zcat "$page" | grep -q 'logDir' &&
  pass "varnell(1) holds the options of --help" || fail "no man page varnell(1) with the options of --help"

# The desktop's entries and the icon they name.
for entry in /usr/share/applications/varnell.desktop /etc/xdg/autostart/varnell.desktop; do
  desktop-file-validate "$entry" >"$tmp/dfv" 2>&1 && [ ! -s "$tmp/dfv" ] &&
    pass "desktop-file-validate $entry" || { fail "desktop-file-validate $entry:"; cat "$tmp/dfv" >&2; }
  for line in 'Name=Varnell' 'Name[zh_CN]=翎渡' 'Exec=varnell standalone' 'Icon=varnell'; do
    grep -qxF "$line" "$entry" || fail "$entry lacks $line"
  done
done
grep -qx 'Categories=Network;' /usr/share/applications/varnell.desktop || fail "the menu entry is not in Network"
# Off until an administrator turns it on.
grep -qx 'Hidden=true' /etc/xdg/autostart/varnell.desktop || fail "the autostart entry is on by default"
dpkg-query -W -f='${Conffiles}' varnell | grep -q /etc/xdg/autostart/varnell.desktop ||
  fail "the autostart entry is no conffile: an administrator's change would be lost on upgrade"
icons=$(ls /usr/share/icons/hicolor/*/apps/varnell.png 2>/dev/null | wc -l)
((icons >= 5)) && pass "the icon in hicolor at $icons sizes" || fail "the icon in hicolor at $icons sizes"

# The polkit action pkexec shows for the elevated child.
if command -v pkaction >/dev/null 2>&1 && [ -x /usr/lib/polkit-1/polkitd ]; then
  chmod 0755 "$tmp"  # polkitd drops to its own user and must reach the socket
  cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$tmp/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/> <allow send_destination="*"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$tmp/bus.conf" --fork --print-pid >"$tmp/bus.pid" 2>/dev/null
  bus_pid=$(cat "$tmp/bus.pid")
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$tmp/system_bus_socket
  /usr/lib/polkit-1/polkitd --no-debug >"$tmp/polkitd.log" 2>&1 &
  polkitd_pid=$!
  # polkitd takes its name on the bus once it has read the actions.
  for _ in $(seq 100); do
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
      grep -q 'boolean true' && break
    sleep 0.1
  done
  if pkaction --action-id "$action" --verbose >"$tmp/pkaction" 2>&1; then
    grep -q 'org.freedesktop.policykit.exec.path -> /usr/bin/varnell' "$tmp/pkaction" &&
      grep -q 'message: *Varnell needs administrator rights' "$tmp/pkaction" &&
      grep -q 'implicit active: *auth_admin_keep' "$tmp/pkaction" &&
      pass "pkaction shows $action for /usr/bin/varnell" ||
      { fail "pkaction --action-id $action:"; cat "$tmp/pkaction" >&2; }
  else
    fail "pkaction --action-id $action:"; cat "$tmp/pkaction" "$tmp/polkitd.log" >&2
  fi
  kill "$polkitd_pid" "$bus_pid" 2>/dev/null || true
  polkitd_pid='' bus_pid=''
else
  echo "skip: pkaction (polkitd is not installed)"
fi

# Remove, as an administrator does to take it all away.
apt-get purge -y -qq varnell >"$tmp/apt" 2>&1 || { fail "apt-get purge:"; cat "$tmp/apt" >&2; }
left=()
while read -r p; do
  grep -qxF "$p" "$tmp/existed" && continue
  [ -e "$p" ] || [ -L "$p" ] && left+=("$p")
done <"$tmp/paths"
((${#left[@]} == 0)) && pass "apt-get purge left no file of the package" || fail "left after purge: ${left[*]}"
ls /var/lib/dpkg/info/varnell.* >/dev/null 2>&1 && fail "dpkg still records varnell: $(ls /var/lib/dpkg/info/varnell.*)"

if ((failures)); then
  echo "test_deb: $failures failed" >&2
  exit 1
fi
echo "test_deb: all passed"

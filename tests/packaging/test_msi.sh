#!/usr/bin/env bash
# Reads the MSI's tables back, then installs, upgrades and removes it under
# Wine the way an administrator deploys it (msiexec /qn), in a fresh prefix.
#
#   bash tests/packaging/test_msi.sh [dist/varnell-<version>-x64.msi]
#
# After scripts/package.sh. Wine's installer does not apply
# MsiShortcutProperty, so the AppUserModelID is checked in the tables only.
set -euo pipefail
cd "$(dirname "$0")/../.."

msi=${1:-$(ls dist/varnell-*-x64.msi 2>/dev/null | sort -V | tail -1)}
[ -f "$msi" ] || { echo "test_msi: no MSI; run scripts/package.sh first" >&2; exit 1; }
msi=$(realpath "$msi")
version=${msi##*/varnell-}
version=${version%-x64.msi}
app_id=$(sed -n 's/.*kAppId\[\] = "\(.*\)";.*/\1/p' src/notifications/notifications.h)
controller=controller.test.example:3002

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="$PATH:/usr/lib/wine"
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# One table as rows of tab-separated fields, without its three header lines.
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
# The row of a table whose first field is $3.
row() { table "$1" "$2" | awk -F'\t' -v k="$3" '$1 == k'; }
prop() { row "$1" Property "$2" | cut -f2; }

# The tables.
IFS=$'\t' read -r _ dir name _ target args _ <<<"$(row "$msi" Shortcut VarnellShortcut)"
[ "$dir/$name/$target/$args" = "ProgramMenuFolder/Varnell/[INSTALLDIR]varnell.exe/standalone" ] &&
  pass "Shortcut: Varnell in the Start menu runs varnell.exe standalone" ||
  fail "Shortcut row: $(row "$msi" Shortcut VarnellShortcut)"
aumid=$(table "$msi" MsiShortcutProperty | awk -F'\t' '$2 == "VarnellShortcut" && $3 == "System.AppUserModel.ID" { print $4 }')
[ -n "$app_id" ] && [ "$aumid" = "$app_id" ] &&
  pass "MsiShortcutProperty: the shortcut's System.AppUserModel.ID is the toasts' id \"$app_id\"" ||
  fail "MsiShortcutProperty holds \"$aumid\", the toasts use \"$app_id\""
[ "$(prop "$msi" ALLUSERS)" = 1 ] && pass "per-machine (ALLUSERS=1)" || fail "ALLUSERS is \"$(prop "$msi" ALLUSERS)\""
upgrade=$(prop "$msi" UpgradeCode)
table "$msi" Upgrade | grep -qi "^$upgrade" && pass "Upgrade table finds older versions of $upgrade" ||
  fail "no Upgrade row for $upgrade"
[[ ";$(prop "$msi" SecureCustomProperties);" == *";CONTROLLER_ADDR;"* ]] &&
  pass "CONTROLLER_ADDR is a secure property" || fail "CONTROLLER_ADDR is not secure"
has_wintun=0
row "$msi" File wintun.dll | grep -q . && has_wintun=1
if [ -n "${VARNELL_WINTUN_DLL:-}" ] && ((!has_wintun)); then
  fail "VARNELL_WINTUN_DLL is set but the MSI holds no wintun.dll"
fi

# Under Wine, in a prefix of its own.
mkdir -p "$WINEPREFIX"
wine64 wineboot -u >/dev/null 2>&1
wine64 winecfg -v win10 >/dev/null 2>&1
# The prefix's own start-up processes are done before the first install.
wineserver -w
pf=$WINEPREFIX/drive_c/Program\ Files/Varnell
policy='HKLM\SOFTWARE\Policies\Varnell'
uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
reg_value() { wine64 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { print $3 }'; }
products() { wine64 reg query "$uninstall" 2>/dev/null | tr -d '\r' | grep -o '{[0-9A-F-]*}' | while read -r code; do
  [ "$(reg_value "$uninstall\\$code" DisplayName)" = Varnell ] && echo "$code"; done; }
shortcuts() { find "$WINEPREFIX/drive_c" -name 'Varnell.lnk' 2>/dev/null; }
# Each run's log goes to msiexec.log; a failed run shows where it stopped.
msiexec() {
  local status=0
  wine64 msiexec "$@" /l*v "Z:${tmp//\//\\}\\msiexec.log" >/dev/null 2>&1 || status=$?
  ((status == 0)) || { echo "msiexec $* exited $status:" >&2; grep -aiE 'error|return value 3|failed' "$tmp/msiexec.log" | tail -5 >&2 || true; }
  return $status
}

if msiexec /i "$msi" /qn CONTROLLER_ADDR=$controller; then pass "msiexec /i /qn CONTROLLER_ADDR=$controller"; else fail "msiexec /i"; fi
[ -f "$pf/varnell.exe" ] && pass "varnell.exe in Program Files\\Varnell" || fail "no $pf/varnell.exe"
for d in ssl ssl/engines ssl/modules; do [ -d "$pf/$d" ] || fail "no $d folder for OpenSSL"; done
if ((has_wintun)); then [ -f "$pf/wintun.dll" ] && pass "wintun.dll beside varnell.exe" || fail "wintun.dll not installed"; fi
got=$(wine64 "C:\\Program Files\\Varnell\\varnell.exe" --version 2>/dev/null | tr -d '\r')
[ "$got" = "$version" ] && pass "the installed varnell.exe --version is $version" || fail "installed varnell.exe --version: \"$got\""
[ -n "$(shortcuts)" ] && pass "Start-menu shortcut" || fail "no Varnell.lnk in a Start menu"
[ "$(reg_value "$policy" ControllerAddr)" = "$controller" ] && pass "policy ControllerAddr=$controller" ||
  fail "policy ControllerAddr is \"$(reg_value "$policy" ControllerAddr)\""
current=$(products)
[ "$(wc -w <<<"$current")" = 1 ] && pass "Add/Remove Programs lists Varnell $(reg_value "$uninstall\\$current" DisplayVersion)" ||
  fail "Add/Remove Programs lists \"$current\""

if msiexec /x "$msi" /qn; then pass "msiexec /x /qn"; else fail "msiexec /x"; fi
check_removed() {
  [ ! -e "$pf" ] || fail "$1: left in Program Files: $(find "$pf")"
  [ -z "$(shortcuts)" ] || fail "$1: shortcut left: $(shortcuts)"
  ! wine64 reg query "$policy" >/dev/null 2>&1 || fail "$1: $policy left"
  ! wine64 reg query 'HKLM\SOFTWARE\Corvane Security\Varnell' >/dev/null 2>&1 || fail "$1: our HKLM key left"
  [ -z "$(products)" ] || fail "$1: Add/Remove Programs still lists $(products)"
}
before=$failures
check_removed "uninstall"
((failures == before)) && pass "uninstall left no file, shortcut or registry entry"

# Without CONTROLLER_ADDR no policy value is written: an empty one would be
# a malformed setting the client reports.
msiexec /i "$msi" /qn || fail "msiexec /i without CONTROLLER_ADDR"
wine64 reg query "$policy" /v ControllerAddr >/dev/null 2>&1 && fail "ControllerAddr written without CONTROLLER_ADDR" ||
  pass "no policy value without CONTROLLER_ADDR"
msiexec /x "$msi" /qn || fail "msiexec /x"

# Upgrade: an older build of the same product (same UpgradeCode, lower
# version, its own ProductCode) is replaced by this one; this one is not
# replaced by the older.
older=$tmp/older.msi
cp "$msi" "$older"
IFS=. read -r major minor patch <<<"$(prop "$msi" ProductVersion)"
older_version=$major.$minor.$((patch > 0 ? patch - 1 : 0))
((patch > 0)) || older_version=$major.$((minor - 1)).0
# Its upgrade search as its own build would have it: versions below it and
# its own upgraded, newer ones detected.
code=$(table "$msi" Upgrade | head -1 | cut -f1)
{
  msiinfo export "$msi" Upgrade | tr -d '\r' | head -3
  printf '%s\t\t%s\t\t1\t\tWIX_UPGRADE_DETECTED\n' "$code" "$older_version"
  printf '%s\t%s\t%s\t\t769\t\tWIX_UPGRADE_DETECTED\n' "$code" "$older_version" "$older_version"
  printf '%s\t%s\t\t\t2\t\tWIX_DOWNGRADE_DETECTED\n' "$code" "$older_version"
} >"$tmp/Upgrade.idt"
msibuild "$older" -q "UPDATE Property SET Value = '$older_version' WHERE Property = 'ProductVersion'" \
  -q "UPDATE Property SET Value = '{$(tr a-f A-F </proc/sys/kernel/random/uuid)}' WHERE Property = 'ProductCode'" \
  -i "$tmp/Upgrade.idt"
msiexec /i "$older" /qn || fail "installing the older $older_version"
old_code=$(products)
msiexec /i "$msi" /qn || fail "upgrading from $older_version"
new_code=$(products)
[ "$(wc -w <<<"$new_code")" = 1 ] && [ "$new_code" != "$old_code" ] &&
  [ "$(reg_value "$uninstall\\$new_code" DisplayVersion)" = "$(prop "$msi" ProductVersion)" ] &&
  pass "$(prop "$msi" ProductVersion) replaced $older_version" ||
  fail "after the upgrade Add/Remove Programs lists \"$new_code\" (older was $old_code)"
# A rebuild of this version (another ProductCode) replaces it too.
rebuilt=$tmp/rebuilt.msi
cp "$msi" "$rebuilt"
msibuild "$rebuilt" -q "UPDATE Property SET Value = '{$(tr a-f A-F </proc/sys/kernel/random/uuid)}' WHERE Property = 'ProductCode'"
msiexec /i "$rebuilt" /qn || fail "installing a rebuild of the same version"
rebuilt_code=$(products)
[ "$(wc -w <<<"$rebuilt_code")" = 1 ] && [ "$rebuilt_code" != "$new_code" ] &&
  pass "a rebuild of the same version replaced it" || fail "after a same-version rebuild: \"$rebuilt_code\""
msiexec /i "$msi" /qn || fail "reinstalling over the rebuild"
new_code=$(products)
if msiexec /i "$older" /qn 2>/dev/null; then
  fail "the older $older_version installed over the newer"
elif grep -a 'Action start' "$tmp/msiexec.log" | tail -1 | grep -q 'LaunchConditions'; then
  # Its one launch condition is NOT WIX_DOWNGRADE_DETECTED.
  pass "no downgrade: the older one stops at its launch condition"
else
  fail "the older $older_version failed for another reason than the newer one installed"
fi
[ "$(products)" = "$new_code" ] || fail "the refused downgrade changed the installed product: $(products)"
msiexec /x "$msi" /qn || fail "msiexec /x after the upgrade"
before=$failures
check_removed "uninstall after an upgrade"
((failures == before)) && pass "uninstall after an upgrade left nothing"

if ((failures)); then
  echo "test_msi: $failures failed" >&2
  exit 1
fi
echo "test_msi: all passed"

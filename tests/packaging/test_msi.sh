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

msi_log=$tmp/msiexec.log
# shellcheck source=tests/packaging/msi_checks.sh
source tests/packaging/msi_checks.sh

msi_check_tables "$msi"

# Under Wine, in a prefix of its own.
mkdir -p "$WINEPREFIX"
wine64 wineboot -u >/dev/null 2>&1
wine64 winecfg -v win10 >/dev/null 2>&1
# The prefix's own start-up processes are done before the first install.
wineserver -w

if msiexec /i "$msi" /qn CONTROLLER_ADDR=$controller; then pass "msiexec /i /qn CONTROLLER_ADDR=$controller"; else fail "msiexec /i"; fi
msi_check_installed "$version" "$controller"

if msiexec /x "$msi" /qn; then pass "msiexec /x /qn"; else fail "msiexec /x"; fi
msi_check_removed "uninstall"

# Without CONTROLLER_ADDR no policy value is written: an empty one would be
# a malformed setting the client reports.
msiexec /i "$msi" /qn || fail "msiexec /i without CONTROLLER_ADDR"
wine64 reg query "$msi_policy" /v ControllerAddr >/dev/null 2>&1 && fail "ControllerAddr written without CONTROLLER_ADDR" ||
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
  [ "$(reg_value "$msi_uninstall\\$new_code" DisplayVersion)" = "$(prop "$msi" ProductVersion)" ] &&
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
elif grep -a 'Action start' "$msi_log" | tail -1 | grep -q 'LaunchConditions'; then
  # Its one launch condition is NOT WIX_DOWNGRADE_DETECTED.
  pass "no downgrade: the older one stops at its launch condition"
else
  fail "the older $older_version failed for another reason than the newer one installed"
fi
[ "$(products)" = "$new_code" ] || fail "the refused downgrade changed the installed product: $(products)"
msiexec /x "$msi" /qn || fail "msiexec /x after the upgrade"
msi_check_removed "uninstall after an upgrade"

if ((failures)); then
  echo "test_msi: $failures failed" >&2
  exit 1
fi
echo "test_msi: all passed"

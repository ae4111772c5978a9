# shellcheck shell=bash
# The checks of the MSI, sourced by tests/packaging/test_msi.sh (tables,
# install, upgrade, removal) and scripts/test-windows.sh (tables, then the
# end-to-end suite against the installed exe between install and removal).
#
# The caller exports WINEPREFIX (a prefix made with wineboot -u), WINEDEBUG
# and PATH with /usr/lib/wine, and sets msi_log to a file for msiexec's log.
# Each check prints "ok: …" or "FAIL: …" and counts failures in $failures.

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# One table as rows of tab-separated fields, without its three header lines.
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
# The row of a table whose first field is $3.
row() { table "$1" "$2" | awk -F'\t' -v k="$3" '$1 == k'; }
prop() { row "$1" Property "$2" | cut -f2; }

msi_policy='HKLM\SOFTWARE\Policies\Varnell'
msi_uninstall='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall'
msi_pf() { echo "$WINEPREFIX/drive_c/Program Files/Varnell"; }
reg_value() { wine64 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { print $3 }'; }
# The product codes Add/Remove Programs lists as Varnell.
products() { wine64 reg query "$msi_uninstall" 2>/dev/null | tr -d '\r' | grep -o '{[0-9A-F-]*}' | while read -r code; do
  [ "$(reg_value "$msi_uninstall\\$code" DisplayName)" = Varnell ] && echo "$code"; done; }
shortcuts() { find "$WINEPREFIX/drive_c" -name 'Varnell.lnk' 2>/dev/null; }
# Each run's log goes to $msi_log; a failed run shows where it stopped.
msiexec() {
  local status=0 log
  log=$(realpath -m "${msi_log:?set msi_log first}")
  wine64 msiexec "$@" /l*v "Z:${log//\//\\}" >/dev/null 2>&1 || status=$?
  ((status == 0)) || { echo "msiexec $* exited $status:" >&2; grep -aiE 'error|return value 3|failed' "$msi_log" | tail -5 >&2 || true; }
  return $status
}

# The tables of $1: the Start-menu shortcut and its AppUserModelID, a
# per-machine install, the upgrade search, the secure CONTROLLER_ADDR. Sets
# msi_has_wintun.
msi_check_tables() {
  local msi=$1 app_id aumid upgrade dir name target args
  app_id=$(sed -n 's/.*kAppId\[\] = "\(.*\)";.*/\1/p' src/notifications/notifications.h)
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
  msi_has_wintun=0
  row "$msi" File wintun.dll | grep -q . && msi_has_wintun=1
  if [ -n "${VARNELL_WINTUN_DLL:-}" ] && ((!msi_has_wintun)); then
    fail "VARNELL_WINTUN_DLL is set but the MSI holds no wintun.dll"
  fi
}

# What an install with CONTROLLER_ADDR=$2 leaves: the exe of version $1 and
# OpenSSL's folders in Program Files, the shortcut, the policy value, one
# Add/Remove Programs entry.
msi_check_installed() {
  local version=$1 controller=$2 pf got current
  pf=$(msi_pf)
  [ -f "$pf/varnell.exe" ] && pass "varnell.exe in Program Files\\Varnell" || fail "no $pf/varnell.exe"
  for d in ssl ssl/engines ssl/modules; do [ -d "$pf/$d" ] || fail "no $d folder for OpenSSL"; done
  if ((msi_has_wintun)); then [ -f "$pf/wintun.dll" ] && pass "wintun.dll beside varnell.exe" || fail "wintun.dll not installed"; fi
  got=$(wine64 "C:\\Program Files\\Varnell\\varnell.exe" --version 2>/dev/null | tr -d '\r')
  [ "$got" = "$version" ] && pass "the installed varnell.exe --version is $version" || fail "installed varnell.exe --version: \"$got\""
  [ -n "$(shortcuts)" ] && pass "Start-menu shortcut" || fail "no Varnell.lnk in a Start menu"
  [ "$(reg_value "$msi_policy" ControllerAddr)" = "$controller" ] && pass "policy ControllerAddr=$controller" ||
    fail "policy ControllerAddr is \"$(reg_value "$msi_policy" ControllerAddr)\""
  current=$(products)
  [ "$(wc -w <<<"$current")" = 1 ] && pass "Add/Remove Programs lists Varnell $(reg_value "$msi_uninstall\\$current" DisplayVersion)" ||
    fail "Add/Remove Programs lists \"$current\""
}

# Nothing of the product left after "$1": no file or folder in Program
# Files, no shortcut, no policy or product key, no Add/Remove Programs entry.
msi_check_removed() {
  local before=$failures pf
  pf=$(msi_pf)
  [ ! -e "$pf" ] || fail "$1: left in Program Files: $(find "$pf")"
  [ -z "$(shortcuts)" ] || fail "$1: shortcut left: $(shortcuts)"
  ! wine64 reg query "$msi_policy" >/dev/null 2>&1 || fail "$1: $msi_policy left"
  ! wine64 reg query 'HKLM\SOFTWARE\Corvane Security\Varnell' >/dev/null 2>&1 || fail "$1: our HKLM key left"
  [ -z "$(products)" ] || fail "$1: Add/Remove Programs still lists $(products)"
  ((failures == before)) && pass "$1 left no file, shortcut or registry entry"
}

#!/usr/bin/env bash
# Packs a built varnell.exe into the Windows installer with wixl and
# msibuild, without building anything:
#
#   bash scripts/make-msi.sh VARNELL_EXE VERSION OUT_MSI [WINTUN_DLL]
#
# VERSION is the exe's own version text (`varnell --version`). Called by
# scripts/package.sh after its builds, and by scripts/test-windows.sh on the
# exe its end-to-end suite then runs installed. Packaging sources are in
# packaging/msi/.
set -euo pipefail
cd "$(dirname "$0")/.."

exe=${1:?the varnell.exe to pack} version=${2:?its version text} out=${3:?the MSI to write} wintun=${4:-}
[ -f "$exe" ] || { echo "make-msi: no $exe" >&2; exit 2; }

# An MSI's version is three numbers, the first at most 255: a year-based
# major number counts from 2000 there (2024.6.1 becomes 24.6.1), which
# keeps newer versions ordered above older ones for the upgrade.
IFS=. read -r major minor patch _ <<<"${version%%[+~-]*}"
patch=${patch:-0}
((major > 255 && major >= 2000)) && major=$((major - 2000))
if ! [[ $major$minor$patch =~ ^[0-9]+$ ]] || ((major > 255 || minor > 255 || patch > 65535)); then
  echo "make-msi: \"$version\" gives no MSI version (at most 255.255.65535)" >&2
  exit 1
fi

# The shortcut carries the id the toasts are sent under, read from the code.
app_id=$(sed -n 's/.*kAppId\[\] = "\(.*\)";.*/\1/p' src/notifications/notifications.h)
[ -n "$app_id" ] || { echo "make-msi: no kAppId in src/notifications/notifications.h" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp packaging/msi/varnell.wxs packaging/msi/_ForceCodepage.idt "$stage/"
sed "s/@APP_ID@/$app_id/" packaging/msi/MsiShortcutProperty.idt >"$stage/MsiShortcutProperty.idt"
x86_64-w64-mingw32-strip -o "$stage/varnell.exe" "$exe"
cp src/embedded/app_icon.ico "$stage/varnell.ico"
with_wintun=no
if [ -n "$wintun" ]; then
  cp "$wintun" "$stage/wintun.dll"
  with_wintun=yes
fi

msi=$stage/varnell.msi
(cd "$stage" && wixl --arch x64 -D Version="$major.$minor.$patch" -D VersionText="$version" \
  -D Wintun="$with_wintun" -o "$msi" varnell.wxs)
# What wixl cannot express: the database's code page (UTF-8, for the
# AppUserModelID) before any text that needs it, the shortcut's
# properties, and the statements of post.sql.
queries=()
upgrade_code=$(msiinfo export "$msi" Upgrade | tr -d '\r' | sed -n '4s/\t.*//p')
while IFS= read -r line; do
  line=${line//@MSI_VERSION@/$major.$minor.$patch}
  [[ -z $line || $line == --* ]] || queries+=(-q "${line//@UPGRADE_CODE@/$upgrade_code}")
done <packaging/msi/post.sql
(cd "$stage" && msibuild "$msi" -i _ForceCodepage.idt -i MsiShortcutProperty.idt "${queries[@]}")

mkdir -p "$(dirname "$out")"
mv "$msi" "$out"

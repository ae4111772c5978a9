#!/usr/bin/env bash
# Runs one Windows program under Wine with the test environment (used as the
# cross-compiling emulator by CTest). The prefix and server are set up by
# scripts/test-wine.sh.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
export PATH="$PATH:/usr/lib/wine"
wine=$(command -v wine64)
# Processes a test starts (a watchdog, a helper Wine launches on demand) get
# its standard handles: written to a file, the output is read once the test
# itself has ended, and CTest does not wait on a pipe such a process holds.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine" "$@" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
exit "$status"

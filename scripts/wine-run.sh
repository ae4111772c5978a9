#!/usr/bin/env bash
# Runs one Windows program under Wine with the test environment (used as the
# cross-compiling emulator by CTest). The prefix and server are set up by
# scripts/test-wine.sh.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
export PATH="$PATH:/usr/lib/wine"
wine=$(command -v wine64)
exec "$wine" "$@"

#!/usr/bin/env bash
# Runs one Windows program under Wine as the Windows build's tests need it: the prefix of
# VELMOR_WINEPREFIX (or WINEPREFIX; made on first use), no debug output, and no Mono, Gecko or
# browser, whose installers would otherwise start on a new prefix. A program that fails says its
# exit status on standard error: a Windows program killed from outside, or one that ended through
# abort() or a failed check of the run time, prints nothing of its own.
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
export WINEPREFIX=${VELMOR_WINEPREFIX:-${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor/wine-prefix}}
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d;winebrowser.exe=d"
status=0
/usr/lib/wine/wine64 "$@" || status=$?
[ "$status" -eq 0 ] || echo "wine-run: $(basename "$1") ended with status $status" >&2
exit "$status"

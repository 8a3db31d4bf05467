#!/usr/bin/env bash
# Runs one Windows program under Wine as the Windows build's tests need it: the prefix of
# VELMOR_WINEPREFIX (or WINEPREFIX; made on first use), no debug output, and no Mono, Gecko or
# browser, whose installers would otherwise start on a new prefix.
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
export WINEPREFIX=${VELMOR_WINEPREFIX:-${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor/wine-prefix}}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d;winebrowser.exe=d"
exec /usr/lib/wine/wine64 "$@"

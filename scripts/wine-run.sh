#!/usr/bin/env bash
# Runs one Windows program under Wine as the Windows build's tests need it: the prefix of
# VELMOR_WINEPREFIX (or WINEPREFIX; made on first use), no debug output, and no Mono, Gecko or
# browser, whose installers would otherwise start on a new prefix. A program that fails says its
# exit status on standard error: a Windows program killed from outside, or one that ended through
# abort() or a failed check of the run time, prints nothing of its own.
#
# A test program (one run with --gtest_filter) marks that it started, in the file named by
# VELMOR_TEST_STARTED_FILE (tests/windows/test_program_start.cpp). Now and then, with many
# programs starting at once, Wine ends one with status 1 before any of its code has run; such a
# program is started once more, and this is said on standard error. A program that ran and failed
# is never run again.
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
export WINEPREFIX=${VELMOR_WINEPREFIX:-${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor/wine-prefix}}
mkdir -p "$(dirname "$WINEPREFIX")"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d;winebrowser.exe=d"

test_program=0
for arg in "$@"; do
  case "$arg" in --gtest_filter=*) test_program=1 ;; esac
done
marker=""
if [ "$test_program" = 1 ]; then
  marker=$(mktemp "${TMPDIR:-/tmp}/velmor-wine-started-XXXXXX")
  trap 'rm -f "$marker"' EXIT
  # Wine shows the Linux root as drive Z:.
  export VELMOR_TEST_STARTED_FILE="Z:${marker//\//\\}"
fi
for attempt in 1 2; do
  [ -z "$marker" ] || rm -f "$marker"
  status=0
  /usr/lib/wine/wine64 "$@" || status=$?
  if [ "$status" -ne 0 ] && [ -n "$marker" ] && [ ! -e "$marker" ] && [ "$attempt" = 1 ]; then
    echo "wine-run: Wine ended $(basename "$1") with status $status before it started; once more" >&2
    continue
  fi
  break
done
[ "$status" -eq 0 ] || echo "wine-run: $(basename "$1") ended with status $status" >&2
exit "$status"
